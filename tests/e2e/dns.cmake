# Mesh DNS and the default exit route against the built binary: the
# README's lines on both databases, and a node's sync cut to its teams.
velnor_e2e_test(e2e_dns
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_test.cc ${PROJECT_SOURCE_DIR}/src/store/pg_test_util.cc
  DEPS velnor_store)
if(TARGET e2e_dns_test)
  target_compile_definitions(e2e_dns_test PRIVATE VELNOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
