// One-time enrolment auth keys as they pass between the store, the
// authentication handlers and the enrolment endpoint: the record, and the
// typed refusals that callers map to HTTP answers.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace velnor::types {

enum class AuthKeyErrorKind {
  kUnknown = 0,
  kMissing = 1,
  kInvalid = 2,
  kConsumed = 3,
  kExpired = 4,
  kInternal = 5,
};

// An error of kind with message as its whole text. Its kind is found again
// with AsAuthKeyError however often it is wrapped.
Error AuthKeyError(AuthKeyErrorKind kind, std::string message);

struct AuthKeyErrorInfo {
  AuthKeyErrorKind kind = AuthKeyErrorKind::kUnknown;
  std::string message;  // the auth-key error's own text, without wrappers
};
// The auth-key error anywhere in err's causes; nullopt for other errors.
std::optional<AuthKeyErrorInfo> AsAuthKeyError(const Error& err);

// A minted key (Key is the key itself, shown once) or a validated one (Key
// is the stored digest, for logs only).
struct MintedAuthKey {
  std::string key;
  std::string purpose;
  Time created_at;
  Time expires_at;
  std::string created_by;
  std::string created_via;
};

// One stored row.
struct AuthKey {
  std::string key;  // the digest
  std::string purpose;
  Time created_at;
  Time expires_at;
  std::optional<Time> consumed_at;
  std::string consumed_by_node;
  std::string created_by_user;
  std::string created_via;
};

}  // namespace velnor::types
