# Checks that clang's thread-safety analysis sees the annotations of
# base/mutex.h: the fixture passes, and breaking a lock rule is an error.
# Run as: cmake -DCLANG=... -DSRC=... -P lock_rules_check.cmake
set(flags -std=c++23 -fsyntax-only -Wthread-safety -Werror=thread-safety -I${SRC})
set(file ${SRC}/base/testdata/lock_rules.cc)
execute_process(COMMAND ${CLANG} ${flags} ${file} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the fixture keeps its lock rules:\n${err}")
endif()
execute_process(COMMAND ${CLANG} ${flags} -DBREAK_RULE ${file} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "requires holding mutex")
  message(FATAL_ERROR "a broken lock rule passed or failed for another reason:\n${err}")
endif()
