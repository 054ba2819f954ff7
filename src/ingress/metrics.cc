/*
 * Builds the ingress metric families, fixing each one's exported name, help text, label names and,
 * for histograms, bucket bounds, and keeps two process-wide objects. One is the family set behind
 * Metrics(); the other is a StartValues holding a pattern, a start time and a signer, which the
 * three accessors at the end share. Each is created inside a function-local static, so the first
 * caller pays for construction and concurrent callers wait for it. Neither is ever deleted, so the
 * references handed out stay valid until the process ends, even during static destruction.
 */
#include "ingress/metrics.h"

#include <re2/re2.h>

#include "core/crypto.h"

namespace velnor::ingress {

// Each call allocates an independent set owned by the caller. Every field of IngressMetrics is
// assigned here, so a field added to the struct needs its own line in this function; otherwise it
// stays a null pointer that readers of Metrics() would dereference.
std::unique_ptr<IngressMetrics> NewIngressMetrics() {
  auto m = std::make_unique<IngressMetrics>();
  // The useful content sits in the labels, since a gauge value cannot hold text such as a version
  // or a region.
  m->IngressInfo = std::make_unique<metrics::GaugeVec>("velnor_ingress_info", "Ingress identity information (version, region, zone)", std::vector<std::string>{"ingress_id", "version", "region", "zone", "hostname"});
  // Latitude and longitude are label strings too, so two spellings of one coordinate, such as 1.5
  // and 1.50, are different label values.
  m->IngressISPInfo = std::make_unique<metrics::GaugeVec>("velnor_ingress_isp_info", "Ingress ISP and geolocation information", std::vector<std::string>{"public_ip", "isp", "country", "city", "latitude", "longitude"});
  m->IngressUptime = std::make_unique<metrics::Gauge>("velnor_ingress_uptime_seconds", "Ingress uptime in seconds");
  m->RequestsPerSecond = std::make_unique<metrics::Gauge>("velnor_ingress_requests_per_second", "Current HTTP requests per second");
  m->ActiveConnections = std::make_unique<metrics::Gauge>("velnor_ingress_active_connections", "Current active HTTP connections");
  m->RequestsInFlight = std::make_unique<metrics::Gauge>("velnor_ingress_requests_in_flight", "Requests currently being processed");
  // Labelled by category rather than by exact status code, which keeps the number of series small.
  m->ResponseCodesTotal = std::make_unique<metrics::CounterVec>("velnor_ingress_response_codes_total", "Total HTTP responses by status code category", std::vector<std::string>{"code_category"});
  // The bounds are powers of ten from 100 to 100,000,000 bytes: a body of 5,000 bytes lies between
  // the 1,000 and 10,000 bounds.
  m->RequestSizeBytes = std::make_unique<metrics::Histogram>("velnor_ingress_request_size_bytes", "HTTP request body size distribution", std::vector<double>{100, 1000, 10000, 100000, 1000000, 10000000, 100000000});
  // Same bounds as the request sizes, so the two distributions can be compared bucket by bucket;
  // change both together.
  m->ResponseSizeBytes = std::make_unique<metrics::Histogram>("velnor_ingress_response_size_bytes", "HTTP response body size distribution", std::vector<double>{100, 1000, 10000, 100000, 1000000, 10000000, 100000000});
  m->ConnectionReuseRate = std::make_unique<metrics::Gauge>("velnor_ingress_connection_reuse_rate", "Connection reuse rate percentage (0-100)");
  // Bounds are in seconds, from 10 ms to 5 s. An observation given in milliseconds, say 250, would
  // land above all of them.
  m->TLSHandshakeDuration = std::make_unique<metrics::Histogram>("velnor_ingress_tls_handshake_duration_seconds", "TLS handshake duration", std::vector<double>{0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5});
  m->BackendsActive = std::make_unique<metrics::Gauge>("velnor_ingress_backends_active", "Number of healthy backends");
  m->BackendsUnhealthy = std::make_unique<metrics::Gauge>("velnor_ingress_backends_unhealthy", "Number of unhealthy backends");
  // The state is a label, not the gauge's value, so one backend has a separate series per state.
  // Moving a backend to a new state therefore means updating the old state's series as well as the
  // new one.
  m->CircuitBreakerState = std::make_unique<metrics::GaugeVec>("velnor_ingress_circuit_breaker_state", "Circuit breaker state per backend", std::vector<std::string>{"backend_id", "state"});
  // The handshake bounds plus one at 10 s. Each backend_id has its own histogram, so the cost of
  // these nine bounds is multiplied by the number of backends.
  m->BackendResponseTime = std::make_unique<metrics::HistogramVec>("velnor_ingress_backend_response_time_seconds", "Backend response time distribution", std::vector<std::string>{"backend_id"}, std::vector<double>{0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});
  m->BackendErrorsTotal = std::make_unique<metrics::CounterVec>("velnor_ingress_backend_errors_total", "Total backend errors by type", std::vector<std::string>{"error_type"});
  // One series per pair of route and host: 20 routes seen under 3 hosts each make 60 series.
  m->RouteHitsTotal = std::make_unique<metrics::CounterVec>("velnor_ingress_route_hits_total", "Total route hit counts", std::vector<std::string>{"route_id", "host"});
  m->RoutingDecisionsTotal = std::make_unique<metrics::CounterVec>("velnor_ingress_routing_decisions_total", "Total routing decisions", std::vector<std::string>{"decision"});
  m->WAFRulesTriggeredTotal = std::make_unique<metrics::CounterVec>("velnor_ingress_waf_rules_triggered_total", "Total WAF rules triggered", std::vector<std::string>{"rule_id", "severity"});
  m->WAFBlocksTotal = std::make_unique<metrics::CounterVec>("velnor_ingress_waf_blocks_total", "Total requests blocked by WAF", std::vector<std::string>{"category", "severity"});
  m->WAFSQLInjectionAttempts = std::make_unique<metrics::Counter>("velnor_ingress_waf_sql_injection_attempts_total", "Total SQL injection attempts blocked");
  m->WAFXSSAttempts = std::make_unique<metrics::Counter>("velnor_ingress_waf_xss_attempts_total", "Total XSS attempts blocked");
  m->WAFRateLimitViolations = std::make_unique<metrics::Counter>("velnor_ingress_waf_rate_limit_violations_total", "Total rate limit violations");
  m->WAFIPBlocksTotal = std::make_unique<metrics::Counter>("velnor_ingress_waf_ip_blocks_total", "Total IPs blocked by WAF");
  m->WAFAuthFailuresTotal = std::make_unique<metrics::CounterVec>("velnor_ingress_waf_auth_failures_total", "Total authentication failures", std::vector<std::string>{"reason"});
  m->WAFCertValidationErrors = std::make_unique<metrics::Counter>("velnor_ingress_waf_cert_validation_errors_total", "Total certificate validation errors");
  m->CPUUsagePercent = std::make_unique<metrics::Gauge>("velnor_ingress_cpu_usage_percent", "Ingress CPU usage percentage");
  m->MemoryUsageBytes = std::make_unique<metrics::Gauge>("velnor_ingress_memory_usage_bytes", "Ingress memory usage in bytes");
  m->MemoryUsagePercent = std::make_unique<metrics::Gauge>("velnor_ingress_memory_usage_percent", "Ingress memory usage percentage");
  // The exported name differs from the field name; look for "concurrent_tasks" when matching this
  // field to stored history.
  m->GoroutinesCount = std::make_unique<metrics::Gauge>("velnor_ingress_concurrent_tasks", "Current number of concurrent tasks of the ingress process");
  m->FilesOpen = std::make_unique<metrics::Gauge>("velnor_ingress_files_open", "Current number of open file descriptors");
  m->BandwidthInBytes = std::make_unique<metrics::Counter>("velnor_ingress_bandwidth_in_bytes_total", "Total inbound bandwidth in bytes");
  m->BandwidthOutBytes = std::make_unique<metrics::Counter>("velnor_ingress_bandwidth_out_bytes_total", "Total outbound bandwidth in bytes");
  m->BandwidthPerRouteBytes = std::make_unique<metrics::CounterVec>("velnor_ingress_bandwidth_per_route_bytes_total", "Bandwidth per route in bytes", std::vector<std::string>{"route_id"});
  m->PacketsInTotal = std::make_unique<metrics::Counter>("velnor_ingress_packets_in_total", "Total packets received");
  m->PacketsOutTotal = std::make_unique<metrics::Counter>("velnor_ingress_packets_out_total", "Total packets sent");
  m->ConnectionDropsTotal = std::make_unique<metrics::Counter>("velnor_ingress_connection_drops_total", "Total connections dropped");
  m->LoadBalancersActive = std::make_unique<metrics::Gauge>("velnor_ingress_load_balancers_active", "Number of active load balancers");
  m->StickySessionsActive = std::make_unique<metrics::Gauge>("velnor_ingress_sticky_sessions_active", "Number of active sticky sessions");
  m->SessionAffinityHitsTotal = std::make_unique<metrics::Counter>("velnor_ingress_session_affinity_hits_total", "Total session affinity hits");
  m->SessionAffinityMissesTotal = std::make_unique<metrics::Counter>("velnor_ingress_session_affinity_misses_total", "Total session affinity misses");
  // A plain counter per backend, not a histogram: the distribution comes from comparing the
  // backends' counts with each other.
  m->BackendSelectionDist = std::make_unique<metrics::CounterVec>("velnor_ingress_backend_selection_distribution_total", "Backend selection distribution", std::vector<std::string>{"backend_id"});
  m->HealthCheckResultsTotal = std::make_unique<metrics::CounterVec>("velnor_ingress_health_check_results_total", "Health check results", std::vector<std::string>{"backend_id", "result"});
  m->FailoverEventsTotal = std::make_unique<metrics::Counter>("velnor_ingress_failover_events_total", "Total failover events");
  m->CacheHitsTotal = std::make_unique<metrics::Counter>("velnor_ingress_cache_hits_total", "Total cache hits");
  m->CacheMissesTotal = std::make_unique<metrics::Counter>("velnor_ingress_cache_misses_total", "Total cache misses");
  // A fraction, unlike ConnectionReuseRate, whose help text gives a percentage: three in four is
  // 0.75 here and 75 there.
  m->CacheHitRate = std::make_unique<metrics::Gauge>("velnor_ingress_cache_hit_rate", "Cache hit rate (0.0-1.0)");
  m->CacheSizeBytes = std::make_unique<metrics::Gauge>("velnor_ingress_cache_size_bytes", "Current cache size in bytes");
  m->WebSocketConnectionsActive = std::make_unique<metrics::Gauge>("velnor_ingress_websocket_connections_active", "Current active WebSocket connections");
  m->WebSocketMessagesIn = std::make_unique<metrics::Counter>("velnor_ingress_websocket_messages_in_total", "Total WebSocket messages received");
  m->WebSocketMessagesOut = std::make_unique<metrics::Counter>("velnor_ingress_websocket_messages_out_total", "Total WebSocket messages sent");
  m->SSEConnectionsActive = std::make_unique<metrics::Gauge>("velnor_ingress_sse_connections_active", "Current active SSE (Server-Sent Events) connections");  return m;
}

namespace {

// Groups the three values so that a single initialisation creates them all. The signer contains a
// mutex, so this object can be neither copied nor moved and has to stay where it was constructed.
struct StartValues {
  // The optional group lets a single character pass while forcing a longer label to end in a
  // letter or digit: "a" and "a-1" match, "-a", "a-", "A" and the empty string do not.
  re2::RE2 label{"^[a-z0-9]([a-z0-9-]*[a-z0-9])?$"};
  // Read while the object is constructed, that is at the first call of any of the three accessors,
  // and fixed from then on.
  Time started = SystemClock().Now().UTC();
  StickySigner signer;
  StartValues() {
    // No lock is needed here, because no other thread can reach the signer until the static
    // initialisation in Start() has finished.
    if (auto key = core::RandomBytes(32)) signer.key = std::move(*key);
  }
};

StartValues& Start() {
  // Held by pointer so that no destructor runs at exit, when other threads may still be using the
  // pattern or the signer's mutex.
  static StartValues* v = new StartValues();
  return *v;
}

}  // namespace

const IngressMetrics& Metrics() {
  // release() hands the set to a pointer that is never freed. The const reference keeps callers
  // from replacing a family, but the families themselves stay mutable through it, because a const
  // unique_ptr still points to a non-const object.
  static const IngressMetrics* m = NewIngressMetrics().release();
  return *m;
}

// Matching against a const RE2 is thread-safe, so callers can share this one compiled pattern
// without a lock.
const re2::RE2& ValidDNSLabel() { return Start().label; }
Time IngressStartTime() { return Start().started; }
// Callers share one signer through a mutable reference and no lock is taken here; holding mu while
// touching key is up to them.
StickySigner& GlobalSigner() { return Start().signer; }

}  // namespace velnor::ingress
