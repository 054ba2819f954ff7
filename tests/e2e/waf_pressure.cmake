# Abuse pressure and the browser challenge from a client in a network
# namespace: the README's lines, curl and wrk bursts, headless chromium.
# The page's script comes from the WAF library itself.
velnor_e2e_test(e2e_waf_pressure SOURCES ${CMAKE_CURRENT_LIST_DIR}/waf_pressure_test.cc DEPS velnor_waf)
if(TARGET e2e_waf_pressure_test)
  target_compile_definitions(e2e_waf_pressure_test PRIVATE VELNOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
