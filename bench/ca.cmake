# Node certificates issued per second by the mesh CA, on 1 and 8 threads,
# beside the bare cost of a P-256 key pair and a signature.
add_executable(ca_issue_bench ${CMAKE_CURRENT_LIST_DIR}/ca_issue_bench.cc)
target_link_libraries(ca_issue_bench PRIVATE velnor_meshca)
