# Values no store can hold, on both store modes: refused with 400 before the
# store; a WAF block with raw bytes stored escaped; PostgreSQL-only routes
# answering 501 without it; event-stream headers at once.
velnor_e2e_test(e2e_store_input
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_input_test.cc ${PROJECT_SOURCE_DIR}/src/store/pg_test_util.cc
  DEPS velnor_store)
