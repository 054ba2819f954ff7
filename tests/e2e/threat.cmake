# Mesh threat detection against the built binary with PostgreSQL: the README's lines, the
# observation binding and rate limit, and a restart keeping a quarantine.
velnor_e2e_test(e2e_threat
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/threat_test.cc ${PROJECT_SOURCE_DIR}/src/store/pg_test_util.cc
  DEPS velnor_store)
if(TARGET e2e_threat_test)
  target_compile_definitions(e2e_threat_test PRIVATE VELNOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
