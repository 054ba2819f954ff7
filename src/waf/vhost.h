// Per-virtual-host controls: a host's own admission rules (methods,
// content types, country and address lists), a per-client token bucket, an
// anomaly throttle for a host whose recent traffic is mostly refused or
// failing, and rule ids let through on that host. The middleware applies
// them only when it is given a store of configurations (the coordinator
// gives none). Everything here is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "core/http.h"
#include "waf/rule.h"

namespace velnor::waf {

struct VHostConfig {
  std::string host;  // the label of logs, metrics and audit events
  std::vector<std::string> allowed_methods;        // empty: every method
  std::vector<std::string> allowed_content_types;  // "type/sub" or a "type/" prefix; empty: every type
  std::vector<std::string> suppressed_rules;       // rule ids let through (exact)
  int64_t rate_limit_per_second = 0;               // 0 or less: no limit
  int64_t rate_limit_burst = 0;                    // 0 or less: the rate
  bool anomaly_enabled = false;
  std::vector<std::string> country_allowlist;  // empty: every country not denied
  std::vector<std::string> country_denylist;
  std::vector<std::string> ip_allowlist;  // CIDR prefixes; empty: every address
};

// The configurations, by the Host header as received (port included).
class VHostStore {
 public:
  virtual ~VHostStore() = default;
  // The host's configuration, or null. Called on request threads.
  virtual std::shared_ptr<const VHostConfig> Lookup(std::string_view host) const = 0;
};

// The country of an address for the country lists.
class IPCountryResolver {
 public:
  virtual ~IPCountryResolver() = default;
  // A country code, "" when there is none.
  virtual std::string Resolve(std::string_view client_ip) const = 0;
};

// The checks; a null configuration allows.
bool CountryAllowed(const VHostConfig* cfg, std::string_view client_ip, const IPCountryResolver* resolver);
bool IPAllowed(const VHostConfig* cfg, std::string_view client_ip);
bool MethodAllowed(const VHostConfig* cfg, std::string_view method);
bool ContentTypeAllowed(const VHostConfig* cfg, const core::http::Request& r);
bool RuleSuppressed(const VHostConfig* cfg, std::string_view rule_id);

// The rule an address-list refusal is named by.
const Rule& MgmtVHostAllowlistRule();

// Samples the last 1000 outcomes of each host with anomaly sampling on and
// throttles a host (at most once per 30 s) whose blocked plus errored
// share reaches 0.7 over at least 20 samples.
class VHostAnomalyDetector {
 public:
  static constexpr size_t kRingSize = 1000;
  VHostAnomalyDetector(std::shared_ptr<const VHostStore> store, const Clock* clock = &SystemClock());

  void Record(std::string_view host, std::string_view client_ip, bool blocked, bool errored);
  struct Verdict {
    bool throttle = false;
    Duration retry_after;
    double score = 0;  // 0 to 2: a sample both blocked and errored counts twice
  };
  Verdict Check(std::string_view host);
  // The samples held for host (0 when it has no state).
  int64_t Count(std::string_view host) const;

 private:
  struct HostState {
    Mutex mu;
    struct Sample {
      bool errored = false;
      bool blocked = false;
    };
    std::array<Sample, kRingSize> samples GUARDED_BY(mu){};
    int64_t next GUARDED_BY(mu) = 0;
    int64_t count GUARDED_BY(mu) = 0;
    Time last_throttle GUARDED_BY(mu);
    bool throttled GUARDED_BY(mu) = false;
  };
  bool Enabled(std::string_view host) const;
  HostState& GetOrCreate(std::string_view host);

  std::shared_ptr<const VHostStore> store_;
  const Clock* clock_;
  mutable SharedMutex mu_;
  std::unordered_map<std::string, std::unique_ptr<HostState>> state_ GUARDED_BY(mu_);
};

// One token bucket per host and client.
class PerVHostRateLimiter {
 public:
  // max_buckets of 0 or less refuses every new key.
  PerVHostRateLimiter(std::shared_ptr<const VHostStore> store, int64_t max_buckets, Duration max_idle,
                      const Clock* clock = &SystemClock());

  struct Decision {
    bool allowed = true;
    Duration retry_after;
    bool limited = false;
    bool capacity = false;  // refused because the bucket table is full
  };
  Decision Allow(std::string_view host, std::string_view client_ip);
  // Removes buckets unused for longer than max_idle; returns how many. Its
  // caller decides when (the limiter runs no task of its own).
  size_t EvictIdle();
  size_t Buckets() const;

  // "per-vhost rate limiter: bucket map at capacity"
  static const char* CapacityErrorText();

 private:
  struct Bucket {
    Mutex mu;
    int64_t rate GUARDED_BY(mu) = 0;
    int64_t burst GUARDED_BY(mu) = 0;
    double tokens GUARDED_BY(mu) = 0;
    Time last_refill GUARDED_BY(mu);
    Time last_access GUARDED_BY(mu);
    // Allowed, or the wait before the next token.
    bool Take(Time now, Duration* wait);
  };
  // Null when the table is full.
  std::shared_ptr<Bucket> GetOrCreateBucket(const std::string& key, int64_t rate, int64_t burst);

  std::shared_ptr<const VHostStore> store_;
  int64_t max_buckets_;
  Duration max_idle_;
  const Clock* clock_;
  mutable SharedMutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Bucket>> buckets_ GUARDED_BY(mu_);
};

}  // namespace velnor::waf
