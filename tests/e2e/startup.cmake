# The coordinator's start-up, background tasks and shutdown, end to end.
velnor_e2e_test(e2e_startup
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cc ${PROJECT_SOURCE_DIR}/src/store/pg_test_util.cc
  DEPS velnor_store PkgConfig::SQLITE3)
