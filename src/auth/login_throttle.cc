#include "auth/login_throttle.h"

#include <algorithm>

#include "base/strings.h"

namespace velnor::auth {

namespace {

// A client address holds no NUL, so the pair's key cannot be forged from
// another address and e-mail.
std::string PairKey(std::string_view address, const std::string& email) {
  std::string key(address);
  key.push_back('\0');
  key += email;
  return key;
}

}  // namespace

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
  for (Map* m : {&pairs_, &addresses_, &emails_}) {
    std::erase_if(*m, [&](const auto& kv) { return IdleLocked(kv.second, now); });
  }
}

LoginThrottle::Entry& LoginThrottle::EntryLocked(Map& map, const std::string& key, Time now) {
  Entry& e = map[key];
  if (IdleLocked(e, now)) e = Entry{};
  return e;
}

LoginDecision LoginThrottle::Begin(std::string_view email, std::string_view address) {
  Time now = clock_->Now();
  std::string mail = NormalizeEmail(email);
  std::string pair_key = PairKey(address, mail);
  std::string address_key(address);
  std::lock_guard lock(mu_);
  SweepLocked(now);
  Entry& pair = EntryLocked(pairs_, pair_key, now);
  Entry& from = EntryLocked(addresses_, address_key, now);
  for (const Entry* e : {&pair, &from}) {
    if (now.Before(e->locked_until)) return {false, e->locked_until.Sub(now), true};
  }
  // The attempts before this one may all still fail: one more would let a
  // burst of parallel guesses past the lock.
  if (pair.failures + pair.in_progress + 1 > kLockingFailure ||
      from.failures + from.in_progress + 1 > kAddressLockingFailure) {
    return {false, Duration(), true};
  }
  Entry& account = EntryLocked(emails_, mail, now);
  pair.in_progress++;
  from.in_progress++;
  int attempt = account.failures + account.in_progress + 1;
  account.in_progress++;
  if (attempt < kFirstDelayedAttempt) return {};
  return {true, attempt == kFirstDelayedAttempt ? Duration::Seconds(1) : kMaxDelay, false};
}

void LoginThrottle::SettleLocked(Map& map, const std::string& key, LoginOutcome outcome, int locking, bool clears,
                                 Time now) {
  auto it = map.find(key);
  if (it == map.end()) return;
  Entry& e = it->second;
  if (e.in_progress > 0) e.in_progress--;
  switch (outcome) {
    case LoginOutcome::kSucceeded:
      if (clears) e.failures = 0;
      break;
    case LoginOutcome::kFailed:
      e.failures++;
      e.last_failure = now;
      if (locking > 0 && e.failures >= locking) {
        e.locked_until = now.Add(kLockout);
        e.failures = 0;
      }
      break;
    case LoginOutcome::kAbandoned:
      break;
  }
}

void LoginThrottle::Settle(std::string_view email, std::string_view address, LoginOutcome outcome) {
  Time now = clock_->Now();
  std::string mail = NormalizeEmail(email);
  std::string pair_key = PairKey(address, mail);
  std::lock_guard lock(mu_);
  SettleLocked(pairs_, pair_key, outcome, kLockingFailure, true, now);
  // A right password on one's own account says nothing of the others an
  // address tried.
  SettleLocked(addresses_, std::string(address), outcome, kAddressLockingFailure, false, now);
  SettleLocked(emails_, mail, outcome, 0, true, now);
}

size_t LoginThrottle::entries() {
  std::lock_guard lock(mu_);
  return pairs_.size() + addresses_.size() + emails_.size();
}

}  // namespace velnor::auth
