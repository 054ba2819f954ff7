# The agent protocol against the built binary with PostgreSQL: enrolment,
# heartbeat, node tokens and the device flow.
velnor_e2e_test(e2e_agent
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_test.cc ${PROJECT_SOURCE_DIR}/src/store/pg_test_util.cc
  DEPS velnor_store)
