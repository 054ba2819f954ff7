# Peer stream figures of the coordinator binary with PostgreSQL: delivery
# time of one change to many open streams beside a bare fan-out, memory and
# threads. Run with bench/peers-bench.
add_executable(peers_stream_bench ${CMAKE_CURRENT_LIST_DIR}/peers_stream_bench.cc)
target_link_libraries(peers_stream_bench PRIVATE velnor_store PkgConfig::LIBCURL Threads::Threads)
add_dependencies(peers_stream_bench coordinator)
target_compile_definitions(peers_stream_bench PRIVATE
  VELNOR_BENCH_COORDINATOR="${PROJECT_BINARY_DIR}/src/cmd/coordinator/coordinator")
# The peer list at scale beside nginx serving the same bytes (wrk), the
# database's transactions per request, and one heartbeat's frames per
# stream. Run with bench/peers-scale-bench.
add_executable(peers_scale_bench ${CMAKE_CURRENT_LIST_DIR}/peers_scale_bench.cc)
target_link_libraries(peers_scale_bench PRIVATE velnor_store PkgConfig::LIBCURL Threads::Threads)
add_dependencies(peers_scale_bench coordinator)
target_compile_definitions(peers_scale_bench PRIVATE
  VELNOR_BENCH_COORDINATOR="${PROJECT_BINARY_DIR}/src/cmd/coordinator/coordinator"
  VELNOR_BENCH_DIR="${CMAKE_CURRENT_LIST_DIR}")
