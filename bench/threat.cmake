# The mesh threat detector's Observe beside a bare hash-map update of the
# same keys, and its tail latency under a concurrent Snapshot.
add_executable(threat_bench ${CMAKE_CURRENT_LIST_DIR}/threat_bench.cc)
target_link_libraries(threat_bench PRIVATE velnor_threat Threads::Threads)

# Mesh observations on the Release coordinator with PostgreSQL: batches of
# 64 from 100 nodes beside single observations (coordinator CPU per
# observation), and "/healthz" p99 under each beside idle. Run with
# bench/threat-bench.
add_executable(threat_server_bench ${CMAKE_CURRENT_LIST_DIR}/threat_server_bench.cc)
target_link_libraries(threat_server_bench PRIVATE velnor_store PkgConfig::LIBCURL Threads::Threads)
add_dependencies(threat_server_bench coordinator)
target_compile_definitions(threat_server_bench PRIVATE
  VELNOR_BENCH_COORDINATOR="${PROJECT_BINARY_DIR}/src/cmd/coordinator/coordinator")
