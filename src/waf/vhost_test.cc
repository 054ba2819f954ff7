/*
 * Checks the per-host rules first on their own and then through the middleware. The direct tests
 * feed tables of cases to the list checks, the anomaly detector and the token buckets; the last
 * two tests send whole requests and read the answer, the Retry-After header, the audit events and
 * the sample count. A map-backed store supplies the configurations, and a fake clock drives the
 * detector and the limiter, so waits and refills are exact. Many steps build on the state left by
 * earlier ones, so their order within a test matters.
 */
#include "waf/vhost.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/http_testing.h"
#include "waf/middleware.h"

namespace velnor::waf {
namespace {

using core::http::Request;
using core::http::testing::NewRequest;
using core::http::testing::ResponseRecorder;

// Lookup hands out a copy of the stored configuration, so a later Put changes what the next Lookup
// returns but not what a caller already holds. Hosts match exactly, port included.
class MapStore : public VHostStore {
 public:
  std::shared_ptr<const VHostConfig> Lookup(std::string_view host) const override {
    std::lock_guard l(mu_);
    auto it = hosts_.find(std::string(host));
    return it == hosts_.end() ? nullptr : std::make_shared<const VHostConfig>(it->second);
  }
  void Put(const std::string& host, VHostConfig cfg) {
    std::lock_guard l(mu_);
    hosts_[host] = std::move(cfg);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, VHostConfig> hosts_;
};

// An address that is not in the map resolves to "", which the country check treats as unknown.
class FixedCountry : public IPCountryResolver {
 public:
  explicit FixedCountry(std::map<std::string, std::string> m) : m_(std::move(m)) {}
  std::string Resolve(std::string_view ip) const override {
    auto it = m_.find(std::string(ip));
    return it == m_.end() ? "" : it->second;
  }

