#include "auth/login_throttle.h"

#include <algorithm>

#include "base/strings.h"

namespace velnor::auth {

std::string NormalizeEmail(std::string_view email) { return AsciiLower(TrimSpace(email)); }

LoginThrottle& LoginThrottle::Default() {
  static auto* t = new LoginThrottle();
  return *t;
}

void LoginThrottle::SweepLocked(Time now) {
  if (!last_sweep_.IsZero() && now.Sub(last_sweep_) < kSweepInterval) return;
  last_sweep_ = now;
  // A count older than the lockout restarts at the next attempt and a lock
  // that ran out is dropped at the next try: removing them changes nothing.
  std::erase_if(attempts_, [&](const auto& kv) { return now.Sub(kv.second.last_attempt) > kLockout; });
  std::erase_if(locks_, [&](const auto& kv) { return !now.Before(kv.second); });
}

LoginDecision LoginThrottle::Check(std::string_view client_key, std::string_view email) {
  Time now = clock_->Now();
  std::string key = NormalizeEmail(email);
  std::lock_guard lock(mu_);
  SweepLocked(now);
  if (auto it = locks_.find(key); it != locks_.end()) {
    if (now.Before(it->second)) return {false, it->second.Sub(now), true};
    locks_.erase(it);
  }
  Attempts& a = attempts_[std::string(client_key)];
  if (now.Sub(a.last_attempt) > kLockout) a.count = 0;
  a.last_attempt = now;
  a.count++;
  if (a.count >= kMaxAttempts) {
    locks_[key] = now.Add(kLockout);
    return {false, kLockout, true};
  }
  if (a.count >= 3) {
    Duration d = Duration::Seconds(1) * (int64_t{1} << std::min(a.count - 3, 5));
    return {true, std::min(d, Duration::Seconds(30)), false};
  }
  return {};
}

void LoginThrottle::RecordSuccess(std::string_view client_key) {
  std::lock_guard lock(mu_);
  attempts_.erase(std::string(client_key));
}

size_t LoginThrottle::client_entries() {
  std::lock_guard lock(mu_);
  return attempts_.size();
}

size_t LoginThrottle::lock_entries() {
  std::lock_guard lock(mu_);
  return locks_.size();
}

}  // namespace velnor::auth
