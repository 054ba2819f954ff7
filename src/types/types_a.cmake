# Mesh addressing, request validation and the node, agent, user, policy and
# published-service records.
list(APPEND TYPES_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/addressing.cc
  ${CMAKE_CURRENT_LIST_DIR}/ingress_service.cc
  ${CMAKE_CURRENT_LIST_DIR}/ip.cc
  ${CMAKE_CURRENT_LIST_DIR}/node.cc
  ${CMAKE_CURRENT_LIST_DIR}/unicode_lower.cc
  ${CMAKE_CURRENT_LIST_DIR}/unicode_lower_table.cc
  ${CMAKE_CURRENT_LIST_DIR}/validation.cc)
list(APPEND TYPES_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/addressing_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/ingress_service_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/records_a_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/validation_test.cc)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/records_a_test.cc PROPERTIES
  COMPILE_DEFINITIONS "TYPES_A_TESTDATA=\"${CMAKE_CURRENT_LIST_DIR}/testdata\"")
