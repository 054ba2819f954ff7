/*
 * Notices when an object id first used by one tenant is requested by another. BOLACheck takes the
 * tenant from the bearer token and the object id from the URL path, then asks BOLACache who holds
 * that id. The cache is a list in order of use plus an index into it, both changed together under
 * mu_, and is bounded by size and by lifetime. A match carries the synthetic rule, whose action is
 * "log". Size, lifetime and the on/off switch come from environment variables.
 */
#include "waf/bola.h"

#include <cstdlib>

#include <re2/re2.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "waf/json_tree.h"

namespace velnor::waf {
namespace {

constexpr int64_t kDefaultMaxSize = 10000;
constexpr Duration kDefaultTTL = Duration::Hours(1);

// A positive base-10 integer after trimming, else nullopt.
std::optional<int64_t> PositiveInt(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view v = TrimSpace(value);
  // Eighteen digits always fit in an int64_t, so the sum below cannot overflow.
  if (v.empty() || v.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    // A leading plus is skipped only if something follows: "+5" gives 5, "+" alone gives nothing.
    if (i == 0 && c == '+' && v.size() > 1) continue;
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n <= 0) return std::nullopt;
  return n;
}

}  // namespace

BOLACache::BOLACache(int64_t max_size, Duration ttl, const Clock* clock)
    : max_size_(max_size > 0 ? max_size : kDefaultMaxSize),
      ttl_(ttl > Duration() ? ttl : kDefaultTTL),
      clock_(clock) {}

BOLACache::Outcome BOLACache::CheckAndRecord(std::string_view object_id, std::string_view tenant) {
  MutexLock lock(mu_);
  Time now = clock_->Now();
  if (auto it = items_.find(object_id); it != items_.end()) {
    auto e = it->second;
    // An entry is still valid at the very instant it expires.
    if (!now.After(e->expires_at)) {
      // Moves the node to the front without copying it, so the iterator held in items_ stays
      // valid.
      order_.splice(order_.begin(), order_, e);
      // Any use extends the lifetime, also one by another tenant, but the recorded tenant stays:
      // if A came first, each request by B within the lifetime is reported.
      e->expires_at = now.Add(ttl_);
      if (e->tenant == tenant) {
        hits_.fetch_add(1);
        return {false, e->tenant};
      }
      cross_tenant_.fetch_add(1);
      return {true, e->tenant};
    }
    // An expired entry is forgotten, and the code below records the object afresh for the present
    // tenant.
    items_.erase(it);
    order_.erase(e);
    expirations_.fetch_add(1);
  }
  order_.push_front(Entry{std::string(object_id), std::string(tenant), now.Add(ttl_)});
  items_.emplace(order_.front().object_id, order_.begin());
  misses_.fetch_add(1);
  // The least recently used entry is at the back. With room for two, recording a, b and c drops a;
  // the new entry itself stays, as max_size_ is at least 1.
  while (static_cast<int64_t>(order_.size()) > max_size_) {
    items_.erase(order_.back().object_id);
    order_.pop_back();
    evictions_.fetch_add(1);
  }
  return {};
}

size_t BOLACache::Size() const {
  MutexLock lock(mu_);
  return order_.size();
}

std::optional<MatchResult> BOLACheck::Check(const core::http::Request& r, const RequestContext&) const {
  std::string tenant = ExtractTenantFromJWT(r.header.Get("Authorization"));
  // Without a tenant or an object id the cache is left untouched.
  if (tenant.empty()) return std::nullopt;
  std::string object = ExtractObjectIDFromURL(r.path);
  if (object.empty()) return std::nullopt;
  if (!cache_->CheckAndRecord(object, tenant).cross_tenant) return std::nullopt;
  return MatchResult{true, BOLASyntheticRule()};
}

bool BOLAEnabledFromEnv(const char* value) {
  if (value == nullptr) return true;
  std::string v = AsciiLower(TrimSpace(value));
  // Unset or blank means enabled; any word not listed, such as "off", disables the check.
  return v.empty() || v == "true" || v == "1" || v == "yes" || v == "on";
}

int64_t BOLAMaxSizeFromEnv(const char* value) { return PositiveInt(value).value_or(kDefaultMaxSize); }

Duration BOLATTLFromEnv(const char* value) {
  std::optional<int64_t> s = PositiveInt(value);
  // Beyond a century a lifetime means "forever"; keep the arithmetic sane.
  if (!s || *s > int64_t{100} * 365 * 24 * 3600) return kDefaultTTL;
  return Duration::Seconds(*s);
}

std::shared_ptr<BOLACheck> BOLACheckFromEnv() {
  if (!BOLAEnabledFromEnv(std::getenv("VELNOR_WAF_BOLA_ENABLED"))) return nullptr;
  auto cache = std::make_shared<BOLACache>(BOLAMaxSizeFromEnv(std::getenv("VELNOR_WAF_BOLA_MAX_SIZE")),
                                           BOLATTLFromEnv(std::getenv("VELNOR_WAF_BOLA_TTL_SECONDS")));
  return std::make_shared<BOLACheck>(std::move(cache));
}

std::string ExtractTenantFromJWT(std::string_view authorization) {
  if (authorization.size() <= 7 || !EqualFoldAscii(authorization.substr(0, 7), "Bearer ")) return {};
  std::string_view token = TrimSpace(authorization.substr(7));
  if (token.empty()) return {};
  std::vector<std::string> parts = Split(token, ".");
  if (parts.size() != 3) return {};
  Result<std::string> payload = Base64URLDecode(parts[1]);
  // Falls back to the standard Base64 alphabet when the URL-safe decoding fails.
  if (!payload) payload = Base64Decode(parts[1]);
  if (!payload) return {};
  std::unique_ptr<JSONNode> root = ParseJSONTree(*payload);
  if (root == nullptr || root->kind != JSONNode::Kind::kObject) return {};
  // The order is the preference: with both "tid" and "org_id" present, "tid" is used. A claim that
  // is empty or not a string, such as an "aud" array, is passed over for the next.
  for (std::string_view claim : {"tenant_id", "tenantId", "tid", "org_id", "orgId", "oid", "workspace_id",
                                 "workspaceId", "aud", "tenant", "org", "workspace"}) {
    // A JSON object with a name given twice: the last one holds.
    const JSONNode* found = nullptr;
    for (const auto& [name, v] : root->members) {
      if (name == claim) found = &v;
    }
    if (found != nullptr && found->kind == JSONNode::Kind::kString && !found->text.empty()) return found->text;
  }
  return {};
}

std::string ExtractObjectIDFromURL(std::string_view path) {
  static const RE2* re = new RE2(
      "/(?:items|users|orders|resources|tenants|accounts|projects|organizations|workspaces|documents|files|records|"
      "posts|comments|orgs|repos|deployments|runs|jobs|nodes|groups|teams|roles|policies|keys|secrets|tokens|"
      "certificates)/([A-Za-z0-9][A-Za-z0-9_-]{0,127})");
  std::string id;
  // The leftmost match counts: "/v1/orgs/acme/users/42" gives "acme", not "42".
  if (!RE2::PartialMatch(path, *re, &id)) return {};
  return id;
}

const Rule& BOLASyntheticRule() {
  // Built once and never freed, so references to it stay valid until the process ends.
  static const Rule* rule = [] {
    auto* r = new Rule();
    r->id = "velnor.auth.bola_cross_tenant";
    r->name = "BOLA-CrossTenant";
    r->category = "auth";
    r->severity = 8;
    r->action = "log";
    r->priority = 0;
    r->fields = {"url", "headers"};
    r->description =
        "Detects broken object-level authorization: a request from one tenant reaching an object id first seen "
        "from another tenant. Stateful and alert-only; raised by the engine without a pattern, and listed so that "
        "stored block records can refer to it.";
    return r;
  }();
  return *rule;
}

}  // namespace velnor::waf
