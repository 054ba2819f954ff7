# What a client sends to authentication: credentials, cookies, origin and
# forwarding headers, and the login body.
add_executable(auth_request_fuzz ${CMAKE_CURRENT_LIST_DIR}/auth_request_fuzz.cc)
target_link_libraries(auth_request_fuzz PRIVATE velnor_auth)
target_link_options(auth_request_fuzz PRIVATE -fsanitize=fuzzer)
