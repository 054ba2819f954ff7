# PostgreSQL figures: metric-history flush of 10,000 series beside a COPY of
# the same rows, and heartbeat-like updates through the pool from 8 threads.
# Run with bench/pg-bench, which starts a throwaway server.
add_executable(pg_bench ${CMAKE_CURRENT_LIST_DIR}/pg_bench.cc)
target_link_libraries(pg_bench PRIVATE velnor_store benchmark::benchmark PkgConfig::LIBPQ)
