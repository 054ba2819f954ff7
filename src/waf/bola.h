// The cross-tenant object check: remembers which tenant first reached each
// object a URL path names and reports a request in which another tenant
// reaches it while the first claim is fresh. It only alerts (its rule's
// action is "log"); the tenant is read from a bearer token whose signature
// is not examined, so it attributes ids for the alert and grants nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "base/time.h"
#include "waf/seams.h"

namespace velnor::waf {

// Object id -> owning tenant, least recently used evicted beyond max_size,
// an entry living ttl after its last access. Safe from any thread (one
// mutex around each check).
class BOLACache {
 public:
  // max_size and ttl of 0 or less take the defaults (10000, 1 hour). clock
  // must outlive the cache.
  BOLACache(int64_t max_size, Duration ttl, const Clock* clock = &SystemClock());

  struct Outcome {
    bool cross_tenant = false;
    std::string owner;  // empty for a new object
  };
  // Records the access of tenant to object_id.
  Outcome CheckAndRecord(std::string_view object_id, std::string_view tenant);

  size_t Size() const;
  // Statistics; nothing reads them but tests.
  uint64_t hits() const { return hits_.load(); }
  uint64_t misses() const { return misses_.load(); }
  uint64_t cross_tenant() const { return cross_tenant_.load(); }
  uint64_t evictions() const { return evictions_.load(); }
  uint64_t expirations() const { return expirations_.load(); }

 private:
  struct Entry {
    std::string object_id;
    std::string tenant;
    Time expires_at;
  };
  int64_t max_size_;
  Duration ttl_;
  const Clock* clock_;
  mutable Mutex mu_;
  std::list<Entry> order_ GUARDED_BY(mu_);  // most recently accessed first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> items_ GUARDED_BY(mu_);
  std::atomic<uint64_t> hits_{0}, misses_{0}, cross_tenant_{0}, evictions_{0}, expirations_{0};
};

// The cross-tenant check of the engine over a cache.
class BOLACheck : public CrossTenantCheck {
 public:
  explicit BOLACheck(std::shared_ptr<BOLACache> cache) : cache_(std::move(cache)) {}
  std::optional<MatchResult> Check(const core::http::Request& r, const RequestContext& ctx) const override;
  BOLACache& cache() const { return *cache_; }

 private:
  std::shared_ptr<BOLACache> cache_;
};

// The check as the environment configures it ("VELNOR_WAF_BOLA_ENABLED",
// "VELNOR_WAF_BOLA_MAX_SIZE", "VELNOR_WAF_BOLA_TTL_SECONDS"); null when
// switched off.
std::shared_ptr<BOLACheck> BOLACheckFromEnv();
// The readings of the three variables, for one value each (null: unset).
bool BOLAEnabledFromEnv(const char* value);
int64_t BOLAMaxSizeFromEnv(const char* value);
Duration BOLATTLFromEnv(const char* value);

// The tenant claim of a "Bearer" token's payload (base64url, else standard
// base64), the first non-empty string among the known claim names; "".
std::string ExtractTenantFromJWT(std::string_view authorization);
// The id after the first collection word the path names ("/items/abc");
// "".
std::string ExtractObjectIDFromURL(std::string_view path);

// The rule a cross-tenant access is reported under.
const Rule& BOLASyntheticRule();

}  // namespace velnor::waf
