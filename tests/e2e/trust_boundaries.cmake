# Trust boundaries of the built binary: forged security-event text against
# every generated fail2ban filter, forwarded addresses from a peer in a
# network namespace, and what imports and token updates may change.
velnor_e2e_test(e2e_trust_boundaries SOURCES ${CMAKE_CURRENT_LIST_DIR}/trust_boundaries_test.cc DEPS velnor_hostfw)
