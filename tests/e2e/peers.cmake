# The peer stream over the real HTTP server and store.
velnor_e2e_test(e2e_peers SOURCES ${CMAKE_CURRENT_LIST_DIR}/peers_stream_test.cc
  DEPS velnor_api velnor_http_server velnor_http_test_util)
