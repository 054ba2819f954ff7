# Checks that a dropped Status or Result does not compile, while the named
# discard does. Run as: cmake -DCXX=... -DSRC=... -P nodiscard_check.cmake
set(flags -std=c++23 -fsyntax-only -Werror=unused-result -I${SRC})
set(file ${SRC}/base/testdata/dropped_result.cc)
execute_process(COMMAND ${CXX} ${flags} ${file} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the kept results should compile:\n${err}")
endif()
foreach(drop DROP_STATUS DROP_RESULT)
  execute_process(COMMAND ${CXX} ${flags} -D${drop} ${file} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(rc EQUAL 0 OR NOT err MATCHES "nodiscard")
    message(FATAL_ERROR "${drop}: a dropped result compiled or failed for another reason:\n${err}")
  endif()
endforeach()
