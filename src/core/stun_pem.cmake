# STUN responder, PEM bundles and certificate-authority identity.
list(APPEND CORE_SOURCES stun.cc pem.cc)
list(APPEND CORE_TESTS stun_test.cc pem_test.cc)
list(APPEND CORE_DEPS PkgConfig::OPENSSL)
