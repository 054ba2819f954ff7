# Small cryptographic primitives shared by the certificate authorities.
list(APPEND CORE_SOURCES crypto.cc)
list(APPEND CORE_TESTS crypto_test.cc)
list(APPEND CORE_DEPS PkgConfig::OPENSSL)
