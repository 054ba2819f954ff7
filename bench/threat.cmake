# The mesh threat detector's Observe beside a bare hash-map update of the
# same keys, and its tail latency under a concurrent Snapshot.
add_executable(threat_bench ${CMAKE_CURRENT_LIST_DIR}/threat_bench.cc)
target_link_libraries(threat_bench PRIVATE velnor_threat Threads::Threads)
