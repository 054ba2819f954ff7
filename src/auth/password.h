// Password hashes: bcrypt through libxcrypt.
//
// bcrypt reads at most 72 bytes of a password and would silently ignore the
// rest, so longer passwords are refused here, never truncated. Hashing and
// checking take tens of milliseconds by design: call them from the bounded
// hashing pool (task_runner.h), not from request threads.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velnor::auth {

inline constexpr size_t kMaxPasswordBytes = 72;
inline constexpr int kBcryptCost = 10;

// A "$2a$" hash of password at cost. Fails for a password over 72 bytes or
// a failure of the library or the random source.
Result<std::string> HashPassword(std::string_view password, int cost = kBcryptCost);

// True when password matches the bcrypt hash ("$2a$", "$2b$", "$2y$").
// False for a mismatch, a password over 72 bytes, a password with a NUL
// byte, or a hash that is not bcrypt.
bool CheckPassword(std::string_view hash, std::string_view password);

}  // namespace velnor::auth
