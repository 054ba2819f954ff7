# Small cryptographic primitives shared by the certificate authorities, and
# bcrypt for the password, PIN and setup-key hashes.
find_library(VELNOR_CRYPT_LIB crypt REQUIRED)
list(APPEND CORE_SOURCES crypto.cc bcrypt.cc)
list(APPEND CORE_TESTS crypto_test.cc)
list(APPEND CORE_DEPS PkgConfig::OPENSSL ${VELNOR_CRYPT_LIB})
