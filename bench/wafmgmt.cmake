# WAF management: the engine reload with the baseline and 1,000 stored rules
# beside compiling the same patterns with RE2 alone, the reloads a burst of
# 100 changes costs, and (with VELNOR_TEST_PG_URL) "/v1/waf/blocks/ingest"
# on the Release coordinator beside bare prepared inserts of the same rows,
# and "/healthz" p99 while 10,000 addresses escalate to nft bans beside
# idle. Run with bench/wafmgmt-bench (a network namespace of its own).
add_executable(wafmgmt_bench ${CMAKE_CURRENT_LIST_DIR}/wafmgmt_bench.cc)
target_link_libraries(wafmgmt_bench PRIVATE velnor_wafmgmt PkgConfig::LIBCURL Threads::Threads)
add_dependencies(wafmgmt_bench coordinator)
target_compile_definitions(wafmgmt_bench PRIVATE
  VELNOR_BENCH_COORDINATOR="${PROJECT_BINARY_DIR}/src/cmd/coordinator/coordinator")
