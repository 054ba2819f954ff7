// The host firewall's metric families, made once on first use. None is
// registered on the process registry, so none shows on /metrics; only the
// two ban-operation counters ever change.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "metrics/family.h"
#include "metrics/metric.h"

namespace velnor::hostfw {

struct EnhancedMetrics {
  metrics::Counter sync_operations_total, sync_errors_total;
  metrics::Histogram sync_duration_seconds;
  metrics::Counter rules_applied_total;
  metrics::Gauge last_sync_age_seconds;
  metrics::CounterVec ban_operations_total, unban_operations_total;
  metrics::GaugeVec active_bans;
  metrics::HistogramVec ban_duration_seconds;
  metrics::CounterVec jail_health_checks, jail_health_failures, failed_auth_attempts;
  metrics::Gauge threat_intel_feeds_active;
  metrics::Counter threat_intel_updates_total;
  metrics::Gauge threat_intel_entries;
  metrics::CounterVec threat_intel_hits_total;
  metrics::Gauge threat_intel_stale_seconds;
  metrics::CounterVec blacklist_hits_total, reputation_blocked_total;
  metrics::Gauge rate_limit_rules_active;
  metrics::CounterVec rate_limit_enforcements;
  metrics::Counter rate_limit_bypasses;
  metrics::Gauge active_rate_limit_entries;
  metrics::CounterVec security_events_total;
  metrics::GaugeVec security_event_rate;
  metrics::Counter critical_alerts_total;
  metrics::CounterVec brute_force_detections;
  metrics::Counter port_scan_detections;
  metrics::Gauge packet_processing_rate, avg_rule_evaluation_time_ns, rule_cache_hit_rate, memory_usage_bytes,
      cpu_percent, active_connections, connection_rate;
  metrics::Counter connection_table_full;
  metrics::CounterVec connection_timeouts;
  metrics::Counter stateful_inspections;
  metrics::CounterVec most_hit_rules, least_hit_rules;
  metrics::Counter rule_evaluation_skips;
  metrics::Gauge dynamic_rules_active;
  metrics::Counter auto_generated_rules;

  EnhancedMetrics();
  // The family names in declaration order ("velnor_firewall_...").
  std::vector<std::string> Names() const;
};

struct Metrics {
  metrics::Gauge rules_total;
  metrics::Counter packets_allowed_total;
  metrics::CounterVec packets_dropped_total, rule_hits_total;
  metrics::Counter evaluation_errors_total;

  Metrics();
  std::vector<std::string> Names() const;
};

// The process-wide families.
EnhancedMetrics& GetEnhancedMetrics();
Metrics& GetMetrics();

// The ban and unban counters (label "jail").
inline metrics::CounterVec& BanOperationsTotal() { return GetEnhancedMetrics().ban_operations_total; }
inline metrics::CounterVec& UnbanOperationsTotal() { return GetEnhancedMetrics().unban_operations_total; }

}  // namespace velnor::hostfw
