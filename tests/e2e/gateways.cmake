# Router site gateways against the built binary: a scripted router through
# the whole cycle and the README's lines, on both databases.
velnor_e2e_test(e2e_gateways
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gateways_test.cc ${PROJECT_SOURCE_DIR}/src/store/pg_test_util.cc
  DEPS velnor_store)
if(TARGET e2e_gateways_test)
  target_compile_definitions(e2e_gateways_test PRIVATE VELNOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
