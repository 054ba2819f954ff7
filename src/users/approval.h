// Supervisor approval: which actions a user's approval patterns cover, the
// six-digit supervisor PIN, and the signed approval token a supervisor's
// PIN check hands out.
//
// A token is "<payload>.<signature>": the claims as compact JSON in
// base64url without padding, and the base64url HMAC-SHA256 of that payload
// text under the approval key. It is bound to one actor, one action and one
// resource ("METHOD /path") and expires 5 minutes after issue. Nothing is
// stored: a token serves any number of requests until it expires or the
// key's seed changes. Every function is pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace velnor::users {

// True when one of patterns covers action: "*", the action itself, or the
// action's module (its part before the first ":") followed by ":*"; both
// sides trimmed and compared without case. "none" and blank patterns match
// nothing, and a blank action is never covered.
bool approvalActionMatches(const std::vector<std::string>& patterns, std::string_view action);

// Exactly six ASCII digits after trimming.
bool validCoordinatorSupervisorPIN(std::string_view pin);
// A uniformly random PIN from 000000 to 999999 from the secure random
// source ("random pin: ..." when it fails).
Result<std::string> generateCoordinatorSupervisorPIN();
// n in decimal, zero-padded on the left to width digits.
std::string leftPadDigits(uint64_t n, size_t width);

struct SupervisorApprovalClaims {
  std::string actor_id;
  std::string supervisor_id;
  std::string action;
  std::string resource;
  int64_t expires_at = 0;  // Unix seconds
};
VELNOR_JSON(SupervisorApprovalClaims,
            F("actor_id", &SupervisorApprovalClaims::actor_id),
            F("supervisor_id", &SupervisorApprovalClaims::supervisor_id),
            F("action", &SupervisorApprovalClaims::action),
            F("resource", &SupervisorApprovalClaims::resource),
            F("expires_at", &SupervisorApprovalClaims::expires_at))

inline constexpr Duration kApprovalTokenTTL = Duration::Minutes(5);

// The 32-byte approval key of a seed: SHA-256 of a fixed label and the seed.
std::string supervisorApprovalKey(std::string_view seed);

struct IssuedApproval {
  std::string token;
  Time expires_at;
};
// A token for the trimmed actor, action, resource and supervisor, expiring
// kApprovalTokenTTL after now.
Result<IssuedApproval> issueSupervisorApprovalToken(std::string_view key, Time now, std::string_view actor_id,
                                                    std::string_view action, std::string_view resource,
                                                    std::string_view supervisor_id);

// The approving supervisor's id when token is signed under key, unexpired
// at now (its expiry second still counts), and its trimmed actor and
// resource equal the trimmed ones given and its trimmed action equals one
// of actions (trimmed), all compared exactly; nullopt otherwise.
std::optional<std::string> validateSupervisorApprovalToken(std::string_view key, std::string_view token, Time now,
                                                           std::string_view actor_id,
                                                           const std::vector<std::string>& actions,
                                                           std::string_view resource);

}  // namespace velnor::users
