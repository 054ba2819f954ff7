# A router's policy fetch and status report at 100 gateways of 500 devices
# beside one gateway of one device, and the writes of fetches that change
# nothing. Run with bench/gateways-bench.
add_executable(gateways_bench ${CMAKE_CURRENT_LIST_DIR}/gateways_bench.cc)
target_link_libraries(gateways_bench PRIVATE velnor_store Threads::Threads)

# The same two calls as routers make them: the coordinator over loopback
# HTTP with each gateway's credential.
add_executable(gateways_http_bench ${CMAKE_CURRENT_LIST_DIR}/gateways_http_bench.cc)
target_link_libraries(gateways_http_bench PRIVATE velnor_store PkgConfig::LIBCURL Threads::Threads)
add_dependencies(gateways_http_bench coordinator)
target_compile_definitions(gateways_http_bench PRIVATE
  VELNOR_BENCH_COORDINATOR="${PROJECT_BINARY_DIR}/src/cmd/coordinator/coordinator")
