/*
 * Decides, answer by answer, whether an address or its subnet has gone over a limit. Each answer
 * is counted under an address key and a subnet key; once either count reaches its threshold, the
 * time of the last fire, read under mu_, decides whether the rule fires again. Per-client fires
 * feed a second, longer count that leads to escalation. The hooks come last, with the lock
 * released.
 */
#include "waf/auth_path.h"

#include <vector>

#include "waf/pressure.h"

namespace velnor::waf {
namespace {

constexpr int kWindowSeconds = 60;
constexpr int64_t kThreshold = 10;
constexpr int64_t kSubnetStuffingThreshold = 30;
constexpr int kEscalationWindowSeconds = 900;
constexpr int64_t kEscalationThreshold = 3;
constexpr int64_t kRefireSeconds = 60;
constexpr int64_t kReescalateSeconds = 900;
constexpr int64_t kFireMemorySeconds = 120;
constexpr int64_t kEscalationMemorySeconds = 1800;

constexpr std::string_view kStuffingID = "velnor.auth.credential_stuffing";
constexpr std::string_view kStuffingName = "WAF-Log-Credential-Stuffing";

// Joins an address or subnet with the path, so that login and session failures count and fire
// separately.
std::string Key(std::string_view a, std::string_view b) {
  std::string s(a);
  s.push_back('|');
  s.append(b);
  return s;
}

}  // namespace

std::string TrimSpaceLower(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::pair<std::string, std::string> AuthPathDetector::RuleFor(std::string_view path) const {
  if (path == kAuthLoginPath) return {"velnor.auth.brute_force", "WAF-Log-Brute-Force"};
  if (path == kAuthSessionPath) return {"velnor.auth.session_enumeration", "WAF-Log-SessionEnumeration"};
  return {};
}

void AuthPathDetector::SetHooks(FireHook on_fire, EscalateHook on_escalate) {
  on_fire_ = std::move(on_fire);
  on_escalate_ = std::move(on_escalate);
}

BruteForceDetector::Outcome AuthPathDetector::RecordWithEscalation(std::string_view client_ip,
                                                                   std::string_view path, Time now) {
  std::string ip = TrimSpaceLower(client_ip);
  if (ip.empty() || (path != kAuthLoginPath && path != kAuthSessionPath)) return {};
  int64_t t = now.Unix();
  std::string ip_key = Key(ip, path);
  std::string subnet_key = Key(IPSubnetKey(ip), path);
  int64_t n = counter_.AddAndCount(ip_key, t, {kWindowSeconds})[0];
  int64_t s = subnet_counter_.AddAndCount(subnet_key, t, {kWindowSeconds})[0];
  if (n < kThreshold && s < kSubnetStuffingThreshold) return {};

  bool client_fired = false, stuffing_fired = false, escalated = false;
  {
    MutexLock lock(mu_);
    if (n >= kThreshold) {
      auto it = last_fired_.find(ip_key);
      // After a fire at second 0, an answer at second 30 stays silent even with the count at 10 or
      // more; one at second 60 fires again.
      if (it == last_fired_.end() || t - it->second >= kRefireSeconds) {
        last_fired_[ip_key] = t;
        client_fired = true;
      }
    }
    if (s >= kSubnetStuffingThreshold) {
      auto it = last_subnet_fire_.find(subnet_key);
      if (it == last_subnet_fire_.end() || t - it->second >= kRefireSeconds) {
        last_subnet_fire_[subnet_key] = t;
        stuffing_fired = true;
      }
    }
    if (client_fired && on_escalate_) {
      // Keyed by address alone, so login and session fires add up; stuffing fires are not counted.
      int64_t fires = escalation_ct_.AddAndCount(ip, t, {kEscalationWindowSeconds})[0];
      auto it = last_escalated_.find(ip);
      // Fires at 54, 114 and 174 s make 3 and escalate; one at 234 s makes 4, but only 60 of the
      // 900 s have passed.
      if (fires >= kEscalationThreshold && (it == last_escalated_.end() || t - it->second >= kReescalateSeconds)) {
        last_escalated_[ip] = t;
        escalated = true;
      }
    }
    // Entries outlive the gap they enforce (120 s against 60, 1800 s against 900), so erasing one
    // cannot let a rule fire early.
    std::erase_if(last_fired_, [t](const auto& kv) { return t - kv.second > kFireMemorySeconds; });
    std::erase_if(last_subnet_fire_, [t](const auto& kv) { return t - kv.second > kFireMemorySeconds; });
    std::erase_if(last_escalated_, [t](const auto& kv) { return t - kv.second > kEscalationMemorySeconds; });
  }
  if (on_fire_) {
    if (client_fired) {
      auto [id, name] = RuleFor(path);
      // The hook gets views of the local id and name, so it must copy what it keeps.
      on_fire_(ip, path, id, name);
    }
    if (stuffing_fired) on_fire_(ip, path, kStuffingID, kStuffingName);
  }
  if (escalated && on_escalate_) on_escalate_(ip);
  return {client_fired || stuffing_fired, escalated};
}

AuthPathDetector& GetAuthPathDetector() {
  // Never deleted, so threads still running at exit can go on using it.
  static AuthPathDetector* d = new AuthPathDetector();
  return *d;
}

}  // namespace velnor::waf
