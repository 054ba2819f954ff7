# HTTP/1.1 requests as a client sends them: the head and body parser, and
# the request the server builds from what it accepts.
add_executable(http_request_fuzz ${CMAKE_CURRENT_LIST_DIR}/http_request_fuzz.cc)
target_link_libraries(http_request_fuzz PRIVATE velnor_http_server)
target_link_options(http_request_fuzz PRIVATE -fsanitize=fuzzer)
