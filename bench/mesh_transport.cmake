# Mesh transport: cached service streams against fresh dials, "/healthz"
# while 256 dials run, and the reaper's tick as connections grow.
add_executable(mesh_transport_bench ${CMAKE_CURRENT_LIST_DIR}/mesh_transport_bench.cc)
target_link_libraries(mesh_transport_bench PRIVATE velnor_mesh_standins velnor_mesh velnor_http_server
  PkgConfig::LIBCURL)
