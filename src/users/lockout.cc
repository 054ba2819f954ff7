/*
 * Keeps a failure count and a lock end per key in one map, read and changed under one mutex.
 * RecordFailure and Reserve both count through CountLocked, which either sets the lock or works
 * out the delay; Reserve looks at the lock first. IsLocked and Reserve compare the lock end with
 * the injected clock, and RecordSuccess and Reset drop entries.
 */
#include "users/lockout.h"

namespace velnor::users {

namespace {

// Zero or negative fields take defaults, so CountLocked can rely on positive limits and delays.
LockoutConfig WithDefaults(LockoutConfig c) {
  if (c.delay_after <= 0) c.delay_after = 3;
  if (c.max_attempts <= 0) c.max_attempts = 10;
  if (c.delay_base <= Duration()) c.delay_base = Duration::Seconds(1);
  if (c.delay_cap <= Duration()) c.delay_cap = Duration::Seconds(30);
  if (c.lockout_duration <= Duration()) c.lockout_duration = Duration::Minutes(15);
  return c;
}

}  // namespace

LockoutTracker::LockoutTracker(LockoutConfig config, const Clock* clock)
    : config_(WithDefaults(config)), clock_(clock) {}

LockoutTracker::LockState LockoutTracker::IsLocked(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = attempts_.find(std::string(key));
  if (it == attempts_.end() || it->second.locked_until.IsZero()) return {};
  Time now = clock_->Now();
  // At the exact end Before is false, so the key already counts as free.
  if (now.Before(it->second.locked_until)) return {true, it->second.locked_until.Sub(now)};
  attempts_.erase(it);
  return {};
}

Duration LockoutTracker::RecordFailure(std::string_view key) {
  std::lock_guard lock(mu_);
  return CountLocked(attempts_[std::string(key)], clock_->Now());
}

LockoutTracker::Reservation LockoutTracker::Reserve(std::string_view key) {
  std::lock_guard lock(mu_);
  State& s = attempts_[std::string(key)];
  Time now = clock_->Now();
  if (!s.locked_until.IsZero()) {
    if (now.Before(s.locked_until)) return {true, s.locked_until.Sub(now), Duration()};
    s = State{};
  }
  return {false, Duration(), CountLocked(s, now)};
}

// The caller must hold mu_, since s lives in attempts_.
Duration LockoutTracker::CountLocked(State& s, Time now) {
  s.count++;
  s.last_attempt = now;
  if (s.count >= config_.max_attempts) {
    s.locked_until = now.Add(config_.lockout_duration);
    return {};
  }
  if (s.count < config_.delay_after) return {};
  // With the defaults, the fifth failure doubles twice to 4 s, and the eighth reaches 32 s and is
  // returned as 30 s.
  Duration d = config_.delay_base;
  // Doubling stops at the cap, so no count overflows the duration.
  for (int i = config_.delay_after; i < s.count && d < config_.delay_cap; i++) d = d * 2;
  return d < config_.delay_cap ? d : config_.delay_cap;
}

void LockoutTracker::RecordSuccess(std::string_view key) {
  std::lock_guard lock(mu_);
  attempts_.erase(std::string(key));
}

void LockoutTracker::Reset() {
  std::lock_guard lock(mu_);
  attempts_.clear();
}

std::string retryAfterFromDuration(Duration d) {
  int64_t s = d.WholeSeconds();
  // 61.5 s has 61 whole seconds, which is less than d, so it becomes 62.
  if (Duration::Seconds(s) < d) s++;
  if (s < 1) s = 1;
  return std::to_string(s);
}

}  // namespace velnor::users
