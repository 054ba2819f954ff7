# End-to-end tests over the built coordinator binary.
#
# velnor_e2e_harness: the harness library (tests/e2e/harness.h, netns.h).
# velnor_e2e_test(NAME SOURCES ... [DEPS ...]) defines the test binary
# NAME_test over the harness, built after the coordinator. Areas add their
# own tests in tests/e2e/<area>.cmake, which is included here.
add_library(velnor_e2e_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/e2e/harness.cc ${CMAKE_CURRENT_LIST_DIR}/e2e/netns.cc)
target_include_directories(velnor_e2e_harness PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(velnor_e2e_harness PUBLIC velnor_base PkgConfig::LIBCURL Threads::Threads)
velnor_use_pch(velnor_e2e_harness)

function(velnor_e2e_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  velnor_test(${name} SOURCES ${ARG_SOURCES} DEPS velnor_e2e_harness ${ARG_DEPS})
  if(TARGET ${name}_test)
    add_dependencies(${name}_test coordinator)
  endif()
endfunction()

velnor_e2e_test(e2e_entry SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/entry_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/e2e/harness_test.cc)

file(GLOB VELNOR_E2E_PARTS ${CMAKE_CURRENT_LIST_DIR}/e2e/*.cmake)
foreach(part ${VELNOR_E2E_PARTS})
  include(${part})
endforeach()
