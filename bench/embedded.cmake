# The embedded store at scale on the coordinator binary: "/healthz" p99
# with saves running beside saves paused under a steady heartbeat rate, the
# start-up on a seeded side store, memory per node. Run with
# bench/embedded-saves-bench.
add_executable(embedded_saves_bench ${CMAKE_CURRENT_LIST_DIR}/embedded_saves_bench.cc)
target_link_libraries(embedded_saves_bench PRIVATE velnor_store PkgConfig::LIBCURL PkgConfig::SQLITE3 Threads::Threads)
add_dependencies(embedded_saves_bench coordinator)
target_compile_definitions(embedded_saves_bench PRIVATE
  VELNOR_BENCH_COORDINATOR="${PROJECT_BINARY_DIR}/src/cmd/coordinator/coordinator"
  VELNOR_BENCH_DIR="${CMAKE_CURRENT_LIST_DIR}")
