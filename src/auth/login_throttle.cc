#include "auth/login_throttle.h"

#include <algorithm>

#include "base/strings.h"

namespace velnor::auth {

std::string NormalizeEmail(std::string_view email) { return AsciiLower(TrimSpace(email)); }

LoginThrottle& LoginThrottle::Default() {
  static auto* t = new LoginThrottle();
  return *t;
}

bool LoginThrottle::IdleLocked(const Entry& e, Time now) const {
  // Failures older than the quiet time count no more, and a lock that ran
  // out is over: such an entry answers as no entry at all.
  return e.in_progress == 0 && !now.Before(e.locked_until) &&
         (e.failures == 0 || now.Sub(e.last_failure) > kLockout);
}

void LoginThrottle::SweepLocked(Time now) {
  if (!last_sweep_.IsZero() && now.Sub(last_sweep_) < kSweepInterval) return;
  last_sweep_ = now;
  std::erase_if(entries_, [&](const auto& kv) { return IdleLocked(kv.second, now); });
}

LoginDecision LoginThrottle::Begin(std::string_view email) {
  Time now = clock_->Now();
  std::string key = NormalizeEmail(email);
  std::lock_guard lock(mu_);
  SweepLocked(now);
  Entry& e = entries_[key];
  if (now.Before(e.locked_until)) return {false, e.locked_until.Sub(now), true};
  if (IdleLocked(e, now)) e = Entry{};
  int attempt = e.failures + e.in_progress + 1;
  // The attempts before this one may all still fail: one more would let a
  // burst of parallel guesses past the lock.
  if (attempt > kLockingFailure) return {false, Duration(), true};
  e.in_progress++;
  if (attempt >= 3) {
    Duration d = Duration::Seconds(1) * (int64_t{1} << std::min(attempt - 3, 5));
    return {true, std::min(d, Duration::Seconds(30)), false};
  }
  return {};
}

void LoginThrottle::Settle(std::string_view email, LoginOutcome outcome) {
  Time now = clock_->Now();
  std::string key = NormalizeEmail(email);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (e.in_progress > 0) e.in_progress--;
  switch (outcome) {
    case LoginOutcome::kSucceeded:
      e.failures = 0;
      break;
    case LoginOutcome::kFailed:
      e.failures++;
      e.last_failure = now;
      if (e.failures >= kLockingFailure) {
        e.locked_until = now.Add(kLockout);
        e.failures = 0;
      }
      break;
    case LoginOutcome::kAbandoned:
      break;
  }
}

size_t LoginThrottle::entries() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace velnor::auth
