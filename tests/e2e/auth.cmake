# Authentication against the built binary, with and without PostgreSQL, and
# as a hostile client tries it.
velnor_e2e_test(e2e_auth
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/auth_test.cc ${CMAKE_CURRENT_LIST_DIR}/auth_hostile_test.cc
    ${PROJECT_SOURCE_DIR}/src/store/pg_test_util.cc
  DEPS velnor_auth velnor_store PkgConfig::SQLITE3)
# Its fixture constants and helpers share names with auth_test.cc's.
velnor_compile_alone(${CMAKE_CURRENT_LIST_DIR}/auth_hostile_test.cc)
