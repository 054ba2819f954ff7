# PostgreSQL access of the store: the connection pool and its values, the
# schema, indexes, prepared lookups and WAF tables, ids, clean-up, database
# metrics and health, row mapping, metric history, backups.
list(APPEND STORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/pg_value.cc
  ${CMAKE_CURRENT_LIST_DIR}/pg_pool.cc
  ${CMAKE_CURRENT_LIST_DIR}/postgres_schema.cc
  ${CMAKE_CURRENT_LIST_DIR}/postgres_indexes.cc
  ${CMAKE_CURRENT_LIST_DIR}/prepared_statements.cc
  ${CMAKE_CURRENT_LIST_DIR}/waf_tables.cc
  ${CMAKE_CURRENT_LIST_DIR}/backup_process.cc
  ${CMAKE_CURRENT_LIST_DIR}/pg_circuit_breaker.cc
  ${CMAKE_CURRENT_LIST_DIR}/pg_ids.cc
  ${CMAKE_CURRENT_LIST_DIR}/pg_housekeeping.cc
  ${CMAKE_CURRENT_LIST_DIR}/db_metrics.cc
  ${CMAKE_CURRENT_LIST_DIR}/row_mapping.cc
  ${CMAKE_CURRENT_LIST_DIR}/metrics_history.cc
  ${CMAKE_CURRENT_LIST_DIR}/backup.cc)
list(APPEND STORE_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/pg_test_util.cc
  ${CMAKE_CURRENT_LIST_DIR}/pg_value_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/pg_pool_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/postgres_schema_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/db_metrics_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/row_mapping_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/metrics_history_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/backup_test.cc)
list(APPEND STORE_DEPS PkgConfig::LIBPQ PkgConfig::SQLITE3 velnor_metrics velnor_types)
