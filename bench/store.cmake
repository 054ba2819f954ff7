# Store benchmarks: snapshot save cost and writer latency during a save,
# beside a bare write of its size, and the coalescing of write bursts into
# saves and wake-ups; a WAF block into the full memory list.
add_executable(store_bench ${CMAKE_CURRENT_LIST_DIR}/store_snapshot_bench.cc)
target_link_libraries(store_bench PRIVATE velnor_store PkgConfig::SQLITE3 benchmark::benchmark benchmark::benchmark_main)
