# The peer stream over the real HTTP server and store.
velnor_e2e_test(e2e_peers SOURCES ${CMAKE_CURRENT_LIST_DIR}/peers_stream_test.cc
  DEPS velnor_api velnor_http_server velnor_http_test_util)
# Node administration, peers and install sessions against the built binary
# with PostgreSQL.
velnor_e2e_test(e2e_node_admin
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/node_admin_test.cc ${PROJECT_SOURCE_DIR}/src/store/pg_test_util.cc
  DEPS velnor_store)
# The peer views against a fresh read of the same store, in memory mode and
# with PostgreSQL, and the heartbeat's one change.
velnor_e2e_test(e2e_peer_views
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_views_test.cc ${PROJECT_SOURCE_DIR}/src/store/pg_test_util.cc
  DEPS velnor_api)
