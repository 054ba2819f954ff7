# The host ban sets at 100,000 elements: AddBan from 64 threads beside
# nft -f of the same elements, and ListBans beside nft -j list set. Run
# with bench/hostfw-bench (as root, in a network namespace of its own).
add_executable(hostfw_bench ${CMAKE_CURRENT_LIST_DIR}/hostfw_bench.cc)
target_link_libraries(hostfw_bench PRIVATE velnor_hostfw Threads::Threads)