 private:
  std::map<std::string, std::string> m_;
};

TEST(VHost, CountryLists) {
  // The second country is lower-case on purpose, to show that the resolver's answer is folded as
  // well as the list entries.
  FixedCountry geo({{"192.0.2.1", "DE"}, {"192.0.2.2", "fr"}});
  struct Case {
    std::vector<std::string> allow, deny;
    std::string ip;
    bool want;
  };
  const Case cases[] = {
      {{}, {}, "192.0.2.9", true},
      {{}, {"FR"}, "192.0.2.9", true},  // unknown country, deny list only
      {{"DE"}, {}, "192.0.2.9", false},  // unknown country, allow list
      {{"de"}, {}, "192.0.2.1", true},
      {{"FR"}, {"fr"}, "192.0.2.2", false},  // deny list first
      {{"US"}, {}, "192.0.2.1", false},
  };
  for (const Case& c : cases) {
    VHostConfig cfg{.country_allowlist = c.allow, .country_denylist = c.deny};
    EXPECT_EQ(CountryAllowed(&cfg, c.ip, &geo), c.want) << c.ip;
  }
  // Without a resolver the lists have no effect, so even a denied country passes; a null
  // configuration passes as well.
  VHostConfig deny_all{.country_denylist = {"DE"}};
  EXPECT_TRUE(CountryAllowed(&deny_all, "192.0.2.1", nullptr));
  EXPECT_TRUE(CountryAllowed(nullptr, "192.0.2.1", &geo));
}

TEST(VHost, AddressMethodAndContentTypeChecks) {
  struct IPCase {
    std::vector<std::string> list;
    std::string ip;
    bool want;
  };
  // A bare address admits nobody, not even itself, while the same address with /32 does. Blank and
  // unparsable entries are skipped without spoiling the good one after them, and an IPv4-mapped
  // IPv6 address matches an IPv4 prefix. The last case passes because an empty list returns before
  // the address is parsed.
  const IPCase ips[] = {
      {{"10.0.0.0/8"}, "10.1.2.3", true},      {{"10.0.0.0/8"}, "192.168.1.1", false},
      {{"10.1.2.3"}, "10.1.2.3", false},       {{"10.1.2.3/32"}, "10.1.2.3", true},
      {{" ", "junk", " 10.0.0.0/8 "}, "10.9.9.9", true}, {{"10.0.0.0/8"}, "::ffff:10.1.2.3", true},
      {{"2001:db8::/32"}, "2001:db8::7", true}, {{"10.0.0.0/8"}, "not-an-ip", false},
      {{}, "not-an-ip", true},
  };
  for (const IPCase& c : ips) {
    VHostConfig cfg{.ip_allowlist = c.list};
    EXPECT_EQ(IPAllowed(&cfg, c.ip), c.want) << c.ip;
  }

  VHostConfig methods{.allowed_methods = {" get "}};
  EXPECT_TRUE(MethodAllowed(&methods, "GET"));
  EXPECT_TRUE(MethodAllowed(&methods, "get"));
  EXPECT_FALSE(MethodAllowed(&methods, "POST"));
  EXPECT_TRUE(MethodAllowed(nullptr, "POST"));

  struct CTCase {
    std::vector<std::string> allowed;
    std::string ct;
    int64_t length;
    bool want;
  };
  // Length 0 lets even a wrong type through, and so does a type that is missing or blank before
  // its semicolon. The blank entry in the list with " " is skipped, and the entry after it matches
  // despite its case and trailing space.
  const CTCase cts[] = {
      {{"application/json"}, "application/json; charset=utf-8", 5, true},
      {{"application/json"}, "text/plain", 5, false},
      {{"application/json"}, "text/plain", 0, true},
      {{"application/json"}, "text/plain", -1, false},  // a chunked body is checked
      {{"application/json"}, "", 5, true},
      {{"application/json"}, " ; x=y", 5, true},
      {{"text/"}, "text/csv", 5, true},
      {{" ", "Application/JSON "}, "APPLICATION/json", 5, true},
      {{}, "text/plain", 5, true},
  };
  for (const CTCase& c : cts) {
    VHostConfig cfg{.allowed_content_types = c.allowed};
    Request r = NewRequest("POST", "/x");
    r.content_length = c.length;
    // Set just for a non-empty type, so the "" case runs without the header.
    if (!c.ct.empty()) r.header.Set("Content-Type", c.ct);
    EXPECT_EQ(ContentTypeAllowed(&cfg, r), c.want) << c.ct << " " << c.length;
  }

  VHostConfig sup{.suppressed_rules = {"velnor.sqli.union_select"}};
  // Rule ids compare byte for byte, unlike methods and media types, so the upper-case id is not
  // suppressed.
  EXPECT_TRUE(RuleSuppressed(&sup, "velnor.sqli.union_select"));
  EXPECT_FALSE(RuleSuppressed(&sup, "VELNOR.SQLI.UNION_SELECT"));
  EXPECT_FALSE(RuleSuppressed(&sup, ""));
  EXPECT_FALSE(RuleSuppressed(nullptr, "velnor.sqli.union_select"));
}

TEST(VHost, AnomalyRing) {
  auto store = std::make_shared<MapStore>();
  store->Put("a.test", {.host = "a", .anomaly_enabled = true});
  store->Put("off.test", {.host = "off"});
  FakeClock clock;
  VHostAnomalyDetector d(store, &clock);
  struct Case {
    int blocked, blocked_errored, clean;
    bool throttle;
    double score;
  };
  // Traced with the integer comparison: 14 bad of 20 gives 140 against 140 and throttles, 13 gives
  // 130 and does not. Twenty samples both blocked and errored count 40, a score of 2.0.
  const Case cases[] = {
      {19, 0, 0, false, 0},  // under 20 samples: no verdict however bad
      {14, 0, 6, true, 0.7},
      {13, 0, 7, false, 0.65},
      {0, 20, 0, true, 2.0},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string host = "h" + std::to_string(n++) + ".test";
    // Each case has a host of its own so samples do not mix. The configuration must be stored
    // before Record, which drops samples of hosts without anomaly sampling.
    store->Put(host, {.host = host, .anomaly_enabled = true});
    for (int i = 0; i < c.blocked; ++i) d.Record(host, "192.0.2.1", true, false);
    for (int i = 0; i < c.blocked_errored; ++i) d.Record(host, "192.0.2.1", true, true);
    for (int i = 0; i < c.clean; ++i) d.Record(host, "192.0.2.1", false, false);
    VHostAnomalyDetector::Verdict v = d.Check(host);
    EXPECT_EQ(v.throttle, c.throttle) << host;
    EXPECT_DOUBLE_EQ(v.score, c.score) << host;
    if (v.throttle) {
      EXPECT_EQ(v.retry_after, Duration::Seconds(30));
    }
  }
  // One throttle per 30 s; the score is still reported in between.
  for (int i = 0; i < 20; ++i) d.Record("a.test", "192.0.2.1", true, false);
  // Twenty blocked samples of 20 score 1.0. This check also stamps the throttle time that the next
  // steps measure from.
  EXPECT_TRUE(d.Check("a.test").throttle);
  clock.Advance(Duration::Seconds(10));
  VHostAnomalyDetector::Verdict between = d.Check("a.test");
  EXPECT_FALSE(between.throttle);
  EXPECT_DOUBLE_EQ(between.score, 1.0);
  // Now exactly 30 s after the first throttle. The pause covers less than 30 s, so the host is
  // throttled again.
  clock.Advance(Duration::Seconds(20));
  EXPECT_TRUE(d.Check("a.test").throttle);
  // The ring keeps the last 1000.
  for (int i = 0; i < 1500; ++i) d.Record("a.test", "192.0.2.1", false, false);
  // The 1500 clean samples go more than once round the ring and overwrite the 20 blocked ones,
  // hence the score of 0 below.
  EXPECT_EQ(d.Count("a.test"), 1000);
  EXPECT_DOUBLE_EQ(d.Check("a.test").score, 0.0);
  // Hosts without anomaly sampling get neither samples nor verdicts.
  for (int i = 0; i < 30; ++i) d.Record("off.test", "192.0.2.1", true, true);
  // Record returns before it creates any state for this host, so there is nothing to count.
  EXPECT_EQ(d.Count("off.test"), 0);
  EXPECT_FALSE(d.Check("unknown.test").throttle);
}

TEST(VHost, TokenBuckets) {
  auto store = std::make_shared<MapStore>();
  // No burst is set, so the rate of 2 serves as the burst: two requests pass at once and the third
  // is refused.
  store->Put("r.test", {.host = "r", .rate_limit_per_second = 2});
  store->Put("free.test", {.host = "free"});
  FakeClock clock;
  // Room for three buckets, which the clients a, b and c will fill below.
  PerVHostRateLimiter l(store, 3, Duration::Minutes(5), &clock);
  EXPECT_TRUE(l.Allow("r.test", "a").allowed);
  EXPECT_TRUE(l.Allow("r.test", "a").allowed);
  PerVHostRateLimiter::Decision third = l.Allow("r.test", "a");
  EXPECT_FALSE(third.allowed);
  EXPECT_TRUE(third.limited);
  EXPECT_FALSE(third.capacity);
  EXPECT_EQ(third.retry_after, Duration::Seconds(1));  // 0.5 s to the next token, floored at 1 s
  // Half a second at 2 per second yields exactly one token, and the next call spends it.
  clock.Advance(Duration::Milliseconds(500));
  EXPECT_TRUE(l.Allow("r.test", "a").allowed);
  // Neither a host without a limit nor an unknown one gets a bucket, so these calls take no room
  // in the table.
  EXPECT_TRUE(l.Allow("free.test", "a").allowed);
  EXPECT_TRUE(l.Allow("unknown.test", "a").allowed);

  // A rate change applies on the next request without a refill.
  store->Put("r.test", {.host = "r", .rate_limit_per_second = 10, .rate_limit_burst = 10});
  // The bucket is empty and the clock has not moved, so the higher rate alone does not admit the
  // request.
  EXPECT_FALSE(l.Allow("r.test", "a").allowed);
  // At the new rate, 0.15 s yields 1.5 tokens: one is spent and half of one stays.
  clock.Advance(Duration::Milliseconds(150));
  EXPECT_TRUE(l.Allow("r.test", "a").allowed);

  // A full table refuses new clients, with capacity set; old ones go on.
  EXPECT_TRUE(l.Allow("r.test", "b").allowed);
  EXPECT_TRUE(l.Allow("r.test", "c").allowed);
  // With a, b and c in the table, d finds no room and is refused before any bucket is made for it.
  PerVHostRateLimiter::Decision full = l.Allow("r.test", "d");
  EXPECT_FALSE(full.allowed);
  EXPECT_TRUE(full.capacity);
  EXPECT_EQ(full.retry_after, Duration::Seconds(1));
  EXPECT_EQ(l.Buckets(), 3u);
  // A held key is found before the size check, and b still has nine of its ten tokens.
  EXPECT_TRUE(l.Allow("r.test", "b").allowed);
  EXPECT_STREQ(PerVHostRateLimiter::CapacityErrorText(), "per-vhost rate limiter: bucket map at capacity");
  // Six minutes exceed the five allowed idle, so all three buckets go and d can then be admitted.
  clock.Advance(Duration::Minutes(6));
  EXPECT_EQ(l.EvictIdle(), 3u);
  EXPECT_TRUE(l.Allow("r.test", "d").allowed);
  // With a limit of 0 even the empty table counts as full, so the very first key is refused.
  PerVHostRateLimiter none(store, 0, Duration::Minutes(5), &clock);
  EXPECT_TRUE(none.Allow("r.test", "a").capacity);
}

// Keeps a copy of each event in arrival order. The test reads the vector without the mutex, after
// the handler call has returned.
class Audits : public AuditLogger {
 public:
  void Record(const AuditEvent& e) override {
    std::lock_guard l(mu);
    events.push_back(e);
  }
  std::mutex mu;
  std::vector<AuditEvent> events;
};

// Sends one request after another through the whole middleware, with a host for each kind of rule.
// The cases share the stores and the audit log, so their order counts: the country refusal must
// come first, and the two rate.test requests must follow each other in this order.
TEST(VHost, MiddlewareStepsInOrder) {
  auto store = std::make_shared<MapStore>();
  store->Put("geo.test:8443", {.host = "geo", .country_denylist = {"DE"}});
  store->Put("ips.test", {.host = "ips", .ip_allowlist = {"10.0.0.0/8"}});
  store->Put("methods.test", {.host = "methods", .allowed_methods = {"GET"}});
  store->Put("types.test", {.host = "types", .allowed_content_types = {"application/json"}});
  store->Put("rate.test", {.host = "rate", .rate_limit_per_second = 1});
  store->Put("quiet.test", {.host = "quiet", .suppressed_rules = {"velnor.xss.script_tag"}});
  // Never advanced in this test, so rate.test gets no refill between its two requests.
  FakeClock clock;
  auto audits = std::make_shared<Audits>();
  MiddlewareOptions o;
  o.vhost_store = store;
  o.rate_limiter = std::make_shared<PerVHostRateLimiter>(store, 100, Duration::Minutes(5), &clock);
  // The address is the peer of each request below, without its port. The code is lower-case here,
  // while the audit event is expected to carry "DE".
  o.country_resolver = std::make_shared<FixedCountry>(std::map<std::string, std::string>{{"203.0.113.5", "de"}});
  o.audit_logger = audits;
  int inner = 0;
  auto h = MiddlewareWithOptions(nullptr, nullptr,
                                 [&](core::http::ResponseWriter& w, Request&) {
                                   ++inner;
                                   w.Write("ok");
                                 },
                                 o);
  struct Case {
    std::string host, method, target, body, ctype;
    int status;
    std::string answer, retry_after, audit;
  };
  // The limiter's wait is 1 s for rate.test, yet the header expected is "2", just as the 30 s
  // throttle of the next test is sent as "31". The suppressed rule still leaves an audit event
  // although the request is answered 200; the same target on other.test, which has no
  // configuration, is blocked.
  const Case cases[] = {
      {"geo.test:8443", "GET", "/x", "", "", 403, "403 Forbidden - country not allowed\n", "", "vhost_country_block"},
      {"geo.test", "GET", "/x", "", "", 200, "ok", "", ""},  // the Host as received, port included
      {"ips.test", "GET", "/x", "", "", 403, "403 Forbidden - source IP not in vhost allowlist\n", "",
       "vhost_ip_allowlist_block"},
      {"methods.test", "DELETE", "/x", "", "", 405, "405 Method Not Allowed - vhost allowlist\n", "",
       "vhost_method_block"},
      {"types.test", "POST", "/x", "a=1", "text/plain", 415, "415 Unsupported Media Type - vhost allowlist\n", "",
       "vhost_content_type_block"},
      {"rate.test", "GET", "/x", "", "", 200, "ok", "", ""},
      {"rate.test", "GET", "/x", "", "", 429, "429 Too Many Requests - per-vhost rate limit\n", "2",
       "vhost_rate_limit"},
      {"quiet.test", "GET", "/x?q=<script>x</script>", "", "", 200, "ok", "", "vhost_rule_suppressed"},
      {"other.test", "GET", "/x?q=<script>x</script>", "", "", 403, "403 Forbidden - Request blocked by WAF\n",
       "", "waf_block"},
  };
  for (const Case& c : cases) {
    Request r = NewRequest(c.method, c.target, c.body);
    // Set from the body because the content type check skips a length of 0; "a=1" gives 3, so
    // text/plain is refused.
    r.content_length = static_cast<int64_t>(c.body.size());
    r.host = c.host;
    r.remote_addr = "203.0.113.5:4000";
    if (!c.ctype.empty()) r.header.Set("Content-Type", c.ctype);
    // Taken before the call so that a case naming an audit action can require exactly one new
    // event.
    size_t before = audits->events.size();
    ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.code, c.status) << c.host << " " << c.target;
    EXPECT_EQ(w.body, c.answer) << c.host;
    EXPECT_EQ(w.sent_header.Get("Retry-After"), c.retry_after) << c.host;
    if (!c.audit.empty()) {
      ASSERT_EQ(audits->events.size(), before + 1) << c.host;
      const AuditEvent& e = audits->events.back();
      EXPECT_EQ(e.action, c.audit);
      EXPECT_EQ(e.status, c.status);
      EXPECT_EQ(e.host, c.host);
      // This host has no configuration in the store, so no label is required of its event.
      if (c.host != "other.test") {
        EXPECT_FALSE(e.vhost.empty()) << c.host;
      }
    }
  }
  // The first case run is the country refusal, so its event is at the front.
  const AuditEvent& country = audits->events.front();
  EXPECT_EQ(country.reason, "country=DE");
  EXPECT_EQ(country.country, "DE");
  EXPECT_EQ(country.vhost, "geo");
  for (const AuditEvent& e : audits->events) {
    if (e.action == "vhost_ip_allowlist_block") {
      EXPECT_EQ(e.rule_id, "velnor.auth.mgmt_vhost_allowlist");
      EXPECT_EQ(e.rule_name, "MgmtVHostAllowlist");
      EXPECT_EQ(e.reason, "ip_not_in_allowlist");
    }
  }
}

// Runs the detector behind the middleware, where samples come from real answers and not from
// direct Record calls.
TEST(VHost, AnomalyThrottleAndSamples) {
  auto store = std::make_shared<MapStore>();
  store->Put("busy.test", {.host = "busy", .anomaly_enabled = true});
  FakeClock clock;
  MiddlewareOptions o;
  o.vhost_store = store;
  o.anomaly_detector = std::make_shared<VHostAnomalyDetector>(store, &clock);
  // The handler captures this by reference, so assigning 200 further down changes its later
  // answers.
  int status = 500;
  auto h = MiddlewareWithOptions(nullptr, nullptr,
                                 [&](core::http::ResponseWriter& w, Request&) {
                                   w.WriteHeader(status);
                                 },
                                 o);
  auto send = [&](std::string peer) {
    Request r = NewRequest("GET", "/x");
    r.host = "busy.test";
    r.remote_addr = peer;
    ResponseRecorder w;
    h(w, r);
    return w;
  };
  // Loopback peers are trusted-internal: neither sampled nor throttled.
  for (int i = 0; i < 25; ++i) send("127.0.0.1:4000");
  EXPECT_EQ(o.anomaly_detector->Count("busy.test"), 0);
  // Errored answers are samples; the 21st request meets the throttle.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(send("203.0.113.5:4000").code, 500);
  // Each of the 20 requests before this one was checked with at most 19 samples held, too few for
  // a verdict. This one meets 20 errored samples, a score of 1.0, and is refused.
  ResponseRecorder throttled = send("203.0.113.5:4000");
  EXPECT_EQ(throttled.code, 429);
  EXPECT_EQ(throttled.body, "429 Too Many Requests - per-vhost anomaly detected\n");
  EXPECT_EQ(throttled.sent_header.Get("Retry-After"), "31");
  EXPECT_EQ(o.anomaly_detector->Count("busy.test"), 21);  // the refusal is a sample too
  status = 200;
  // The clock has not moved, so the pause still holds. At least 20 of the 21 samples are bad, so
  // it is the pause and not a better score that lets this request through.
  EXPECT_EQ(send("203.0.113.5:4000").code, 200);  // within 30 s: no second throttle
}

}  // namespace
}  // namespace velnor::waf
