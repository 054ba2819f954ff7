# Heartbeat round trips over loopback HTTP from 1,000 enrolled nodes with
# PostgreSQL, beside the same clients on "/healthz". Run with bench/agent-bench.
add_executable(agent_bench ${CMAKE_CURRENT_LIST_DIR}/agent_bench.cc)
target_link_libraries(agent_bench PRIVATE velnor_store PkgConfig::LIBCURL Threads::Threads)
add_dependencies(agent_bench coordinator)
target_compile_definitions(agent_bench PRIVATE
  VELNOR_BENCH_COORDINATOR="${PROJECT_BINARY_DIR}/src/cmd/coordinator/coordinator")
