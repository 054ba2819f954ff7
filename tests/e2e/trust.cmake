# The certificate authorities and the maintenance commands against the
# built binary: start-up wiring, rotations with restarts, command outcomes.
velnor_e2e_test(e2e_trust
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trust_test.cc
  DEPS velnor_meshca velnor_sshca PkgConfig::SQLITE3)
