# Node tokens refused within a second of their revocation, rotation or
# expiry, with and without PostgreSQL, on the built binary.
velnor_e2e_test(e2e_node_tokens
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/node_tokens_test.cc ${PROJECT_SOURCE_DIR}/src/store/pg_test_util.cc
  DEPS velnor_auth velnor_store PkgConfig::SQLITE3)
