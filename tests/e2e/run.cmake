# The README's run command with its local PostgreSQL, over the built binary.
if(VELNOR_TESTS AND TARGET coordinator)
  add_test(NAME RunScriptTest.StartsPostgreSQLAndReusesTheCluster
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/run_test.sh ${PROJECT_SOURCE_DIR} $<TARGET_FILE:coordinator>)
endif()
