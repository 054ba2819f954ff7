// The login attempt throttle. Failures are counted per client address and
// e-mail, per client address, and per e-mail:
//
// - An address's failures on one e-mail lock that e-mail for that address:
//   its fourth failure within 15 minutes of the one before refuses the
//   address's further attempts on it for 15 minutes, the right password
//   included. Other addresses are not locked out, so nobody can lock an
//   owner out of an account by failing on it (the owner on another
//   address logs in).
// - An address's failures on any e-mails lock the address: its twentieth
//   failure within 15 minutes refuses all its attempts for 15 minutes, so
//   one address cannot try a few passwords on every account.
// - An e-mail's failures from all addresses only slow it: from its third
//   attempt within 15 minutes, every attempt waits 1 second, from its
//   fourth 2 seconds. The owner then waits, never more.
//
// Attempts on a locked key are refused and not counted; a success clears
// the failures of its address and e-mail and of the e-mail, not those of
// the address. An attempt holds its place in every count from Begin until
// Settle, so parallel guesses are admitted no faster than serial ones.
// E-mails are keyed in their normalised form (trimmed, lower case), as the
// user store matches them. Entries that can no longer change an answer are
// swept, so e-mails and addresses that never log in cannot grow the maps
// without bound. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/time.h"

namespace velnor::auth {

struct LoginDecision {
  bool allowed = true;
  Duration delay;       // allowed: wait this long before checking the password
  bool locked = false;  // refused; delay is the time left on the lock (zero
                        // while the refusal lasts only as long as attempts
                        // in progress)
};

enum class LoginOutcome {
  kSucceeded,  // the password was right: the failures are cleared
  kFailed,     // unknown user or wrong password: one failure
  kAbandoned,  // the attempt was not decided (the server was busy)
};

class LoginThrottle {
 public:
  // The failures that lock an address and e-mail, and an address; the
  // length of a lock and of the quiet time after which failures start
  // again.
  static constexpr int kLockingFailure = 4;
  static constexpr int kAddressLockingFailure = 20;
  static constexpr Duration kLockout = Duration::Minutes(15);
  // The e-mail's delays: from this attempt on, doubling once.
  static constexpr int kFirstDelayedAttempt = 3;
  static constexpr Duration kMaxDelay = Duration::Seconds(2);
  // How often the maps are swept at most.
  static constexpr Duration kSweepInterval = Duration::Minutes(1);

  explicit LoginThrottle(const Clock* clock = &SystemClock()) : clock_(clock) {}

  // Decides an attempt on email from the client address; an allowed one
  // holds its place in the counts until Settle, which the caller must call
  // exactly once for it, with the same email and address.
  LoginDecision Begin(std::string_view email, std::string_view address);
  // The outcome of an attempt that Begin allowed.
  void Settle(std::string_view email, std::string_view address, LoginOutcome outcome);

  // Keys held, of all three counts (tests).
  size_t entries();

  // The process-wide throttle.
  static LoginThrottle& Default();

 private:
  struct Entry {
    int failures = 0;
    int in_progress = 0;
    Time last_failure;
    Time locked_until;
  };
  using Map = std::unordered_map<std::string, Entry>;
  void SweepLocked(Time now);
  bool IdleLocked(const Entry& e, Time now) const;
  // The entry of key in map, fresh when it no longer counted.
  Entry& EntryLocked(Map& map, const std::string& key, Time now);
  void SettleLocked(Map& map, const std::string& key, LoginOutcome outcome, int locking, bool clears, Time now);

  const Clock* clock_;
  std::mutex mu_;
  Map pairs_;      // by address, NUL, normalised e-mail
  Map addresses_;  // by client address
  Map emails_;     // by normalised e-mail
  Time last_sweep_;
};

// Trimmed and lower-cased, as the user store compares e-mails.
std::string NormalizeEmail(std::string_view email);

}  // namespace velnor::auth
