// The token-bucket table behind the administrative rate limit: one bucket
// per client key, refilled at a fixed rate up to a burst.
//
// Every request, admitted or refused, counts as the client's activity. A
// bucket untouched for as long as a full refill takes holds a full bucket
// again, so dropping it changes no answer; such buckets are dropped a few
// at a time on every call, oldest first, which keeps each call constant
// time. The table never holds more than max_visitors buckets: past that the
// least recently active one goes, so a client only gets a fresh bucket
// early when more than max_visitors other clients were active after it.
//
// Thread-safe; one mutex held for the short constant-time work of Allow.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace velnor::api {

class IPRateLimiter {
 public:
  // rate: tokens per second (> 0); burst: bucket size (>= 1). clock must
  // outlive the limiter.
  IPRateLimiter(double rate, int burst, const Clock* clock, size_t max_visitors = kDefaultMaxVisitors);
  IPRateLimiter(const IPRateLimiter&) = delete;
  IPRateLimiter& operator=(const IPRateLimiter&) = delete;

  // Takes one token from key's bucket; false when it holds less than one.
  bool Allow(std::string_view key);

  // The number of buckets held.
  size_t Size() const;

  static constexpr size_t kDefaultMaxVisitors = 10000;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Visitor;
  using Map = std::unordered_map<std::string, Visitor, Hash, std::equal_to<>>;
  struct Visitor {
    double tokens = 0;
    Time last;  // the last request, admitted or not
    // The activity list, most recent first.
    Map::value_type* newer = nullptr;
    Map::value_type* older = nullptr;
  };

  void Unlink(Map::value_type* v) REQUIRES(mu_);
  void PushFront(Map::value_type* v) REQUIRES(mu_);
  void EvictOldest() REQUIRES(mu_);

  const double rate_;
  const double burst_;
  const Duration full_refill_;
  const size_t max_visitors_;
  const Clock* clock_;
  mutable Mutex mu_;
  Map visitors_ GUARDED_BY(mu_);
  Map::value_type* newest_ GUARDED_BY(mu_) = nullptr;
  Map::value_type* oldest_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace velnor::api
