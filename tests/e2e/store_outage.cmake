# Store outages (a private PostgreSQL cluster stopped and started under
# load) and unstorable ids and text, in both store modes, against the built
# binary.
velnor_e2e_test(e2e_store_outage
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_outage_test.cc ${PROJECT_SOURCE_DIR}/src/store/pg_test_util.cc
  DEPS velnor_store)
