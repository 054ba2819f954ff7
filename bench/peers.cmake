# Peer stream figures: delivery time of one change to many open streams
# beside a bare fan-out, encodings per change, memory and threads.
add_executable(peers_stream_bench ${CMAKE_CURRENT_LIST_DIR}/peers_stream_bench.cc)
target_link_libraries(peers_stream_bench PRIVATE velnor_api velnor_http_server)
