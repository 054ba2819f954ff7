# Node registry figures: heartbeat recordings per second beside a bare
# write, and enrolment time as the registry grows. Run with bench/nodes-bench
# for the PostgreSQL figures as well.
add_executable(nodes_bench ${CMAKE_CURRENT_LIST_DIR}/nodes_bench.cc)
target_link_libraries(nodes_bench PRIVATE velnor_store)
