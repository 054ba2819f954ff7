# The README's first-run walk-through against scripts/run and the built binary.
if(VELNOR_TESTS AND TARGET coordinator)
  add_test(NAME FirstRunTest.ReadmeWalkThroughListsTheNodeAsAPeer
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/first_run_test.sh ${PROJECT_SOURCE_DIR} $<TARGET_FILE:coordinator>)
endif()
