# Rollouts against the built binary with PostgreSQL: the README's
# walk-through with the update-event stream.
velnor_e2e_test(e2e_rollouts
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rollouts_test.cc ${PROJECT_SOURCE_DIR}/src/store/pg_test_util.cc
  DEPS velnor_store)
if(TARGET e2e_rollouts_test)
  target_compile_definitions(e2e_rollouts_test PRIVATE VELNOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
