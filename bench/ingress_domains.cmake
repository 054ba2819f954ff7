# Ingress domains and certificates on the coordinator binary with
# PostgreSQL: domain checks against a DNS server that never answers beside
# "/healthz", and the certificate list against one store read and its
# encoding. Run with bench/ingress-domains-bench.
add_executable(ingress_domains_bench ${CMAKE_CURRENT_LIST_DIR}/ingress_domains_bench.cc)
target_link_libraries(ingress_domains_bench PRIVATE velnor_ingress velnor_store PkgConfig::LIBCURL Threads::Threads)
add_dependencies(ingress_domains_bench coordinator)
target_compile_definitions(ingress_domains_bench PRIVATE
  VELNOR_BENCH_COORDINATOR="${PROJECT_BINARY_DIR}/src/cmd/coordinator/coordinator")
