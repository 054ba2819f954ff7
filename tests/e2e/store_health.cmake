# The store-health, integrity and trust-health endpoints of the built binary
# with PostgreSQL absent, up and cut off.
velnor_e2e_test(e2e_store_health
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_health_test.cc ${PROJECT_SOURCE_DIR}/src/store/pg_test_util.cc
  DEPS velnor_store)
