// The WAF's metric families: every field of the record under its own name,
// kind, labels and buckets, all valid and distinct. The coordinator
// registers none of them (tests/e2e/waf_clients_test.cc reads "/metrics").
#include "waf/metrics.h"

#include <gtest/gtest.h>

#include <set>

#include "base/strings.h"

namespace velnor::waf {
namespace {

// A flat, comparable copy of what a metric tells about itself. The kind is not read from the
// metric: it comes from the overload of Of that the field's type selects, so turning a Counter
// field into a Gauge changes the kind and fails the test.
struct Family {
  std::string name, kind, labels, help;
  std::vector<double> buckets;  // histograms only
  // Compares member by member, the bounds as exact doubles. That works because both sides come
  // from the same decimal literals, with no arithmetic in between.
  bool operator==(const Family&) const = default;
};

// GoogleTest finds this operator through the argument's namespace and uses it to print both sides
// of a failed EXPECT_EQ. It prints how many bounds there are, not their values.
std::ostream& operator<<(std::ostream& os, const Family& f) {
  os << f.name << " " << f.kind << " [" << f.labels << "] " << f.help << " " << f.buckets.size() << " buckets";
  return os;
}

// Overloads for unlabelled families leave labels empty, which is also what the expected rows give
// for them.
Family Of(const metrics::Counter& c) { return {c.Name(), "counter", "", c.Help(), {}}; }
Family Of(const metrics::Gauge& g) { return {g.Name(), "gauge", "", g.Help(), {}}; }
// The bounds are read back from the histogram's own layout, so the test sees what the constructor
// really passed on.
Family Of(const metrics::Histogram& h) { return {h.Name(), "histogram", "", h.Help(), h.layout().bounds()}; }
// Label names are joined in declared order: attack_type and rule_id give "attack_type,rule_id".
// Comparing the joined text therefore checks the order as well as the names.
Family Of(const metrics::CounterVec& v) { return {v.Name(), "counter", Join(v.LabelNames(), ","), v.Help(), {}}; }
Family Of(const metrics::GaugeVec& v) { return {v.Name(), "gauge", Join(v.LabelNames(), ","), v.Help(), {}}; }
// The one overload that fills both labels and buckets.
Family Of(const metrics::HistogramVec& v) {
  return {v.Name(), "histogram", Join(v.LabelNames(), ","), v.Help(), v.layout().bounds()};
}

// Reads every field of the record into a Family and compares it with literals from two tables,
// then checks the collected names as a set.
TEST(WAFMetrics, NamesKindsLabelsAndBuckets) {
  // This is the shared record, but only descriptions are read from it, never counts, so updates
  // made elsewhere in the same process cannot change the outcome.
  Metrics& m = WAFMetrics();
  // Written out again because the functions in metrics.cc sit in an unnamed namespace and cannot
  // be called from here. New bounds must be entered in both files.
  const std::vector<double> request = {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1};
  const std::vector<double> backend = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10};
  // The families that the middleware and the engine update carry the help
  // texts given for them; the others are checked by name, kind and labels.
  const std::vector<std::pair<Family, Family>> updated = {
      {Of(m.RequestsInspectedTotal),
       {"velnor_waf_requests_inspected_total", "counter", "", "Total HTTP requests inspected by WAF", {}}},
      {Of(m.RequestsBlockedTotal),
       {"velnor_waf_requests_blocked_total", "counter", "attack_type,rule_id", "Requests blocked by WAF rules", {}}},
      {Of(m.RequestsAllowedTotal),
       {"velnor_waf_requests_allowed_total", "counter", "", "Requests allowed through WAF", {}}},
      {Of(m.SQLInjectionAttempts),
       {"velnor_waf_sql_injection_attempts", "counter", "", "SQL injection attack attempts detected", {}}},
      {Of(m.XSSAttempts), {"velnor_waf_xss_attempts", "counter", "", "Cross-Site Scripting attempts detected", {}}},
      {Of(m.PathTraversalAttempts),
       {"velnor_waf_path_traversal_attempts", "counter", "", "Path traversal attack attempts detected", {}}},
      {Of(m.CommandInjectionAttempts),
       {"velnor_waf_command_injection_attempts", "counter", "", "Command injection attempts detected", {}}},
      {Of(m.RulesEvaluatedTotal), {"velnor_waf_rules_evaluated_total", "counter", "", "Total WAF rules evaluated", {}}},
      {Of(m.RulesTriggeredTotal),
       {"velnor_waf_rules_triggered_total", "counter", "rule_id,severity", "WAF rules triggered", {}}},
      {Of(m.RequestBodyInspectedTotal),
       {"velnor_waf_request_body_inspected_total", "counter", "", "Requests with body inspected", {}}},
      {Of(m.RequestHeadersInspectedTotal),
       {"velnor_waf_request_headers_inspected_total", "counter", "", "Requests with headers inspected", {}}},
      {Of(m.BodyTruncatedTotal),
       {"velnor_waf_body_truncated_total", "counter", "", "Requests whose body exceeded BodyInspectionLimit", {}}},
      {Of(m.PerVHostRateLimitedRequests),
       {"velnor_waf_per_vhost_rate_limited_total", "counter", "vhost,reason", "Per-vhost rate limit denials", {}}},
      {Of(m.VHostAnomalyScore),
       {"velnor_waf_vhost_anomaly_score", "gauge", "vhost", "Per-vhost anomaly score (gauge)", {}}},
      {Of(m.VHostAnomalyThrottled),
       {"velnor_waf_vhost_anomaly_throttled_total", "counter", "vhost", "Per-vhost anomaly throttle events", {}}},
      {Of(m.RateLimitedRequests),
       {"velnor_waf_rate_limited_requests", "counter", "limit_type,client_ip_range", "Requests rate-limited", {}}},
      {Of(m.RateLimitViolationsTotal),
       {"velnor_waf_rate_limit_violations_total", "counter", "", "Total rate limit violations", {}}},
      {Of(m.InspectionLatencySeconds),
       {"velnor_waf_inspection_latency_seconds", "histogram", "", "Total WAF inspection latency per request", request}},
      {Of(m.DDoSIndicators), {"velnor_waf_ddos_indicators", "counter", "", "DDoS pattern indicators detected", {}}},
  };
  // An expected row without a help text; for these families the test only asks that the help is
  // not empty.
  struct Named {
    Family got;
    std::string name, kind, labels;
    // The default lets rows for counters and gauges leave the bounds out, and the comparison then
    // demands that the family has none.
    std::vector<double> buckets = {};
  };
  // A field added to Metrics needs a row here or in the table above, and the expected number of
  // names below goes up with it.
  const Named others[] = {
      {Of(m.BotRequestsBlocked), "velnor_waf_bot_requests_blocked", "counter", ""},
      {Of(m.RuleEvaluationErrors), "velnor_waf_rule_evaluation_errors", "counter", ""},
      {Of(m.RuleLatencySeconds), "velnor_waf_rule_latency_seconds", "histogram", "", request},
      {Of(m.FalsePositiveRate), "velnor_waf_false_positive_rate", "gauge", ""},
      {Of(m.URLDecodedTotal), "velnor_waf_url_decoded_total", "counter", ""},
      {Of(m.BodyParsingErrors), "velnor_waf_body_parsing_errors", "counter", ""},
      {Of(m.MultipartParsingErrors), "velnor_waf_multipart_parsing_errors", "counter", ""},
      {Of(m.L4ConnectionRateLimited), "velnor_l4_connection_rate_limited_total", "counter", "reason"},
      {Of(m.L4ConcurrentConnections), "velnor_l4_concurrent_connections", "gauge", ""},
      {Of(m.AuditEventsTotal), "velnor_waf_audit_events_total", "counter", "action"},
      {Of(m.AuditBufferSize), "velnor_waf_audit_buffer_size", "gauge", ""},
      {Of(m.ActiveRateLimits), "velnor_waf_active_rate_limits", "gauge", ""},
      {Of(m.BackendRequestsTotal), "velnor_waf_backend_requests_total", "counter", "backend_id"},
      {Of(m.BackendResponsesTotal), "velnor_waf_backend_responses_total", "counter", "backend_id,status_code"},
      {Of(m.BackendLatencySeconds), "velnor_waf_backend_latency_seconds", "histogram", "backend_id", backend},
      {Of(m.BackendCircuitBreakerTrips), "velnor_waf_backend_circuit_breaker_trips", "counter", "backend_id"},
      {Of(m.BackendHealthChecks), "velnor_waf_backend_health_checks", "counter", "backend_id,status"},
      {Of(m.GeoIPBlockedRequests), "velnor_waf_geoip_blocked_requests", "counter", "country_code"},
      {Of(m.IPReputationBlocked), "velnor_waf_ip_reputation_blocked", "counter", "reputation_score"},
      {Of(m.TORExitNodeRequests), "velnor_waf_tor_exit_node_requests", "counter", ""},
      {Of(m.ProxyDetectionTotal), "velnor_waf_proxy_detection_total", "counter", ""},
      {Of(m.SessionValidationFailures), "velnor_waf_session_validation_failures", "counter", ""},
      {Of(m.JWTValidationFailures), "velnor_waf_jwt_validation_failures", "counter", ""},
      {Of(m.CookieTamperingDetected), "velnor_waf_cookie_tampering_detected", "counter", ""},
      {Of(m.AuthBypassAttempts), "velnor_waf_auth_bypass_attempts", "counter", ""},
      {Of(m.MemoryUsageBytes), "velnor_waf_memory_usage_bytes", "gauge", ""},
      {Of(m.CacheHitsTotal), "velnor_waf_cache_hits_total", "counter", ""},
      {Of(m.CacheMissesTotal), "velnor_waf_cache_misses_total", "counter", ""},
      {Of(m.ActiveConnections), "velnor_waf_active_connections", "gauge", ""},
      {Of(m.CorrelatedThreats), "velnor_waf_correlated_threats", "counter", "threat_type,severity"},
      {Of(m.AttackCampaignsDetected), "velnor_waf_attack_campaigns_detected", "counter", ""},
      {Of(m.ScannerActivityDetected), "velnor_waf_scanner_activity_detected", "counter", ""},
  };
  // Takes the names of both tables, so a name used twice is noticed even when the two uses are in
  // different tables.
  std::set<std::string> names;
  for (const auto& [got, want] : updated) {
    // EXPECT rather than ASSERT, so the loop goes on after a mismatch and one run shows all the
    // wrong rows.
    EXPECT_EQ(got, want);
    names.insert(got.name);
  }
  for (const Named& o : others) {
    EXPECT_EQ(o.got.name, o.name);
    // The name is added to the message because two kinds such as "counter" and "gauge" do not tell
    // which row failed.
    EXPECT_EQ(o.got.kind, o.kind) << o.name;
    EXPECT_EQ(o.got.labels, o.labels) << o.name;
    EXPECT_EQ(o.got.buckets, o.buckets) << o.name;
    EXPECT_FALSE(o.got.help.empty()) << o.name;
    names.insert(o.got.name);
  }
  // The first table has 19 rows and the second 32, which makes 51. If two families shared a name,
  // the set would hold only 50.
  EXPECT_EQ(names.size(), 51u);  // all distinct

  // Checks the names the record really carries, not the expected literals.
  for (const std::string& n : names) EXPECT_TRUE(metrics::ValidateMetricName(n)) << n;
}

}  // namespace
}  // namespace velnor::waf
