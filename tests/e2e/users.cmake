# Users, roles and supervisor approval against the built binary, with and
# without PostgreSQL.
velnor_e2e_test(e2e_users
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/users_test.cc ${PROJECT_SOURCE_DIR}/src/store/pg_test_util.cc
  DEPS velnor_store)
