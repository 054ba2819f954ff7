# STUN answers per second over loopback with a bounded sender.
add_executable(stun_bench ${CMAKE_CURRENT_LIST_DIR}/stun_bench.cc)
target_link_libraries(stun_bench PRIVATE velnor_core benchmark::benchmark)
