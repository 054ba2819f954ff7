# The poll answers at scale beside nginx serving the same bytes (wrk), with
# PostgreSQL's statements per poll and the peer lists beside heartbeats.
# Run with bench/poll-scale-bench.
add_executable(poll_scale_bench ${CMAKE_CURRENT_LIST_DIR}/poll_scale_bench.cc)
target_link_libraries(poll_scale_bench PRIVATE velnor_store PkgConfig::LIBCURL Threads::Threads)
add_dependencies(poll_scale_bench coordinator)
target_compile_definitions(poll_scale_bench PRIVATE
  VELNOR_BENCH_COORDINATOR="${PROJECT_BINARY_DIR}/src/cmd/coordinator/coordinator"
  VELNOR_BENCH_DIR="${CMAKE_CURRENT_LIST_DIR}")
