# Routing and guard cost per request across the whole route table beside
# "/healthz", on the real API object, one thread.
add_executable(routes_bench ${CMAKE_CURRENT_LIST_DIR}/routes_bench.cc)
target_link_libraries(routes_bench PRIVATE velnor_api)
velnor_use_pch(routes_bench)
