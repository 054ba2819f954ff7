/*
 * Decides whether a node may spend n tokens now, refilling its bucket from the time since its last
 * call.
 */
#include "threat/limiter.h"

#include <algorithm>

namespace velnor::threat {

bool ObserveRateLimiter::AllowN(std::string_view node_id, int64_t n) {
  if (n <= 0) return true;
  const Time now = clock_->Now();
  MutexLock lock(mu_);
  auto it = visitors_.find(std::string(node_id));
  if (it == visitors_.end()) {
    if (visitors_.size() >= kPruneAt) {
      for (auto v = visitors_.begin(); v != visitors_.end() && visitors_.size() >= kPruneTo;) v = visitors_.erase(v);
    }
    it = visitors_.emplace(std::string(node_id), Visitor{kBurst, now}).first;
  }
  Visitor& v = it->second;
  double elapsed = std::max(0.0, now.Sub(v.last_refill).SecondsF());
  // With 10 tokens left, half a second adds 25 and gives 35: a request for 40 is refused, but the
  // refill is kept.
  v.tokens = std::min(kBurst, v.tokens + elapsed * kRate);
  v.last_refill = now;
  if (v.tokens < static_cast<double>(n)) return false;
  v.tokens -= static_cast<double>(n);
  return true;
}

}  // namespace velnor::threat
