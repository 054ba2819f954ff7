# Mesh transport: the client's hybrid computation against OpenSSL X25519,
# QUIC stream throughput against TCP + TLS 1.3, and idle connections.
add_executable(mesh_bench ${CMAKE_CURRENT_LIST_DIR}/mesh_bench.cc)
target_link_libraries(mesh_bench PRIVATE velnor_mesh)
