# The README's monitoring lines against the built binary.
velnor_e2e_test(e2e_monitoring SOURCES ${CMAKE_CURRENT_LIST_DIR}/monitoring_test.cc)
if(TARGET e2e_monitoring_test)
  target_compile_definitions(e2e_monitoring_test PRIVATE VELNOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
