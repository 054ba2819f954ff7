# The per-peer access document at 1,000 and 5,000 nodes in both storage
# modes beside encoding the same document. Run with bench/policy-bench.
add_executable(policy_bench ${CMAKE_CURRENT_LIST_DIR}/policy_bench.cc)
target_link_libraries(policy_bench PRIVATE velnor_api Threads::Threads)
