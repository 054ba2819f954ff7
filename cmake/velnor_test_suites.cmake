# Run after a test binary is built (cmake -P): lists its cases and writes
# the CTest entries, one per test suite, or per run of at most CHUNK cases
# of a large suite. Starting a sanitized test binary costs about a second
# of CPU (shadow memory, global registration, the leak scan at exit), so a
# process per case cost more than most cases; a chunk keeps one entry
# short and lets the entries of a large suite run side by side. A failing
# case is still named in the entry's output.
#
# Inputs: BINARY, OUT (the file of entries), WORKDIR, ENV, CHUNK.
execute_process(
  COMMAND "${BINARY}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "listing the cases of ${BINARY} failed (${result}):\n${listing}")
endif()

# Entries are named by their suite; bracket arguments keep any character.
function(velnor_emit name filter disabled)
  string(APPEND script "add_test([==[${name}]==] [==[${BINARY}]==] [==[--gtest_filter=${filter}]==])\n")
  string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
                       " ENVIRONMENT [==[${ENV}]==])\n")
  if(disabled)
    string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES DISABLED TRUE)\n")
  endif()
  set(script "${script}" PARENT_SCOPE)
endfunction()

# Emits the collected cases of the current suite.
macro(velnor_flush)
  if(suite)
    list(LENGTH cases n)
    if(n GREATER 0)
      if(suite MATCHES "(^|/)DISABLED_")
        set(off TRUE)
      else()
        set(off FALSE)
      endif()
      if(n LESS_EQUAL CHUNK)
        velnor_emit("${suite}" "${suite}.*" ${off})
      else()
        math(EXPR last "${n} - 1")
        set(part 1)
        set(names "")
        set(count 0)
        foreach(i RANGE ${last})
          list(GET cases ${i} c)
          if(names)
            string(APPEND names ":")
          endif()
          string(APPEND names "${suite}.${c}")
          math(EXPR count "${count} + 1")
          if(count EQUAL CHUNK OR i EQUAL last)
            velnor_emit("${suite}#${part}" "${names}" ${off})
            math(EXPR part "${part} + 1")
            set(names "")
            set(count 0)
          endif()
        endforeach()
      endif()
    endif()
  endif()
  set(cases "")
endmacro()

set(script "")
set(suite "")
set(cases "")
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^Running main\\(\\)" OR line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^  ")
    # A case; drop the value of a parameterized case ("  Name/0  # GetParam() = ...").
    string(STRIP "${line}" c)
    string(REGEX REPLACE " +#.*" "" c "${c}")
    list(APPEND cases "${c}")
  else()
    velnor_flush()
    string(REGEX REPLACE "\\.( *#.*)?$" "" suite "${line}")
  endif()
endforeach()
velnor_flush()
file(WRITE "${OUT}" "${script}")
