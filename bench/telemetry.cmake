# Host telemetry: Refresh with 200 veth interfaces beside `ip -j -s link`
# and beside one interface (with its callgrind count), the host history of
# a year of rows beside psql's GROUP BY, and the summary beside "/metrics"
# with the same registry. Run with bench/telemetry-bench (root).
add_executable(telemetry_bench ${CMAKE_CURRENT_LIST_DIR}/telemetry_bench.cc)
target_link_libraries(telemetry_bench PRIVATE velnor_metrics PkgConfig::LIBCURL)
add_dependencies(telemetry_bench coordinator)
