# Remote SSH against the built binary: the README's heartbeat lines, and a
# browser session to a real sshd behind the stand-in mesh node.
velnor_e2e_test(e2e_remote_ssh
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_ssh_test.cc ${PROJECT_SOURCE_DIR}/src/store/pg_test_util.cc
  DEPS velnor_store)
if(TARGET e2e_remote_ssh_test)
  target_compile_definitions(e2e_remote_ssh_test PRIVATE VELNOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    MESH_TOOLS_DIR="$<TARGET_FILE_DIR:mesh_echo_node>")
  add_dependencies(e2e_remote_ssh_test mesh_echo_node)
endif()
