# Authentication on the real binary: authenticated GETs beside "/healthz",
# and "/healthz" latency under a flood of wrong passwords; under
# scripts/pg-test-server the throughput rounds also run with PostgreSQL.
add_executable(auth_bench ${CMAKE_CURRENT_LIST_DIR}/auth_bench.cc)
target_link_libraries(auth_bench PRIVATE velnor_auth PkgConfig::SQLITE3 PkgConfig::LIBPQ)
add_dependencies(auth_bench coordinator)
