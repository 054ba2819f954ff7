# Relays against the built binary with PostgreSQL: the README's lines, and
# a scripted relay over HTTPS with client certificates.
velnor_e2e_test(e2e_relays
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relays_test.cc ${PROJECT_SOURCE_DIR}/src/store/pg_test_util.cc
  DEPS velnor_store)
if(TARGET e2e_relays_test)
  target_compile_definitions(e2e_relays_test PRIVATE VELNOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
