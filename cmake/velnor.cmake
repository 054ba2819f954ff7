# velnor_library(NAME SOURCES ... DEPS ...)
# One static library per area; headers are included as "area/file.h".
function(velnor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(velnor_${name} STATIC ${ARG_SOURCES})
  target_include_directories(velnor_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(velnor_${name} PUBLIC ${ARG_DEPS})
endfunction()

# velnor_test(NAME SOURCES ... DEPS ...)
# One test binary per area, registered with CTest test by test.
function(velnor_test name)
  if(NOT VELNOR_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${ARG_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VELNOR_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
