# A router's policy fetch and status report at 100 gateways of 500 devices
# beside one gateway of one device, and the writes of fetches that change
# nothing. Run with bench/gateways-bench.
add_executable(gateways_bench ${CMAKE_CURRENT_LIST_DIR}/gateways_bench.cc)
target_link_libraries(gateways_bench PRIVATE velnor_store Threads::Threads)
