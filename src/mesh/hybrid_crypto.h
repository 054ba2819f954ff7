// The classical primitives of the hybrid handshake, over OpenSSL 3.0:
// X25519 (RFC 7748) and the two HKDF-SHA256 steps (RFC 5869) as the key
// schedule uses them. Byte strings are std::string; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velnor::mesh::hybrid {

struct X25519KeyPair {
  std::string private_key;  // 32-byte scalar (secret)
  std::string public_key;   // 32 bytes
};

// A fresh key pair from the secure random source.
Result<X25519KeyPair> GenerateX25519KeyPair();
// The public key of a 32-byte private scalar.
Result<std::string> X25519PublicKey(std::string_view private_key);
// The 32-byte shared secret. A peer key of a small-order point (all-zero
// result) fails with "x25519: bad remote input: low order point"; keys not
// of 32 bytes fail with "x25519: invalid key size".
Result<std::string> X25519(std::string_view private_key, std::string_view peer_public_key);

// HKDF-Extract: HMAC-SHA256(salt, ikm); an empty salt is the empty key.
std::string HKDFExtract(std::string_view salt, std::string_view ikm);
// A 32-byte HKDF-Expand: the single block HMAC-SHA256(prk, info || 0x01).
std::string HKDFExpand32(std::string_view prk, std::string_view info);
std::string HMACSHA256(std::string_view key, std::string_view data);

}  // namespace velnor::mesh::hybrid
