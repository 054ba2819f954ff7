# PostgreSQL access of the store: the connection pool and its values.
list(APPEND STORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/pg_value.cc
  ${CMAKE_CURRENT_LIST_DIR}/pg_pool.cc)
list(APPEND STORE_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/pg_test_util.cc
  ${CMAKE_CURRENT_LIST_DIR}/pg_value_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/pg_pool_test.cc)
list(APPEND STORE_DEPS PkgConfig::LIBPQ)
