# Log lines per second through the real logger, against a bare write(2),
# and a blocked request's two security-event lines among request lines.
add_executable(log_bench ${CMAKE_CURRENT_LIST_DIR}/log_bench.cc)
target_link_libraries(log_bench PRIVATE velnor_hostfw_event velnor_core benchmark::benchmark)
