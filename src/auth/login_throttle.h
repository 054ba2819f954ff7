// The login attempt throttle. Attempts are counted per e-mail, so delays
// and locks fall on the account that is being guessed, never on other
// users behind the same client address (a proxy, a NAT, a shared console
// host), and correct passwords never add to a count.
//
// Within 15 minutes of an e-mail's last failure, its third and fourth
// attempts wait 1 and 2 seconds, and its fourth failure locks it for 15
// minutes: the fifth attempt is refused, the right password included.
// Attempts on a locked e-mail are refused and not counted; a success clears
// the e-mail's failures.
//
// An attempt holds its place in the count from Begin until Settle, so
// parallel guesses are admitted no faster than serial ones: while four
// attempts of an e-mail are failed or still being checked, a further one is
// refused. E-mails are keyed in their normalised form (trimmed, lower case),
// as the user store matches them. Entries that can no longer change an
// answer are swept, so e-mails that never log in cannot grow the map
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
                        // while the refusal lasts only as long as the
                        // e-mail's own attempts in progress)
};

enum class LoginOutcome {
  kSucceeded,  // the password was right: the failures are cleared
  kFailed,     // unknown user or wrong password: one failure
  kAbandoned,  // the attempt was not decided (the server was busy)
};

class LoginThrottle {
 public:
  // The failure that locks, and the length of a lock and of the quiet time
  // after which an e-mail's failures start again.
  static constexpr int kLockingFailure = 4;
  static constexpr Duration kLockout = Duration::Minutes(15);
  // How often the map is swept at most.
  static constexpr Duration kSweepInterval = Duration::Minutes(1);

  explicit LoginThrottle(const Clock* clock = &SystemClock()) : clock_(clock) {}

  // Decides an attempt on email; an allowed one holds its place in the
  // count until Settle, which the caller must call exactly once for it.
  LoginDecision Begin(std::string_view email);
  // The outcome of an attempt that Begin allowed.
  void Settle(std::string_view email, LoginOutcome outcome);

  // E-mails held (tests).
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
  void SweepLocked(Time now);
  bool IdleLocked(const Entry& e, Time now) const;

  const Clock* clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // by normalised e-mail
  Time last_sweep_;
};

// Trimmed and lower-cased, as the user store compares e-mails.
std::string NormalizeEmail(std::string_view email);

}  // namespace velnor::auth
