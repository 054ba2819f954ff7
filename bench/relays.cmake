# Relay store figures on PostgreSQL: a heartbeat with 1,000 peer-activity
# entries beside one with none, and a rebalance's move of 10,000 nodes
# beside one bare UPDATE of the same assignment rows; and "/healthz" p99 of
# the coordinator binary while its rebalance route moves 10,000 nodes,
# beside its idle value. Run with bench/relays-bench.
add_executable(relays_bench ${CMAKE_CURRENT_LIST_DIR}/relays_bench.cc)
target_link_libraries(relays_bench PRIVATE velnor_store PkgConfig::LIBCURL Threads::Threads)
add_dependencies(relays_bench coordinator)
target_compile_definitions(relays_bench PRIVATE
  VELNOR_BENCH_COORDINATOR="${PROJECT_BINARY_DIR}/src/cmd/coordinator/coordinator")
