# HTTP server load figures: the coordinator binary against nginx (wrk), and
# memory and threads for many idle streams.
add_executable(http_rps_bench ${CMAKE_CURRENT_LIST_DIR}/http_rps_bench.cc)
add_dependencies(http_rps_bench coordinator)
target_compile_definitions(http_rps_bench PRIVATE VELNOR_COORDINATOR_BINARY="$<TARGET_FILE:coordinator>"
  VELNOR_BENCH_DIR="${CMAKE_CURRENT_LIST_DIR}")
add_executable(http_streams_bench ${CMAKE_CURRENT_LIST_DIR}/http_streams_bench.cc)
target_link_libraries(http_streams_bench PRIVATE velnor_http_server)
