# The README's mesh test-peer lines against the built stand-in node and dial tool.
if(VELNOR_TESTS AND TARGET mesh_dial AND TARGET mesh_echo_node)
  add_test(NAME MeshDialTest.ReadmeLinesEchoThroughTheHybridGate
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/mesh_dial_test.sh ${PROJECT_SOURCE_DIR} $<TARGET_FILE_DIR:mesh_dial>)
endif()
