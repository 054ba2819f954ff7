// bcrypt through libxcrypt, for passwords, PINs and setup-key secrets.
//
// bcrypt reads at most 72 bytes of a secret and would silently ignore the
// rest, so longer secrets are refused, never truncated. Hashing and checking
// take tens of milliseconds at cost 10 by design. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velnor::core {

inline constexpr size_t kMaxBcryptSecretBytes = 72;
inline constexpr int kBcryptDefaultCost = 10;

// A "$2a$" hash of secret at cost. Fails for a secret over 72 bytes or with
// a NUL byte, or a failure of the library or the random source.
Result<std::string> BcryptHash(std::string_view secret, int cost = kBcryptDefaultCost);

// True when secret matches the bcrypt hash ("$2a$", "$2b$", "$2y$"). False
// for a mismatch, a secret over 72 bytes, a secret with a NUL byte, or a
// hash that is not bcrypt. The comparison runs in constant time.
bool BcryptCheck(std::string_view hash, std::string_view secret);

}  // namespace velnor::core
