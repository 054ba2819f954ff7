#include "api/rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace velnor::api {

namespace {

// Buckets dropped per call at most: more than the one a call can add, so
// the table never lags behind its idle clients.
constexpr int kEvictPerCall = 2;

}  // namespace

IPRateLimiter::IPRateLimiter(double rate, int burst, const Clock* clock, size_t max_visitors)
    : rate_(rate),
      burst_(burst),
      full_refill_(Duration::Nanoseconds(static_cast<int64_t>(std::ceil(burst / rate * 1e9)))),
      max_visitors_(std::max<size_t>(max_visitors, 1)),
      clock_(clock) {}

void IPRateLimiter::Unlink(Map::value_type* v) {
  Visitor& x = v->second;
  (x.newer ? x.newer->second.older : newest_) = x.older;
  (x.older ? x.older->second.newer : oldest_) = x.newer;
  x.newer = x.older = nullptr;
}

void IPRateLimiter::PushFront(Map::value_type* v) {
  v->second.older = newest_;
  v->second.newer = nullptr;
  if (newest_ != nullptr) newest_->second.newer = v;
  newest_ = v;
  if (oldest_ == nullptr) oldest_ = v;
}

void IPRateLimiter::EvictOldest() {
  Map::value_type* v = oldest_;
  Unlink(v);
  visitors_.erase(v->first);
}

bool IPRateLimiter::Allow(std::string_view key) {
  Time now = clock_->Now();
  MutexLock lock(mu_);
  for (int i = 0; i < kEvictPerCall && oldest_ != nullptr && now.Sub(oldest_->second.last) >= full_refill_; ++i) {
    EvictOldest();
  }
  auto it = visitors_.find(key);
  if (it == visitors_.end()) {
    if (visitors_.size() >= max_visitors_) EvictOldest();
    it = visitors_.emplace(std::string(key), Visitor{burst_, now}).first;
  } else {
    Visitor& v = it->second;
    Duration elapsed = now.Sub(v.last);
    if (elapsed > Duration()) v.tokens = std::min(burst_, v.tokens + elapsed.SecondsF() * rate_);
    Unlink(&*it);
  }
  Visitor& v = it->second;
  // A refused request is activity too: a client that keeps sending keeps
  // its empty bucket.
  v.last = now;
  PushFront(&*it);
  if (v.tokens < 1) return false;
  v.tokens -= 1;
  return true;
}

size_t IPRateLimiter::Size() const {
  MutexLock lock(mu_);
  return visitors_.size();
}

}  // namespace velnor::api
