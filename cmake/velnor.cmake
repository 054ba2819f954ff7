# velnor_use_pch(TARGET)
# Every target shares velnor_base's one precompiled header: a header per
# target costs a 120 MB compile each, which on a small machine is most of
# the build's disk and memory.
function(velnor_use_pch target)
  if(NOT target STREQUAL "velnor_base")
    target_precompile_headers(${target} REUSE_FROM velnor_base)
    # The header was built with velnor_base's macros (Boost's among them):
    # a target that links nothing of Boost must still see them.
    target_link_libraries(${target} PRIVATE velnor_base)
  endif()
endfunction()

# velnor_compile_alone(SOURCE ...)
# The test build is a unity build (scripts/build ci): each compile takes a
# batch of a target's sources. A source whose file-local names (anonymous
# namespace, static, constexpr) repeat those of another source of the same
# target fails there with a redefinition; rename them, or list the source
# here to keep it out of the batches. Paths are relative to the calling
# CMakeLists' folder.
function(velnor_compile_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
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

# Cases per CTest entry at most (see cmake/velnor_test_suites.cmake).
set(VELNOR_TEST_CHUNK 16 CACHE STRING "Cases of one test suite run in one CTest entry at most")

# velnor_register_suites(TARGET)
# After TARGET is built, lists its cases and registers one CTest entry per
# suite (or per chunk of a large suite), as gtest_discover_tests does per case.
function(velnor_register_suites target)
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DBINARY=$<TARGET_FILE:${target}> -DOUT=${base}_suites.cmake
      -DWORKDIR=${CMAKE_CURRENT_BINARY_DIR} -DENV=VELNOR_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}
      -DCHUNK=${VELNOR_TEST_CHUNK} -P ${PROJECT_SOURCE_DIR}/cmake/velnor_test_suites.cmake
    BYPRODUCTS ${base}_suites.cmake
    VERBATIM)
  file(WRITE "${base}_include.cmake"
    "if(EXISTS \"${base}_suites.cmake\")\n"
    "  include(\"${base}_suites.cmake\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# velnor_test(NAME SOURCES ... DEPS ...)
# One test binary per area, registered with CTest suite by suite.
function(velnor_test name)
  if(NOT VELNOR_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${ARG_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  velnor_use_pch(${name}_test)
  velnor_register_suites(${name}_test)
endfunction()
