/*
 * Builds the WAF's metric record. The constructor fixes what identifies a family: its name, its
 * help text and, where it has them, its label names and histogram bounds. Callers reach the record
 * through WAFMetrics, so the middleware and other code count into the same object. The names,
 * label orders and bounds are repeated as literals in metrics_test.cc, so a change to one of them
 * has to be made in both places.
 */
#include "waf/metrics.h"

namespace velnor::waf {
namespace {

// Bounds in seconds, in ascending order, from 1 ms to 1 s in steps of 1, 2 and 5. An inspection
// that took 3 ms is observed as 0.003 and lies between the bounds 0.002 and 0.005. Both
// request-side histograms, whole inspection and single rule, share this list.
std::vector<double> RequestBuckets() { return {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1}; }
// The same steps as RequestBuckets with every bound ten times larger, so 0.001 becomes 0.01 and 1
// becomes 10. A backend answer of 3 s still falls between two bounds here, while it would lie
// above the last one of the request list.
std::vector<double> BackendBuckets() { return {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10}; }

}  // namespace

// Label names are matched to values by position, so their order here is a contract with the
// callers: RequestsBlockedTotal declares attack_type before rule_id, and the middleware passes the
// rule's category first and its id second. Swapping two names would still compile and would file
// the values under the wrong labels. The initialisers follow the order of the fields in the
// header, which is the order C++ uses whatever is written here. A labelled histogram takes its
// label names before its bounds. Names do not follow one pattern: some counters end in "_total"
// and others do not.
Metrics::Metrics()
    : RequestsInspectedTotal("velnor_waf_requests_inspected_total", "Total HTTP requests inspected by WAF"),
      RequestsBlockedTotal("velnor_waf_requests_blocked_total", "Requests blocked by WAF rules",
                           {"attack_type", "rule_id"}),
      RequestsAllowedTotal("velnor_waf_requests_allowed_total", "Requests allowed through WAF"),
      SQLInjectionAttempts("velnor_waf_sql_injection_attempts", "SQL injection attack attempts detected"),
      XSSAttempts("velnor_waf_xss_attempts", "Cross-Site Scripting attempts detected"),
      PathTraversalAttempts("velnor_waf_path_traversal_attempts", "Path traversal attack attempts detected"),
      CommandInjectionAttempts("velnor_waf_command_injection_attempts", "Command injection attempts detected"),
      RulesEvaluatedTotal("velnor_waf_rules_evaluated_total", "Total WAF rules evaluated"),
      RulesTriggeredTotal("velnor_waf_rules_triggered_total", "WAF rules triggered", {"rule_id", "severity"}),
      RequestBodyInspectedTotal("velnor_waf_request_body_inspected_total", "Requests with body inspected"),
      RequestHeadersInspectedTotal("velnor_waf_request_headers_inspected_total", "Requests with headers inspected"),
      BodyTruncatedTotal("velnor_waf_body_truncated_total", "Requests whose body exceeded BodyInspectionLimit"),
      PerVHostRateLimitedRequests("velnor_waf_per_vhost_rate_limited_total", "Per-vhost rate limit denials",
                                  {"vhost", "reason"}),
      VHostAnomalyScore("velnor_waf_vhost_anomaly_score", "Per-vhost anomaly score (gauge)", {"vhost"}),
      VHostAnomalyThrottled("velnor_waf_vhost_anomaly_throttled_total", "Per-vhost anomaly throttle events",
                            {"vhost"}),
      RateLimitedRequests("velnor_waf_rate_limited_requests", "Requests rate-limited",
                          {"limit_type", "client_ip_range"}),
      RateLimitViolationsTotal("velnor_waf_rate_limit_violations_total", "Total rate limit violations"),
      InspectionLatencySeconds("velnor_waf_inspection_latency_seconds", "Total WAF inspection latency per request",
                               RequestBuckets()),
      DDoSIndicators("velnor_waf_ddos_indicators", "DDoS pattern indicators detected"),
      BotRequestsBlocked("velnor_waf_bot_requests_blocked", "Bot requests blocked"),
      RuleEvaluationErrors("velnor_waf_rule_evaluation_errors", "WAF rule evaluation errors"),
      RuleLatencySeconds("velnor_waf_rule_latency_seconds", "WAF rule evaluation latency", RequestBuckets()),
      FalsePositiveRate("velnor_waf_false_positive_rate", "Estimated WAF false positive rate"),
      URLDecodedTotal("velnor_waf_url_decoded_total", "Request URLs decoded for inspection"),
      BodyParsingErrors("velnor_waf_body_parsing_errors", "Request bodies that failed to parse"),
      MultipartParsingErrors("velnor_waf_multipart_parsing_errors", "Multipart bodies that failed to parse"),
      L4ConnectionRateLimited("velnor_l4_connection_rate_limited_total", "Connections refused by L4 rate limits",
                              {"reason"}),
      L4ConcurrentConnections("velnor_l4_concurrent_connections", "Concurrent L4 connections"),
      AuditEventsTotal("velnor_waf_audit_events_total", "WAF audit events recorded", {"action"}),
      AuditBufferSize("velnor_waf_audit_buffer_size", "WAF audit events waiting to be written"),
      ActiveRateLimits("velnor_waf_active_rate_limits", "Active WAF rate limits"),
      BackendRequestsTotal("velnor_waf_backend_requests_total", "Requests sent to backends", {"backend_id"}),
      BackendResponsesTotal("velnor_waf_backend_responses_total", "Backend responses",
                            {"backend_id", "status_code"}),
      BackendLatencySeconds("velnor_waf_backend_latency_seconds", "Backend response latency", {"backend_id"},
                            BackendBuckets()),
      BackendCircuitBreakerTrips("velnor_waf_backend_circuit_breaker_trips", "Backend circuit breaker trips",
                                 {"backend_id"}),
      BackendHealthChecks("velnor_waf_backend_health_checks", "Backend health checks", {"backend_id", "status"}),
      GeoIPBlockedRequests("velnor_waf_geoip_blocked_requests", "Requests blocked by country",
                           {"country_code"}),
      IPReputationBlocked("velnor_waf_ip_reputation_blocked", "Requests blocked by address reputation",
                          {"reputation_score"}),
      TORExitNodeRequests("velnor_waf_tor_exit_node_requests", "Requests from Tor exit nodes"),
      ProxyDetectionTotal("velnor_waf_proxy_detection_total", "Requests detected as proxied"),
      SessionValidationFailures("velnor_waf_session_validation_failures", "Session validation failures"),
      JWTValidationFailures("velnor_waf_jwt_validation_failures", "JWT validation failures"),
      CookieTamperingDetected("velnor_waf_cookie_tampering_detected", "Cookie tampering detected"),
      AuthBypassAttempts("velnor_waf_auth_bypass_attempts", "Authentication bypass attempts detected"),
      MemoryUsageBytes("velnor_waf_memory_usage_bytes", "WAF memory usage in bytes"),
      CacheHitsTotal("velnor_waf_cache_hits_total", "WAF cache hits"),
      CacheMissesTotal("velnor_waf_cache_misses_total", "WAF cache misses"),
      ActiveConnections("velnor_waf_active_connections", "Active WAF connections"),
      CorrelatedThreats("velnor_waf_correlated_threats", "Correlated threats detected", {"threat_type", "severity"}),
      AttackCampaignsDetected("velnor_waf_attack_campaigns_detected", "Attack campaigns detected"),
      ScannerActivityDetected("velnor_waf_scanner_activity_detected", "Scanner activity detected") {}

// The record is allocated once and not deleted, so the reference stays valid until the process
// ends, even for a thread that still counts while static objects are being destroyed.
Metrics& WAFMetrics() {
  // A function-local static is initialised exactly once, also when several threads make the first
  // call together; the others wait for it.
  static Metrics* m = new Metrics();
  return *m;
}

}  // namespace velnor::waf
