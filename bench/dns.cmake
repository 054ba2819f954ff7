# "/v1/dns/sync" of the coordinator binary with PostgreSQL: a nothing-changed
# poll from 200 pollers beside "/healthz", and one full document. Run with
# bench/dns-bench.
add_executable(dns_sync_bench ${CMAKE_CURRENT_LIST_DIR}/dns_sync_bench.cc)
target_link_libraries(dns_sync_bench PRIVATE velnor_store PkgConfig::LIBCURL Threads::Threads)
add_dependencies(dns_sync_bench coordinator)
target_compile_definitions(dns_sync_bench PRIVATE
  VELNOR_BENCH_COORDINATOR="${PROJECT_BINARY_DIR}/src/cmd/coordinator/coordinator")
