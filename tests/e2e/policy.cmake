# Access policy against the built binary with PostgreSQL: the README's
# lines, an unreadable store, and the seeding across restarts.
velnor_e2e_test(e2e_policy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/policy_test.cc ${PROJECT_SOURCE_DIR}/src/store/pg_test_util.cc
  DEPS velnor_store)
if(TARGET e2e_policy_test)
  target_compile_definitions(e2e_policy_test PRIVATE VELNOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
