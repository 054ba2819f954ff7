/*
 * Decides whether an action falls under a user's approval patterns, checks and draws supervisor
 * PINs, and signs and verifies approval tokens. A seed becomes a key through
 * supervisorApprovalKey, and the same key must reach both the issuing and the validating function,
 * because validation recomputes the signature instead of looking the token up. The claims and the
 * expiry travel inside the token itself, so nothing here keeps state between calls.
 */
#include "users/approval.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "core/crypto.h"

namespace velnor::users {

namespace {

// Precedes the seed in the key, so the key serves nothing else that hashes
// the same token.
constexpr std::string_view kApprovalKeyLabel = "velnor-supervisor-approval:";
static_assert(kApprovalKeyLabel.size() == 27);

std::string Sign(std::string_view key, std::string_view payload) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(payload.data()),
       payload.size(), mac, &len);
  // The MAC is raw bytes and may contain zeros, so the string is built from the length HMAC
  // reports and not as a C string.
  return std::string(reinterpret_cast<const char*>(mac), len);
}

}  // namespace

bool approvalActionMatches(const std::vector<std::string>& patterns, std::string_view action) {
  std::string a = AsciiLower(TrimSpace(action));
  if (a.empty()) return false;
  // Without a colon, find gives npos and substr takes the whole text, so the action "nodes" is its
  // own module and "nodes:*" covers it.
  std::string module = a.substr(0, a.find(':'));
  for (const auto& raw : patterns) {
    std::string p = AsciiLower(TrimSpace(raw));
    if (p.empty() || p == "none") continue;
    if (p == "*" || p == a || p == module + ":*") return true;
  }
  return false;
}

bool validCoordinatorSupervisorPIN(std::string_view pin) {
  std::string_view t = TrimSpace(pin);
  if (t.size() != 6) return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string leftPadDigits(uint64_t n, size_t width) {
  std::string s = std::to_string(n);
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return s;
}

Result<std::string> generateCoordinatorSupervisorPIN() {
  // Rejection keeps every PIN equally likely: 2^32 is no multiple of 10^6.
  constexpr uint64_t kRange = 1000000;
  // This is 4294 * 1000000 = 4294000000. The 967296 values from there up are drawn again, since
  // they would make the PINs below 967296 slightly more likely. A draw of 4293000007 is kept and
  // gives 7, returned as "000007".
  constexpr uint64_t kLimit = (uint64_t{1} << 32) / kRange * kRange;
  for (;;) {
    auto bytes = core::RandomBytes(4);
    if (!bytes) return Fail(Wrap(bytes.error(), "random pin"));
    uint64_t v = 0;
    for (unsigned char c : *bytes) v = (v << 8) | c;
    if (v < kLimit) return leftPadDigits(v % kRange, 6);
  }
}

std::string supervisorApprovalKey(std::string_view seed) {
  std::string input(kApprovalKeyLabel);
  input.append(seed);
  return core::SHA256(input);
}

Result<IssuedApproval> issueSupervisorApprovalToken(std::string_view key, Time now, std::string_view actor_id,
                                                    std::string_view action, std::string_view resource,
                                                    std::string_view supervisor_id) {
  IssuedApproval out;
  out.expires_at = now.UTC().Add(kApprovalTokenTTL);
  SupervisorApprovalClaims c;
  c.actor_id = std::string(TrimSpace(actor_id));
  c.supervisor_id = std::string(TrimSpace(supervisor_id));
  c.action = std::string(TrimSpace(action));
  c.resource = std::string(TrimSpace(resource));
  c.expires_at = out.expires_at.Unix();
  auto body = json::Encode(c);
  if (!body) return Fail(body.error());
  std::string payload = Base64URLEncode(*body);
  out.token = payload + "." + Base64URLEncode(Sign(key, payload));
  return out;
}

std::optional<std::string> validateSupervisorApprovalToken(std::string_view key, std::string_view token, Time now,
                                                           std::string_view actor_id,
                                                           const std::vector<std::string>& actions,
                                                           std::string_view resource) {
  size_t dot = token.find('.');
  if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(0, dot);
  auto sig = Base64URLDecode(token.substr(dot + 1));
  // The signature covers the encoded payload text, so it is compared before anything in the
  // payload is decoded or used.
  if (!sig || !core::ConstantTimeEqual(*sig, Sign(key, payload))) return std::nullopt;
  auto body = Base64URLDecode(payload);
  if (!body) return std::nullopt;
  SupervisorApprovalClaims c;
  if (!json::Decode(*body, c)) return std::nullopt;
  if (c.expires_at < now.Unix()) return std::nullopt;
  if (TrimSpace(c.actor_id) != TrimSpace(actor_id) || TrimSpace(c.resource) != TrimSpace(resource)) {
    return std::nullopt;
  }
  bool action_ok = false;
  for (const auto& a : actions) {
    // Case counts here, unlike in approvalActionMatches. An empty actions list leaves action_ok
    // false and refuses the token.
    if (TrimSpace(c.action) == TrimSpace(a)) action_ok = true;
  }
  if (!action_ok) return std::nullopt;
  std::string supervisor(TrimSpace(c.supervisor_id));
  // Issuing accepts a blank supervisor id, so a correctly signed token may still name no approver;
  // it is refused here.
  if (supervisor.empty()) return std::nullopt;
  return supervisor;
}

}  // namespace velnor::users
