# Log lines per second through the real logger, against a bare write(2).
add_executable(log_bench ${CMAKE_CURRENT_LIST_DIR}/log_bench.cc)
target_link_libraries(log_bench PRIVATE velnor_core benchmark::benchmark)
