# Ingress publishing on the coordinator binary with PostgreSQL: the
# configuration document against building it in memory, with the
# statements per request, and "/healthz" while services with passwords are
# created. Run with bench/ingress-bench.
add_executable(ingress_config_bench ${CMAKE_CURRENT_LIST_DIR}/ingress_config_bench.cc)
target_link_libraries(ingress_config_bench PRIVATE velnor_ingress velnor_store PkgConfig::LIBCURL Threads::Threads)
add_dependencies(ingress_config_bench coordinator)
target_compile_definitions(ingress_config_bench PRIVATE
  VELNOR_BENCH_COORDINATOR="${PROJECT_BINARY_DIR}/src/cmd/coordinator/coordinator")
