# The abuse-pressure detector: Evaluate's p99 with 100,000 keys against
# 100, its scaling over 8 threads, heap per live key and the clearance
# check; and the coordinator with pressure scoring switched off, the
# reference of bench/waf_pressure_cpu.sh.
add_executable(waf_pressure_bench ${CMAKE_CURRENT_LIST_DIR}/waf_pressure_bench.cc)
target_link_libraries(waf_pressure_bench PRIVATE velnor_waf)
add_executable(coordinator_pressure_exempt ${PROJECT_SOURCE_DIR}/src/cmd/coordinator/main.cc
  ${CMAKE_CURRENT_LIST_DIR}/pressure_exempt.cc)
target_link_libraries(coordinator_pressure_exempt PRIVATE velnor_coordinator_entry velnor_waf
  "-Wl,--wrap=_ZN6velnor23CoordinatorDependenciesEv")
