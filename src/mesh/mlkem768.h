// ML-KEM-768, the module-lattice key-encapsulation mechanism of FIPS 203
// (final), with keys and ciphertexts in their standard byte encodings.
//
// Secret-dependent work is constant-time: no branch, table index or
// division depends on a secret coefficient, and decapsulation compares the
// re-encrypted ciphertext and selects the real or the rejection key without
// a branch (implicit rejection: a wrong ciphertext yields a pseudorandom
// key, never an error). Rejection sampling of the public matrix is
// variable-time, as the standard allows, since it only reads the public
// seed rho.
//
// Byte strings are std::string. All functions are stateless and safe from
// any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velnor::mesh::mlkem768 {

inline constexpr size_t kEncapsulationKeySize = 1184;
inline constexpr size_t kDecapsulationKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSecretSize = 32;
inline constexpr size_t kSeedSize = 32;  // each of d and z, and the message m

struct KeyPair {
  std::string encapsulation_key;  // ek, 1184 bytes
  std::string decapsulation_key;  // dk, 2400 bytes (secret)
};

struct Encapsulation {
  std::string ciphertext;     // 1088 bytes
  std::string shared_secret;  // 32 bytes (secret)
};

// A key pair from the secure random source; fails only when that fails.
Result<KeyPair> GenerateKeyPair();
// ML-KEM.KeyGen_internal(d, z): the deterministic key pair of two 32-byte
// seeds (for known-answer tests). Sizes other than 32 abort.
KeyPair KeyPairFromSeeds(std::string_view d, std::string_view z);

// Encapsulates a fresh shared secret to ek. Errors: "mlkem: invalid
// encapsulation key size" (not 1184 bytes), "mlkem: encapsulation key not
// reduced modulo q" (the modulus check of the standard), or the random
// source's error.
Result<Encapsulation> Encapsulate(std::string_view encapsulation_key);
// ML-KEM.Encaps_internal(ek, m) with a given 32-byte m (for known-answer
// tests); the same key checks.
Result<Encapsulation> EncapsulateWithMessage(std::string_view encapsulation_key, std::string_view m);

// The shared secret of ct under dk. Errors only for malformed inputs:
// "mlkem: invalid decapsulation key size", "mlkem: invalid ciphertext
// size", "mlkem: decapsulation key hash mismatch" (its embedded H(ek) does
// not match its ek). A well-formed but wrong ciphertext returns the
// implicit-rejection key.
Result<std::string> Decapsulate(std::string_view decapsulation_key, std::string_view ciphertext);

}  // namespace velnor::mesh::mlkem768
