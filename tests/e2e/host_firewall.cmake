# Host protection of the built binary: the README's lines in a network
# namespace of the test's own, and a host without nft.
velnor_e2e_test(e2e_host_firewall SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_firewall_test.cc)
if(TARGET e2e_host_firewall_test)
  target_compile_definitions(e2e_host_firewall_test PRIVATE VELNOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
