# The default exit route's reconcile over 5,000 nodes beside listing them,
# in both storage modes. Run with bench/exit-routes-bench.
add_executable(exit_routes_bench ${CMAKE_CURRENT_LIST_DIR}/exit_routes_bench.cc)
target_link_libraries(exit_routes_bench PRIVATE velnor_store Threads::Threads)
