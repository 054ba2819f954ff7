# Request-metrics middleware cost and "/metrics" rendering time.
add_executable(metrics_bench
  ${CMAKE_CURRENT_LIST_DIR}/metrics_middleware.cc
  ${CMAKE_CURRENT_LIST_DIR}/metrics_render.cc)
target_link_libraries(metrics_bench PRIVATE velnor_metrics benchmark::benchmark benchmark::benchmark_main)
