# The WAF in front of the coordinator's own clients, from a network
# namespace: every accepted credential with the agents of curl,
# python-requests and Go, on both store modes.
velnor_e2e_test(e2e_waf_clients
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/waf_clients_test.cc ${PROJECT_SOURCE_DIR}/src/store/pg_test_util.cc
  DEPS velnor_store)
