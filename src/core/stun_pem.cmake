# STUN responder, PEM bundles and certificate-authority identity.
list(APPEND CORE_SOURCES stun.cc)
list(APPEND CORE_TESTS stun_test.cc)
