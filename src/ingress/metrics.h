// The ingress metric families and the ingress component's start-up values.
// The families are built once per process and never registered: the
// coordinator's "/metrics" shows none of them and nothing records into them.
// Some of their names are those under which the coordinator's views read
// ingress figures back from metric history.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/time.h"
#include "metrics/family.h"
#include "metrics/metric.h"

namespace re2 {
class RE2;
}

namespace velnor::ingress {

struct IngressMetrics {
  std::unique_ptr<metrics::GaugeVec> IngressInfo;
  std::unique_ptr<metrics::GaugeVec> IngressISPInfo;
  std::unique_ptr<metrics::Gauge> IngressUptime;
  std::unique_ptr<metrics::Gauge> RequestsPerSecond;
  std::unique_ptr<metrics::Gauge> ActiveConnections;
  std::unique_ptr<metrics::Gauge> RequestsInFlight;
  std::unique_ptr<metrics::CounterVec> ResponseCodesTotal;
  std::unique_ptr<metrics::Histogram> RequestSizeBytes;
  std::unique_ptr<metrics::Histogram> ResponseSizeBytes;
  std::unique_ptr<metrics::Gauge> ConnectionReuseRate;
  std::unique_ptr<metrics::Histogram> TLSHandshakeDuration;
  std::unique_ptr<metrics::Gauge> BackendsActive;
  std::unique_ptr<metrics::Gauge> BackendsUnhealthy;
  std::unique_ptr<metrics::GaugeVec> CircuitBreakerState;
  std::unique_ptr<metrics::HistogramVec> BackendResponseTime;
  std::unique_ptr<metrics::CounterVec> BackendErrorsTotal;
  std::unique_ptr<metrics::CounterVec> RouteHitsTotal;
  std::unique_ptr<metrics::CounterVec> RoutingDecisionsTotal;
  std::unique_ptr<metrics::CounterVec> WAFRulesTriggeredTotal;
  std::unique_ptr<metrics::CounterVec> WAFBlocksTotal;
  std::unique_ptr<metrics::Counter> WAFSQLInjectionAttempts;
  std::unique_ptr<metrics::Counter> WAFXSSAttempts;
  std::unique_ptr<metrics::Counter> WAFRateLimitViolations;
  std::unique_ptr<metrics::Counter> WAFIPBlocksTotal;
  std::unique_ptr<metrics::CounterVec> WAFAuthFailuresTotal;
  std::unique_ptr<metrics::Counter> WAFCertValidationErrors;
  std::unique_ptr<metrics::Gauge> CPUUsagePercent;
  std::unique_ptr<metrics::Gauge> MemoryUsageBytes;
  std::unique_ptr<metrics::Gauge> MemoryUsagePercent;
  std::unique_ptr<metrics::Gauge> GoroutinesCount;
  std::unique_ptr<metrics::Gauge> FilesOpen;
  std::unique_ptr<metrics::Counter> BandwidthInBytes;
  std::unique_ptr<metrics::Counter> BandwidthOutBytes;
  std::unique_ptr<metrics::CounterVec> BandwidthPerRouteBytes;
  std::unique_ptr<metrics::Counter> PacketsInTotal;
  std::unique_ptr<metrics::Counter> PacketsOutTotal;
  std::unique_ptr<metrics::Counter> ConnectionDropsTotal;
  std::unique_ptr<metrics::Gauge> LoadBalancersActive;
  std::unique_ptr<metrics::Gauge> StickySessionsActive;
  std::unique_ptr<metrics::Counter> SessionAffinityHitsTotal;
  std::unique_ptr<metrics::Counter> SessionAffinityMissesTotal;
  std::unique_ptr<metrics::CounterVec> BackendSelectionDist;
  std::unique_ptr<metrics::CounterVec> HealthCheckResultsTotal;
  std::unique_ptr<metrics::Counter> FailoverEventsTotal;
  std::unique_ptr<metrics::Counter> CacheHitsTotal;
  std::unique_ptr<metrics::Counter> CacheMissesTotal;
  std::unique_ptr<metrics::Gauge> CacheHitRate;
  std::unique_ptr<metrics::Gauge> CacheSizeBytes;
  std::unique_ptr<metrics::Gauge> WebSocketConnectionsActive;
  std::unique_ptr<metrics::Counter> WebSocketMessagesIn;
  std::unique_ptr<metrics::Counter> WebSocketMessagesOut;
  std::unique_ptr<metrics::Gauge> SSEConnectionsActive;};

// The process's family set, built at the first call (thread-safe).
const IngressMetrics& Metrics();
// A new family set, unregistered.
std::unique_ptr<IngressMetrics> NewIngressMetrics();

// The sticky-session signer of the ingress component: a mutex and a key of
// 32 random bytes (empty when the random source failed).
struct StickySigner {
  std::mutex mu;
  std::string key;
};

// Start-up values kept for the process: one DNS label of lower-case
// letters, digits and inner hyphens; the start time; the signer.
const re2::RE2& ValidDNSLabel();
Time IngressStartTime();
StickySigner& GlobalSigner();

}  // namespace velnor::ingress
