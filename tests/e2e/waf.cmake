# The WAF in front of the built binary: the README's lines, the pass-through
# list, the answer format, large bodies and a bounded sqlmap run.
velnor_e2e_test(e2e_waf SOURCES ${CMAKE_CURRENT_LIST_DIR}/waf_test.cc)
if(TARGET e2e_waf_test)
  target_compile_definitions(e2e_waf_test PRIVATE VELNOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
