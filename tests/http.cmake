# In-process server tests over loopback sockets.
if(VELNOR_TESTS)
  add_library(velnor_http_test_util STATIC ${CMAKE_CURRENT_SOURCE_DIR}/http_test_util.cc)
  target_link_libraries(velnor_http_test_util PUBLIC velnor_e2e_harness PkgConfig::OPENSSL PkgConfig::LIBCURL)
  velnor_test(http_server SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_server_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/http_tls_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/acme_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/http2_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/http_limits_test.cc
    DEPS velnor_http_server velnor_http_test_util)
endif()

# The built binary's server variants.
if(VELNOR_TESTS AND COMMAND velnor_e2e_test)
  velnor_e2e_test(http_e2e SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_e2e_test.cc DEPS velnor_http_test_util)
endif()
