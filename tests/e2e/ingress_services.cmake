# Published services against the built binary: the README's lines on both
# databases, bcrypt hashes checked by python3-bcrypt, and an ingress agent
# on an enrolled node pulling its feed.
velnor_e2e_test(e2e_ingress_services
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ingress_services_test.cc ${PROJECT_SOURCE_DIR}/src/store/pg_test_util.cc
  DEPS velnor_store)
if(TARGET e2e_ingress_services_test)
  target_compile_definitions(e2e_ingress_services_test PRIVATE VELNOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
