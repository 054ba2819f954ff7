# Relays, publishing domains, site gateways and pairing, exit routes, remote
# SSH, monitoring events and the exported snapshot.
list(APPEND TYPES_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/domain.h
  ${CMAKE_CURRENT_SOURCE_DIR}/exit_route.h
  ${CMAKE_CURRENT_SOURCE_DIR}/monitoring.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/monitoring.h
  ${CMAKE_CURRENT_SOURCE_DIR}/pairing.h
  ${CMAKE_CURRENT_SOURCE_DIR}/relay.h
  ${CMAKE_CURRENT_SOURCE_DIR}/remote_ssh.h
  ${CMAKE_CURRENT_SOURCE_DIR}/site_gateway.h
  ${CMAKE_CURRENT_SOURCE_DIR}/snapshot.h)
list(APPEND TYPES_TESTS
  ${CMAKE_CURRENT_SOURCE_DIR}/monitoring_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/records_b_test.cc)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/records_b_test.cc PROPERTIES
  COMPILE_DEFINITIONS "TYPES_B_TESTDATA=\"${CMAKE_CURRENT_SOURCE_DIR}/testdata\"")
