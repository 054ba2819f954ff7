# HTTP server load figures: requests/s against nginx (wrk), and memory and
# threads for many idle streams.
add_executable(http_rps_bench ${CMAKE_CURRENT_LIST_DIR}/http_rps_bench.cc)
target_link_libraries(http_rps_bench PRIVATE velnor_http_server)
add_executable(http_streams_bench ${CMAKE_CURRENT_LIST_DIR}/http_streams_bench.cc)
target_link_libraries(http_streams_bench PRIVATE velnor_http_server)
