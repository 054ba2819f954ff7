/*
 * Decides whether a request meets the rules of its virtual host. The list checks are plain
 * functions over a configuration and one request value, and an empty list places no limit. The
 * anomaly detector and the rate limiter look the host's configuration up on each call, so a
 * changed one applies from the next call. Both keep a map under a shared mutex and each entry's
 * numbers under the entry's own mutex; where the two are held together, the map's is taken first.
 */
#include "waf/vhost.h"

#include <cmath>

#include "base/hostport.h"
#include "base/strings.h"
#include "waf/reputation.h"

namespace velnor::waf {

bool CountryAllowed(const VHostConfig* cfg, std::string_view client_ip, const IPCountryResolver* resolver) {
  if (cfg == nullptr || resolver == nullptr) return true;
  if (cfg->country_allowlist.empty() && cfg->country_denylist.empty()) return true;
  // Both sides are upper-cased, so a list entry "de" matches a resolved "DE". The deny list is
  // read first, so a country on both lists is refused.
  std::string country = AsciiUpper(resolver->Resolve(client_ip));
  for (const std::string& c : cfg->country_denylist) {
    if (AsciiUpper(c) == country) return false;
  }
  if (cfg->country_allowlist.empty()) return true;
  // An unknown country gets past a deny list but cannot satisfy an allow list.
  if (country.empty()) return false;
  for (const std::string& c : cfg->country_allowlist) {
    if (AsciiUpper(c) == country) return true;
  }
  return false;
}

bool IPAllowed(const VHostConfig* cfg, std::string_view client_ip) {
  if (cfg == nullptr || cfg->ip_allowlist.empty()) return true;
  std::optional<IPAddr> ip = ParseIP(client_ip);
  // Once a list is set, an address that does not parse is refused; with an empty list it is not
  // even parsed.
  if (!ip) return false;
  for (const std::string& entry : cfg->ip_allowlist) {
    std::string_view e = TrimSpace(entry);
    if (e.empty()) continue;
    // A bare address is no prefix: it admits nobody.
    std::optional<IPPrefix> p = ParseIPPrefix(e);
    if (p && p->Contains(*ip)) return true;
  }
  return false;
}

bool MethodAllowed(const VHostConfig* cfg, std::string_view method) {
  if (cfg == nullptr || cfg->allowed_methods.empty()) return true;
  std::string m = AsciiUpper(TrimSpace(method));
  for (const std::string& a : cfg->allowed_methods) {
    if (AsciiUpper(TrimSpace(a)) == m) return true;
  }
  return false;
}

bool ContentTypeAllowed(const VHostConfig* cfg, const core::http::Request& r) {
  // Just a length of exactly 0 skips the check. A negative length, as for a chunked body, goes on
  // to the list.
  if (cfg == nullptr || cfg->allowed_content_types.empty() || r.content_length == 0) return true;
  std::string ct = r.header.Get("Content-Type");
  if (ct.empty()) return true;
  // Parameters are cut off: "application/json; charset=utf-8" becomes "application/json". Without
  // a semicolon, find gives npos and substr keeps the whole value.
  std::string media = AsciiLower(TrimSpace(std::string_view(ct).substr(0, ct.find(';'))));
  if (media.empty()) return true;
  for (const std::string& entry : cfg->allowed_content_types) {
    std::string e = AsciiLower(TrimSpace(entry));
    if (e.empty()) continue;
    // The trailing slash makes an entry a prefix: "text/" admits "text/csv", while "text" would
    // match just the literal "text".
    if (e == media || (e.ends_with('/') && media.starts_with(e))) return true;
  }
  return false;
}

bool RuleSuppressed(const VHostConfig* cfg, std::string_view rule_id) {
  if (cfg == nullptr || cfg->suppressed_rules.empty() || rule_id.empty()) return false;
  for (const std::string& id : cfg->suppressed_rules) {
    if (id == rule_id) return true;
  }
  return false;
}

const Rule& MgmtVHostAllowlistRule() {
  // Built once, on the first call, and never deleted, so the returned reference stays valid even
  // during static destruction.
  static const Rule* rule = [] {
    auto* r = new Rule();
    r->id = "velnor.auth.mgmt_vhost_allowlist";
    r->name = "MgmtVHostAllowlist";
    r->category = "auth";
    r->severity = 7;
    r->action = "block";
    r->fields = {"headers"};
    return r;
  }();
  return *rule;
}

// ------------------------------------------------------------------ anomaly

VHostAnomalyDetector::VHostAnomalyDetector(std::shared_ptr<const VHostStore> store, const Clock* clock)
    : store_(std::move(store)), clock_(clock) {}

bool VHostAnomalyDetector::Enabled(std::string_view host) const {
  if (store_ == nullptr) return false;
  std::shared_ptr<const VHostConfig> cfg = store_->Lookup(host);
  return cfg != nullptr && cfg->anomaly_enabled;
}

// The reference outlives the map lock because the states sit behind unique_ptr, which a rehash
// does not move, and this class never erases one. The lookup under the writer lock is repeated
// since another thread may have added the host between the two locks.
VHostAnomalyDetector::HostState& VHostAnomalyDetector::GetOrCreate(std::string_view host) {
  {
    ReaderMutexLock lock(mu_);
    if (auto it = state_.find(std::string(host)); it != state_.end()) return *it->second;
  }
  WriterMutexLock lock(mu_);
  auto& slot = state_[std::string(host)];
  if (slot == nullptr) slot = std::make_unique<HostState>();
  return *slot;
}

void VHostAnomalyDetector::Record(std::string_view host, std::string_view, bool blocked, bool errored) {
  if (!Enabled(host)) return;
  HostState& s = GetOrCreate(host);
  MutexLock lock(s.mu);
  // Overwrites the oldest sample once the ring is full: next goes from 999 back to 0 while count
  // stays at 1000.
  s.samples[static_cast<size_t>(s.next)] = {errored, blocked};
  s.next = (s.next + 1) % static_cast<int64_t>(kRingSize);
  if (s.count < static_cast<int64_t>(kRingSize)) ++s.count;
}

VHostAnomalyDetector::Verdict VHostAnomalyDetector::Check(std::string_view host) {
  if (!Enabled(host)) return {};
  HostState& s = GetOrCreate(host);
  MutexLock lock(s.mu);
  if (s.count < 20) return {};
  int64_t bad = 0;
  // Until the ring is full the samples fill slots 0 to count - 1, so this reads no unwritten slot.
  // Their order does not matter to the sum.
  for (int64_t i = 0; i < s.count; ++i) {
    const HostState::Sample& x = s.samples[static_cast<size_t>(i)];
    bad += (x.blocked ? 1 : 0) + (x.errored ? 1 : 0);
  }
  double score = static_cast<double>(bad) / static_cast<double>(s.count);
  // Exactly 14 of 20 is 0.7 and throttles; compare without the rounding of
  // the division.
  if (bad * 10 < s.count * 7) return {false, Duration(), score};
  Time now = clock_->Now();
  // The flag tells a host never throttled from one whose last_throttle is merely the default.
  // Checks within the 30 s do not move last_throttle, so they cannot prolong the pause.
  if (s.throttled && now.Sub(s.last_throttle) < Duration::Seconds(30)) return {false, Duration(), score};
  s.throttled = true;
  s.last_throttle = now;
  return {true, Duration::Seconds(30), score};
}

int64_t VHostAnomalyDetector::Count(std::string_view host) const {
  HostState* s = nullptr;
  {
    ReaderMutexLock lock(mu_);
    auto it = state_.find(std::string(host));
    if (it == state_.end()) return 0;
    s = it->second.get();
  }
  MutexLock lock(s->mu);
  return s->count;
}

// ------------------------------------------------------------- rate limiter

PerVHostRateLimiter::PerVHostRateLimiter(std::shared_ptr<const VHostStore> store, int64_t max_buckets,
                                         Duration max_idle, const Clock* clock)
    : store_(std::move(store)), max_buckets_(max_buckets), max_idle_(max_idle), clock_(clock) {}

const char* PerVHostRateLimiter::CapacityErrorText() { return "per-vhost rate limiter: bucket map at capacity"; }

bool PerVHostRateLimiter::Bucket::Take(Time now, Duration* wait) {
  MutexLock lock(mu);
  double elapsed = now.Sub(last_refill).SecondsF();
  if (elapsed > 0 && rate > 0) {
    // Fractions of a token are kept: at rate 2, half a second adds exactly 1. A clock that has not
    // moved forward adds nothing and leaves last_refill alone.
    tokens = std::min(tokens + static_cast<double>(rate) * elapsed, static_cast<double>(burst));
    last_refill = now;
  }
  last_access = now;
  if (tokens >= 1) {
    tokens -= 1;
    *wait = Duration();
    return true;
  }
  if (rate <= 0) {
    *wait = Duration::Hours(1);
    return false;
  }
  // With 0 tokens at rate 2 the next one is 0.5 s away, which the floor below raises to 1 s.
  auto ns = static_cast<int64_t>((1 - tokens) / static_cast<double>(rate) * 1e9);
  *wait = std::max(Duration::Nanoseconds(ns), Duration::Seconds(1));
  return false;
}

std::shared_ptr<PerVHostRateLimiter::Bucket> PerVHostRateLimiter::GetOrCreateBucket(const std::string& key,
                                                                                    int64_t rate, int64_t burst) {
  Time now = clock_->Now();
  std::shared_ptr<Bucket> b;
  {
    ReaderMutexLock lock(mu_);
    if (auto it = buckets_.find(key); it != buckets_.end()) b = it->second;
  }
  if (b != nullptr) {
    MutexLock lock(b->mu);
    // A known bucket takes the new rate but keeps its tokens, so a configuration change hands out
    // no free refill.
    b->rate = rate;
    if (burst > 0) {
      b->burst = burst;
    } else if (b->burst <= 0) {
      b->burst = rate;
    }
    b->last_access = now;
    return b;
  }
  WriterMutexLock lock(mu_);
  // Looked up again before the size check: a key added meanwhile by another thread must be found,
  // not refused because the table is full.
  if (auto it = buckets_.find(key); it != buckets_.end()) return it->second;
  if (static_cast<int64_t>(buckets_.size()) >= max_buckets_) return nullptr;
  b = std::make_shared<Bucket>();
  {
    MutexLock bl(b->mu);
    b->rate = rate;
    b->burst = burst > 0 ? burst : rate;
    // A new bucket starts full, so a new client can spend its whole burst at once.
    b->tokens = static_cast<double>(b->burst);
    b->last_refill = now;
    b->last_access = now;
  }
  buckets_.emplace(key, b);
  return b;
}

PerVHostRateLimiter::Decision PerVHostRateLimiter::Allow(std::string_view host, std::string_view client_ip) {
  if (store_ == nullptr) return {};
  std::shared_ptr<const VHostConfig> cfg = store_->Lookup(host);
  if (cfg == nullptr || cfg->rate_limit_per_second <= 0) return {};
  std::string key = std::string(host) + "|" + std::string(client_ip);
  // The shared pointer keeps the bucket alive if EvictIdle erases it before Take runs.
  std::shared_ptr<Bucket> b = GetOrCreateBucket(key, cfg->rate_limit_per_second, cfg->rate_limit_burst);
  if (b == nullptr) return {false, Duration::Seconds(1), true, true};
  Duration wait;
  if (!b->Take(clock_->Now(), &wait)) return {false, wait, true, false};
  return {};
}

size_t PerVHostRateLimiter::EvictIdle() {
  Time now = clock_->Now();
  WriterMutexLock lock(mu_);
  return std::erase_if(buckets_, [&](const auto& kv) {
    MutexLock bl(kv.second->mu);
    return now.Sub(kv.second->last_access) > max_idle_;
  });
}

size_t PerVHostRateLimiter::Buckets() const {
  ReaderMutexLock lock(mu_);
  return buckets_.size();
}

}  // namespace velnor::waf
