# The HybridStore core with its SQLite side store: locks, change signal,
# ids, persistence loop, schema, settings and audit log, snapshot,
# housekeeping and the side-store data migration.
list(APPEND STORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/housekeeping.cc
  ${CMAKE_CURRENT_LIST_DIR}/hybrid_store.cc
  ${CMAKE_CURRENT_LIST_DIR}/hybrid_store_lock.cc
  ${CMAKE_CURRENT_LIST_DIR}/migration.cc
  ${CMAKE_CURRENT_LIST_DIR}/snapshot.cc
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_db.cc
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_schema.cc
  ${CMAKE_CURRENT_LIST_DIR}/store_parts.cc)
list(APPEND STORE_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/housekeeping_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/hybrid_store_pg_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/hybrid_store_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/migration_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/snapshot_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_db_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_schema_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/store_layout_golden_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/store_parts_test.cc)
list(APPEND STORE_DEPS PkgConfig::SQLITE3 velnor_types)
# The store parts (store_part.h): every area's files under parts/, picked
# up as they are added.
file(GLOB STORE_PART_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/parts/*.cc)
set(STORE_PART_TESTS ${STORE_PART_SOURCES})
list(FILTER STORE_PART_SOURCES EXCLUDE REGEX "_test\\.cc$")
list(FILTER STORE_PART_TESTS INCLUDE REGEX "_test\\.cc$")
list(APPEND STORE_SOURCES ${STORE_PART_SOURCES})
list(APPEND STORE_TESTS ${STORE_PART_TESTS})
# A part's schema and step tables share their names with every other
# part's (kPgSections, kSQLiteSections, kSweepSteps, ...), and some sources
# their file-local helpers: these compile alone.
set(STORE_PART_TABLES ${STORE_PART_SOURCES})
list(FILTER STORE_PART_TABLES INCLUDE REGEX "_(part|schema)\\.cc$")
velnor_compile_alone(${STORE_PART_TABLES}
  housekeeping.cc pg_value.cc postgres_indexes.cc parts/users_store.cc
  parts/ingress_domains.cc parts/ingress_protection.cc parts/ingress_services.cc parts/ingress_sql.cc
  parts/ingress_ops_test.cc parts/ingress_services_test.cc
  parts/mesh_incidents_ops.cc parts/mesh_incidents_ops_test.cc parts/mesh_quarantine_ops.cc parts/remote_ssh_part_test.cc
  db_metrics_test.cc metrics_history_test.cc migration_test.cc postgres_schema_test.cc row_mapping_test.cc
  sqlite_schema_test.cc store_layout_golden_test.cc parts/users_store_test.cc)
