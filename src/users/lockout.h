// Failure counting that slows down and then stops the guessing of a
// secret, per key.
//
// Each failure of a key adds one. From delay_after failures on, the caller
// is told to wait delay_base, doubled per further failure up to
// delay_cap; at max_attempts the key is locked for lockout_duration.
// Failures do not age: a count below the lock lasts until a success. A lock
// that has run out is forgotten at the next IsLocked or Reserve, so the key
// starts from zero. Thread-safe; nothing blocks or sleeps (waiting is the
// caller's).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/time.h"

namespace velnor::users {

struct LockoutConfig {
  int delay_after = 0;  // zero or less: 3
  int max_attempts = 0;  // 10
  Duration delay_base;   // 1 s
  Duration delay_cap;    // 30 s
  Duration lockout_duration;  // 15 min
};

class LockoutTracker {
 public:
  explicit LockoutTracker(LockoutConfig config = {}, const Clock* clock = &SystemClock());

  struct LockState {
    bool locked = false;
    Duration remaining;
  };
  // Whether key is locked now, and for how much longer.
  LockState IsLocked(std::string_view key);
  // Counts one failure; the delay to impose before answering (zero for
  // none). The failure that reaches max_attempts locks the key and asks
  // for no delay.
  Duration RecordFailure(std::string_view key);
  // Counts an attempt as a failure before it is checked, so that parallel
  // guesses spend the budget as serial ones do: a locked key is refused
  // (and not counted); otherwise the attempt counts as RecordFailure does,
  // and delay is what to wait before answering should it fail. A success
  // then clears the key with RecordSuccess.
  struct Reservation {
    bool locked = false;
    Duration remaining;  // locked: the time left
    Duration delay;      // not locked: the wait before a refusal
  };
  Reservation Reserve(std::string_view key);
  // Forgets key's failures.
  void RecordSuccess(std::string_view key);
  // Forgets every key.
  void Reset();

 private:
  struct State {
    int count = 0;
    Time locked_until;
    Time last_attempt;
  };
  Duration CountLocked(State& s, Time now);
  const LockoutConfig config_;
  const Clock* clock_;
  std::mutex mu_;
  std::unordered_map<std::string, State> attempts_;
};

// The "Retry-After" value for a remaining wait: whole seconds rounded up,
// at least 1.
std::string retryAfterFromDuration(Duration d);

}  // namespace velnor::users
