# The event feed: AddEvent beside a bare insert of the same row, with and
# without open peer streams (in the process); and the feed's latency with a
# million other audit rows beside a thousand, on the Release binary. Run
# with bench/events-bench.
add_executable(events_bench ${CMAKE_CURRENT_LIST_DIR}/events_bench.cc)
target_link_libraries(events_bench PRIVATE velnor_api PkgConfig::SQLITE3)
velnor_use_pch(events_bench)
add_executable(events_feed_bench ${CMAKE_CURRENT_LIST_DIR}/events_feed_bench.cc)
target_link_libraries(events_feed_bench PRIVATE velnor_base PkgConfig::SQLITE3 PkgConfig::LIBCURL)
add_dependencies(events_feed_bench coordinator)
target_compile_definitions(events_feed_bench PRIVATE
  VELNOR_BENCH_COORDINATOR="${PROJECT_BINARY_DIR}/src/cmd/coordinator/coordinator")
