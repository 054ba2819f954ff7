# Security views: a snapshot save with 10,000 incidents of 20 signals beside
# a plain SELECT of the same rows (time and store-lock hold), and (with
# VELNOR_TEST_PG_URL) "/v1/waf/blocks/stats" and "/v1/waf/audit-events" p99
# on the Release coordinator over 1,000,000 rows beside 10,000. Run with
# bench/security-views-bench.
add_executable(security_views_bench ${CMAKE_CURRENT_LIST_DIR}/security_views_bench.cc)
target_link_libraries(security_views_bench PRIVATE velnor_threat PkgConfig::LIBCURL)
add_dependencies(security_views_bench coordinator)
target_compile_definitions(security_views_bench PRIVATE
  VELNOR_BENCH_COORDINATOR="${PROJECT_BINARY_DIR}/src/cmd/coordinator/coordinator")
