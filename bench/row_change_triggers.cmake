# What the row-change triggers cost a write, with the coordinator binary
# listening on PostgreSQL. Run with bench/row-change-triggers-bench.
add_executable(row_change_triggers_bench ${CMAKE_CURRENT_LIST_DIR}/row_change_triggers_bench.cc)
target_link_libraries(row_change_triggers_bench PRIVATE velnor_store PkgConfig::LIBCURL Threads::Threads)
add_dependencies(row_change_triggers_bench coordinator)
target_compile_definitions(row_change_triggers_bench PRIVATE
  VELNOR_BENCH_COORDINATOR="${PROJECT_BINARY_DIR}/src/cmd/coordinator/coordinator")
