# LAN resources and router exit access: the site-gateway share of building
# every peer's access document (in process), and heartbeats of the real
# coordinator with ten linked gateways beside the same without gateways.
# Run with bench/lan-bench.
add_executable(lan_access_bench ${CMAKE_CURRENT_LIST_DIR}/lan_access_bench.cc)
target_link_libraries(lan_access_bench PRIVATE velnor_store velnor_policy Threads::Threads)
add_executable(lan_heartbeat_bench ${CMAKE_CURRENT_LIST_DIR}/lan_heartbeat_bench.cc)
target_link_libraries(lan_heartbeat_bench PRIVATE velnor_store PkgConfig::LIBCURL Threads::Threads)
add_dependencies(lan_heartbeat_bench coordinator)
target_compile_definitions(lan_heartbeat_bench PRIVATE
  VELNOR_BENCH_COORDINATOR="${PROJECT_BINARY_DIR}/src/cmd/coordinator/coordinator")
