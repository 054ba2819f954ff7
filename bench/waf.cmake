# The WAF's rule inspection against a bare RE2::Set of the same patterns
# over the same decoded candidates (16 KiB JSON, 1 MiB body), stored
# condition rules, and the reputation lookup against bare libmaxminddb.
add_executable(waf_bench ${CMAKE_CURRENT_LIST_DIR}/waf_bench.cc)
target_link_libraries(waf_bench PRIVATE velnor_waf benchmark::benchmark benchmark::benchmark_main)
target_compile_definitions(waf_bench PRIVATE VELNOR_WAF_TESTDATA="${PROJECT_SOURCE_DIR}/src/waf/testdata")
# The coordinator without its WAF, the reference of bench/waf_cpu.sh (CPU
# per request of an authenticated GET with and without the WAF).
add_executable(coordinator_without_waf ${PROJECT_SOURCE_DIR}/src/cmd/coordinator/main.cc
  ${CMAKE_CURRENT_LIST_DIR}/without_waf.cc)
target_link_libraries(coordinator_without_waf PRIVATE velnor_coordinator_entry
  "-Wl,--wrap=_ZN6velnor23CoordinatorDependenciesEv")
