# Host telemetry and the dashboard against the built binary: the README's
# lines, the host card beside the system's tools, byte rates beside iperf3
# across a veth pair, and with PostgreSQL the charts, the summary and the
# export.
velnor_e2e_test(e2e_telemetry
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/telemetry_test.cc ${PROJECT_SOURCE_DIR}/src/store/pg_test_util.cc
  DEPS velnor_store)
if(TARGET e2e_telemetry_test)
  target_compile_definitions(e2e_telemetry_test PRIVATE VELNOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
