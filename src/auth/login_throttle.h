// The login attempt throttle: attempts are counted per client address, and
// the attempt that reaches the limit locks the e-mail it tried.
//
// Within 15 minutes of a client's last counted attempt, its third and fourth
// attempts wait 1 and 2 seconds and its fifth locks the e-mail for 15
// minutes; attempts on a locked e-mail are refused and not counted. Only a
// successful login clears a client's count. E-mails are keyed in their
// normalised form (trimmed, lower case), as the user store matches them.
// Entries that can no longer change an answer are swept, so clients that
// never log in cannot grow the maps without bound. Thread-safe.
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
  Duration delay;       // wait this long before checking the password
  bool locked = false;  // refused; delay is the time left on the lock
};

class LoginThrottle {
 public:
  static constexpr int kMaxAttempts = 5;
  static constexpr Duration kLockout = Duration::Minutes(15);
  // How often the maps are swept at most.
  static constexpr Duration kSweepInterval = Duration::Minutes(1);

  explicit LoginThrottle(const Clock* clock = &SystemClock()) : clock_(clock) {}

  // Counts one attempt of client_key on email and decides it.
  LoginDecision Check(std::string_view client_key, std::string_view email);
  // Clears the count of client_key; locks stay.
  void RecordSuccess(std::string_view client_key);

  // Entries held (tests).
  size_t client_entries();
  size_t lock_entries();

  // The process-wide throttle.
  static LoginThrottle& Default();

 private:
  struct Attempts {
    int count = 0;
    Time last_attempt;
  };
  void SweepLocked(Time now);

  const Clock* clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Attempts> attempts_;
  std::unordered_map<std::string, Time> locks_;  // normalised e-mail -> lock end
  Time last_sweep_;
};

// Trimmed and lower-cased, as the user store compares e-mails.
std::string NormalizeEmail(std::string_view email);

}  // namespace velnor::auth
