# The WAF's rule inspection against a bare RE2::Set of the same patterns
# over the same decoded candidates (16 KiB JSON, 1 MiB body).
add_executable(waf_bench ${CMAKE_CURRENT_LIST_DIR}/waf_bench.cc)
target_link_libraries(waf_bench PRIVATE velnor_waf benchmark::benchmark benchmark::benchmark_main)
