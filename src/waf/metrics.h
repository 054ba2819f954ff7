// The WAF's metric families: one process-wide record, counted in memory
// only (the coordinator registers none of them for "/metrics"). Every
// update is safe from any thread.
#pragma once

#include "metrics/family.h"
#include "metrics/metric.h"

namespace velnor::waf {

struct Metrics {
  Metrics();

  // Updated by the middleware and the rule engine.
  metrics::Counter RequestsInspectedTotal;
  metrics::CounterVec RequestsBlockedTotal;  // attack_type, rule_id
  metrics::Counter RequestsAllowedTotal;
  metrics::Counter SQLInjectionAttempts;
  metrics::Counter XSSAttempts;
  metrics::Counter PathTraversalAttempts;
  metrics::Counter CommandInjectionAttempts;
  metrics::Counter RulesEvaluatedTotal;
  metrics::CounterVec RulesTriggeredTotal;  // rule_id, severity
  metrics::Counter RequestBodyInspectedTotal;
  metrics::Counter RequestHeadersInspectedTotal;
  metrics::Counter BodyTruncatedTotal;
  metrics::CounterVec PerVHostRateLimitedRequests;  // vhost, reason
  metrics::GaugeVec VHostAnomalyScore;              // vhost
  metrics::CounterVec VHostAnomalyThrottled;        // vhost
  metrics::CounterVec RateLimitedRequests;          // limit_type, client_ip_range
  metrics::Counter RateLimitViolationsTotal;
  metrics::Histogram InspectionLatencySeconds;
  metrics::Counter DDoSIndicators;

  // Kept for the WAF's wider feature set; nothing in the coordinator
  // updates them.
  metrics::Counter BotRequestsBlocked;
  metrics::Counter RuleEvaluationErrors;
  metrics::Histogram RuleLatencySeconds;
  metrics::Gauge FalsePositiveRate;
  metrics::Counter URLDecodedTotal;
  metrics::Counter BodyParsingErrors;
  metrics::Counter MultipartParsingErrors;
  metrics::CounterVec L4ConnectionRateLimited;  // reason
  metrics::Gauge L4ConcurrentConnections;
  metrics::CounterVec AuditEventsTotal;  // action
  metrics::Gauge AuditBufferSize;
  metrics::Gauge ActiveRateLimits;
  metrics::CounterVec BackendRequestsTotal;          // backend_id
  metrics::CounterVec BackendResponsesTotal;         // backend_id, status_code
  metrics::HistogramVec BackendLatencySeconds;       // backend_id
  metrics::CounterVec BackendCircuitBreakerTrips;    // backend_id
  metrics::CounterVec BackendHealthChecks;           // backend_id, status
  metrics::CounterVec GeoIPBlockedRequests;          // country_code
  metrics::CounterVec IPReputationBlocked;           // reputation_score
  metrics::Counter TORExitNodeRequests;
  metrics::Counter ProxyDetectionTotal;
  metrics::Counter SessionValidationFailures;
  metrics::Counter JWTValidationFailures;
  metrics::Counter CookieTamperingDetected;
  metrics::Counter AuthBypassAttempts;
  metrics::Gauge MemoryUsageBytes;
  metrics::Counter CacheHitsTotal;
  metrics::Counter CacheMissesTotal;
  metrics::Gauge ActiveConnections;
  metrics::CounterVec CorrelatedThreats;  // threat_type, severity
  metrics::Counter AttackCampaignsDetected;
  metrics::Counter ScannerActivityDetected;
};

// The process-wide record, created on first use and never reset.
Metrics& WAFMetrics();

}  // namespace velnor::waf
