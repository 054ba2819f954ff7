# The rollout worker's pass over 10,000 members in both storage modes,
# beside one bare UPDATE of the member rows and one ListRollouts(500), with
# heartbeats during the pass. Run with bench/rollouts-bench.
add_executable(rollouts_bench ${CMAKE_CURRENT_LIST_DIR}/rollouts_bench.cc)
target_link_libraries(rollouts_bench PRIVATE velnor_api Threads::Threads)
# The update-event streams of the coordinator binary with PostgreSQL:
# reports at 10,000 a second with and without 100 open streams, and memory
# per stream.
add_executable(update_streams_bench ${CMAKE_CURRENT_LIST_DIR}/update_streams_bench.cc)
target_link_libraries(update_streams_bench PRIVATE velnor_store PkgConfig::LIBCURL Threads::Threads)
add_dependencies(update_streams_bench coordinator)
target_compile_definitions(update_streams_bench PRIVATE
  VELNOR_BENCH_COORDINATOR="${PROJECT_BINARY_DIR}/src/cmd/coordinator/coordinator")
