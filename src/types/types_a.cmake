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
