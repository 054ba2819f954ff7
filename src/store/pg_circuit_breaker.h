// The PostgreSQL circuit breaker: it opens after `kThreshold` recorded
// failures and stays open for `kResetAfter` after the last one; the first
// query after that sets the count back to 0 and reports it closed. Below the
// threshold the count never ages. Lock-free (atomics); safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/error.h"
#include "base/time.h"

namespace velnor::store {

class PgCircuitBreaker {
 public:
  static constexpr int64_t kThreshold = 5;
  static constexpr Duration kResetAfter = Duration::Seconds(30);

  // clock is not owned and must outlive the breaker.
  explicit PgCircuitBreaker(const Clock* clock = &SystemClock()) : clock_(clock) {}

  // True while open (see above); clears an expired count.
  bool IsOpen();
  // Adds one failure and stamps its time.
  void RecordFailure();
  // Forgets the failures (the time of the last one stays).
  void Reset() { failures_.store(0); }
  int64_t failures() const { return failures_.load(); }

 private:
  const Clock* clock_;
  std::atomic<int64_t> failures_{0};
  std::atomic<int64_t> last_fail_{0};  // Unix nanoseconds
};

// "postgresql circuit breaker is open" while breaker is open; success also
// without a breaker.
Status CheckPGCircuit(PgCircuitBreaker* breaker);

}  // namespace velnor::store
