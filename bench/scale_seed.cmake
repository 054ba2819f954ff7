# Seeds PostgreSQL and a side store with N enrolled nodes, their teams,
# rules, DNS records and ingress services (scale_seed.h), for the
# benchmarks at scale and for runs by hand.
add_executable(scale_seed ${CMAKE_CURRENT_LIST_DIR}/scale_seed.cc)
target_link_libraries(scale_seed PRIVATE velnor_store Threads::Threads)
