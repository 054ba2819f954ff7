// The per-node token bucket in front of the observation API: 50 tokens a
// second, at most 200 held. A node's first request finds a full bucket.
// The table of nodes is pruned, in its own order, to below 2048 entries
// when a new node finds it at 4096 or more.
//
// Thread safety: one mutex; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "base/time.h"

namespace velnor::threat {

class ObserveRateLimiter {
 public:
  static constexpr double kRate = 50;
  static constexpr double kBurst = 200;
  static constexpr size_t kPruneAt = 4096;
  static constexpr size_t kPruneTo = 2048;

  explicit ObserveRateLimiter(const Clock* clock = &SystemClock()) : clock_(clock) {}

  // Takes n tokens of node's bucket when it holds that many; otherwise takes
  // none and refuses. n of 0 or less is always allowed.
  bool AllowN(std::string_view node_id, int64_t n) EXCLUDES(mu_);
  bool Allow(std::string_view node_id) { return AllowN(node_id, 1); }

 private:
  struct Visitor {
    double tokens = 0;
    Time last_refill;
  };
  const Clock* clock_;
  Mutex mu_;
  std::unordered_map<std::string, Visitor> visitors_ GUARDED_BY(mu_);
};

}  // namespace velnor::threat
