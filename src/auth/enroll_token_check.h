// Acceptance of enroll tokens by enrolment: a token is good while its
// signature holds under the service's enroll-token secret, its expiry
// second has not passed and the setup key it names is still active.
// Pure apart from the clock and the lookup; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace velnor::auth {

// Authentication's view of a setup key.
struct SetupKey {
  std::string id;
  std::string name;
  Time expires_at;  // zero: none
  int64_t max_uses = 0;  // 0 or less: no limit
  int64_t used_count = 0;
  Time revoked_at;  // zero: not revoked
  std::string created_by;
  Time created_at;
  Time updated_at;
  Time last_used_at;
  std::vector<std::string> auto_group_ids;
};

using SetupKeyLookup = std::function<std::optional<SetupKey>(std::string_view id)>;

// The key has an id, is not revoked, not past a set expiry, and has uses
// left under a positive limit.
bool IsSetupKeyActive(const SetupKey& key, Time now);

// The active setup key that a valid token names; nullopt for every
// failure, without a reason.
std::optional<SetupKey> ValidateEnrollToken(std::string_view token, std::string_view secret,
                                            const SetupKeyLookup& lookup, Time now);

}  // namespace velnor::auth
