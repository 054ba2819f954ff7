// Enroll tokens: short-lived, signed names of a setup key, minted by the
// operator API and accepted by enrolment. Nothing is stored: the token
// carries the key's id and its expiry, signed with HMAC-SHA256 under the
// authentication service's enroll-token secret.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace velnor::auth {

// "et_" + hex(setup_key_id ":" expiry in Unix seconds) + "." + hex(HMAC-
// SHA256 of that payload under secret), and the expiry (now in UTC plus
// ttl). Errors: "setup key id is empty", "enroll token secret is empty".
Result<std::pair<std::string, Time>> NewEnrollToken(std::string_view setup_key_id, std::string_view secret,
                                                    Duration ttl, Time now);

}  // namespace velnor::auth
