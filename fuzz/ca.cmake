# SSH keys and certificates as peers present them; mesh CA certificate
# requests as the "/v1/mesh-ca" route reads them.
add_executable(sshca_cert_fuzz ${CMAKE_CURRENT_LIST_DIR}/sshca_cert_fuzz.cc)
target_link_libraries(sshca_cert_fuzz PRIVATE velnor_sshca)
target_link_options(sshca_cert_fuzz PRIVATE -fsanitize=fuzzer)
add_executable(meshca_request_fuzz ${CMAKE_CURRENT_LIST_DIR}/meshca_request_fuzz.cc)
target_link_libraries(meshca_request_fuzz PRIVATE velnor_meshca)
target_link_options(meshca_request_fuzz PRIVATE -fsanitize=fuzzer)
