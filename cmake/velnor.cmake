# velnor_use_pch(TARGET)
# Every target shares velnor_base's one precompiled header: a header per
# target costs a 120 MB compile each, which on a small machine is most of
# the build's disk and memory.
function(velnor_use_pch target)
  if(NOT target STREQUAL "velnor_base")
    target_precompile_headers(${target} REUSE_FROM velnor_base)
  endif()
endfunction()

# velnor_library(NAME SOURCES ... DEPS ...)
# One static library per area; headers are included as "area/file.h".
function(velnor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(velnor_${name} STATIC ${ARG_SOURCES})
  target_include_directories(velnor_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(velnor_${name} PUBLIC ${ARG_DEPS})
  velnor_use_pch(velnor_${name})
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
  velnor_use_pch(${name}_test)
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VELNOR_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
