# Peak and kept memory of a snapshot import of about 55 MB on the Release
# binary without PostgreSQL.
add_executable(snapshot_import_bench ${CMAKE_CURRENT_LIST_DIR}/snapshot_import_bench.cc)
target_link_libraries(snapshot_import_bench PRIVATE velnor_store PkgConfig::LIBCURL)
add_dependencies(snapshot_import_bench coordinator)
target_compile_definitions(snapshot_import_bench PRIVATE
  VELNOR_BENCH_COORDINATOR="${PROJECT_BINARY_DIR}/src/cmd/coordinator/coordinator")
