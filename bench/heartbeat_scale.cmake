# Heartbeats, enrolment and node-token polls at 1,000 to 50,000 seeded nodes
# on the coordinator binary with durable PostgreSQL. Run with
# bench/heartbeat-scale-bench.
add_executable(heartbeat_scale_bench ${CMAKE_CURRENT_LIST_DIR}/heartbeat_scale_bench.cc)
target_link_libraries(heartbeat_scale_bench PRIVATE velnor_store PkgConfig::LIBCURL Threads::Threads)
add_dependencies(heartbeat_scale_bench coordinator)
target_compile_definitions(heartbeat_scale_bench PRIVATE
  VELNOR_BENCH_COORDINATOR="${PROJECT_BINARY_DIR}/src/cmd/coordinator/coordinator")
