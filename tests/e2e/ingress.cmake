# Publishing domains and certificates against the built binary inside a
# network namespace with its own DNS server: the README's lines and the DNS
# test's cases.
velnor_e2e_test(e2e_ingress SOURCES ${CMAKE_CURRENT_LIST_DIR}/ingress_test.cc)
if(TARGET e2e_ingress_test)
  target_compile_definitions(e2e_ingress_test PRIVATE VELNOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
