# WAF management against the built binary: the README's lines on both store
# modes, the bundle across restarts with PostgreSQL, and a block escalated
# into f2b_bans in a network namespace.
velnor_e2e_test(e2e_waf_management
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/waf_management_test.cc ${PROJECT_SOURCE_DIR}/src/store/pg_test_util.cc
  DEPS velnor_store)
if(TARGET e2e_waf_management_test)
  target_compile_definitions(e2e_waf_management_test PRIVATE VELNOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
