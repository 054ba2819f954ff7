// The coordinator's self-metric set: 82 families about enrolment,
// certificates, authentication, API traffic, databases, access rules, nodes,
// the process, events, queues, audit and configuration. None of them is
// registered: they show neither on "/metrics" nor in the metric history.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "metrics/family.h"
#include "metrics/metric.h"

namespace velnor::metrics {

// Every family starts at zero with no series. A field may be reset to
// nullptr (tests); the recorders and collectors then skip it. The fields are
// set while the record is built and only read afterwards, so the record
// needs no lock; the families are thread-safe.
struct EnhancedMetrics {
  using Names = std::vector<std::string>;
  using Bounds = std::vector<double>;

  // Written out because declaring the copy constructor below takes away the implicit default one.
  // It runs every initialiser that follows, so a fresh record has no null field.
  EnhancedMetrics() = default;
  // Deleting the copies also leaves the record without move operations, so references to it cannot
  // be split from its counters by a stray copy or move.
  EnhancedMetrics(const EnhancedMetrics&) = delete;
  EnhancedMetrics& operator=(const EnhancedMetrics&) = delete;

  // One series per distinct status. Duration and failure reason are separate fields, and nothing
  // in the record ties them together, so a recorder has to update each one itself.
  std::unique_ptr<CounterVec> EnrollmentRequestsTotal = std::make_unique<CounterVec>(
      "velnor_coordinator_enrollment_requests_total", "Enrollment requests by status", Names{"status"});
  // Limits are in seconds and rise from 10 ms to 5 s. A request of 0.03 s falls between 0.02 and
  // 0.05; anything slower than 5 s lies past the last limit.
  std::unique_ptr<Histogram> EnrollmentDurationSeconds = std::make_unique<Histogram>(
      "velnor_coordinator_enrollment_duration_seconds", "Time to process enrollment request",
      Bounds{0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5});
  std::unique_ptr<CounterVec> EnrollmentFailuresTotal = std::make_unique<CounterVec>(
      "velnor_coordinator_enrollment_failures_total", "Enrollment failures by reason", Names{"reason"});
  std::unique_ptr<Counter> NodeReenrollmentTotal =
      std::make_unique<Counter>("velnor_coordinator_node_reenrollment_total", "Node re-enrollment requests");
  std::unique_ptr<CounterVec> CertIssuanceTotal = std::make_unique<CounterVec>(
      "velnor_coordinator_cert_issuance_total", "Certificates issued by cert type", Names{"cert_type"});
  // The limits equal those of the enrolment histogram, so the two compare bucket by bucket. There
  // is no cert_type label, so a slow type cannot be singled out here.
  std::unique_ptr<Histogram> CertIssuanceDurationSeconds = std::make_unique<Histogram>(
      "velnor_coordinator_cert_issuance_duration_seconds", "Time to issue a certificate",
      Bounds{0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5});
  std::unique_ptr<Counter> CertValidationFailures = std::make_unique<Counter>(
      "velnor_coordinator_cert_validation_failures", "Certificate validation failures");
  std::unique_ptr<CounterVec> CertRevocationTotal = std::make_unique<CounterVec>(
      "velnor_coordinator_cert_revocation_total", "Certificates revoked by reason", Names{"reason"});
  std::unique_ptr<CounterVec> CertRenewalTotal = std::make_unique<CounterVec>(
      "velnor_coordinator_cert_renewal_total", "Certificates renewed by cert type", Names{"cert_type"});
  // A gauge, since the figure must be able to fall again. The 30 days stand only in the help text,
  // so whoever sets the gauge has to apply that limit.
  std::unique_ptr<Gauge> CertExpiringSoon = std::make_unique<Gauge>("velnor_coordinator_cert_expiring_soon",
                                                                    "Certificates expiring within 30 days");
  // A counter does not go back down, so one expired certificate keeps this above zero until the
  // process ends.
  std::unique_ptr<Counter> CertExpiredTotal = std::make_unique<Counter>(
      "velnor_coordinator_cert_expired_total", "Expired certificates (should be zero)");
  std::unique_ptr<Gauge> CertChainLength =
      std::make_unique<Gauge>("velnor_coordinator_cert_chain_length", "Current certificate chain length");
  std::unique_ptr<CounterVec> AuthAttemptsTotal = std::make_unique<CounterVec>(
      "velnor_coordinator_auth_attempts_total", "Authentication attempts by result", Names{"result"});
  std::unique_ptr<CounterVec> AuthFailuresTotal = std::make_unique<CounterVec>(
      "velnor_coordinator_auth_failures_total", "Authentication failures by reason", Names{"reason"});
  std::unique_ptr<Counter> TokenValidationFailures =
      std::make_unique<Counter>("velnor_coordinator_token_validation_failures", "Token validation failures");
  std::unique_ptr<Counter> AuthTokenIssued =
      std::make_unique<Counter>("velnor_coordinator_auth_token_issued", "Auth tokens issued");
  std::unique_ptr<Gauge> SessionActive =
      std::make_unique<Gauge>("velnor_coordinator_session_active", "Active user sessions");
  std::unique_ptr<Counter> SessionExpiryTotal =
      std::make_unique<Counter>("velnor_coordinator_session_expiry_total", "Sessions expired");
  std::unique_ptr<Counter> BruteForceAttempts = std::make_unique<Counter>(
      "velnor_coordinator_brute_force_attempts", "Brute force login attempts detected");
  // Two labels multiply: 20 endpoints answering with 5 different codes make up to 100 series. An
  // endpoint value that contained ids would add series for each id.
  std::unique_ptr<CounterVec> APIRequestsTotal = std::make_unique<CounterVec>(
      "velnor_coordinator_api_requests_total", "API requests by endpoint and status code",
      Names{"endpoint", "status_code"});
  std::unique_ptr<HistogramVec> APILatencySeconds = std::make_unique<HistogramVec>(
      "velnor_coordinator_api_latency_seconds", "API response latency by endpoint", Names{"endpoint"},
      Bounds{0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5});
  std::unique_ptr<CounterVec> APIErrorsTotal =
      std::make_unique<CounterVec>("velnor_coordinator_api_errors_total",
                                   "API errors by endpoint and error type", Names{"endpoint", "error_type"});
  std::unique_ptr<Counter> APIRateLimitedTotal =
      std::make_unique<Counter>("velnor_coordinator_api_rate_limited_total", "API requests rate-limited");
  // Tracks requests in flight, so a raise at the start needs a matching drop on every way out,
  // errors included; a missed drop would leave the figure too high for good.
  std::unique_ptr<Gauge> APICurrentRequests =
      std::make_unique<Gauge>("velnor_coordinator_api_current_requests", "Currently processing API requests");
  // The limits here are bytes, not seconds: 3000 bytes fall between 1000 and 5000. Requests and
  // responses share the endpoint label, so their sizes cannot be told apart.
  std::unique_ptr<HistogramVec> APIPayloadSizeBytes = std::make_unique<HistogramVec>(
      "velnor_coordinator_api_payload_size_bytes", "Request/response payload size by endpoint",
      Names{"endpoint"}, Bounds{100, 500, 1000, 5000, 10000, 50000, 100000, 500000, 1000000});
  std::unique_ptr<Counter> APIKeyRotationTotal =
      std::make_unique<Counter>("velnor_coordinator_api_key_rotation_total", "API key rotation operations");
  // Limits run from 1 ms to 1 s, so a query of 3 s and one of 30 s both lie past the last limit
  // and look alike by bucket.
  std::unique_ptr<HistogramVec> DBQueryDurationSeconds = std::make_unique<HistogramVec>(
      "velnor_coordinator_db_query_duration_seconds", "Database query duration by operation type",
      Names{"operation"}, Bounds{0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1});
  std::unique_ptr<CounterVec> DBQueriesTotal = std::make_unique<CounterVec>(
      "velnor_coordinator_db_queries_total", "Total database queries by operation type", Names{"operation"});
  std::unique_ptr<CounterVec> DBErrorsTotal = std::make_unique<CounterVec>(
      "velnor_coordinator_db_errors_total", "Database errors by error type", Names{"error_type"});
  std::unique_ptr<Gauge> DBConnectionPoolActive =
      std::make_unique<Gauge>("velnor_coordinator_db_pool_active", "Active PostgreSQL connections");
  std::unique_ptr<Gauge> DBConnectionPoolIdle =
      std::make_unique<Gauge>("velnor_coordinator_db_pool_idle", "Idle PostgreSQL connections");
  std::unique_ptr<Gauge> DBConnectionPoolWaiters = std::make_unique<Gauge>(
      "velnor_coordinator_db_pool_waiters", "Tasks waiting for a PostgreSQL connection");
  // A gauge in spite of its _total name, so a total kept elsewhere can be copied in with a plain
  // set. A counter would need the difference since the last copy.
  std::unique_ptr<Gauge> DBWriteOpsTotal =
      std::make_unique<Gauge>("velnor_coordinator_db_write_ops_total", "Total SQLite write operations");
  std::unique_ptr<Gauge> DBReadOpsTotal =
      std::make_unique<Gauge>("velnor_coordinator_db_read_ops_total", "Total SQLite read operations");
  std::unique_ptr<Gauge> DBLockContention =
      std::make_unique<Gauge>("velnor_coordinator_db_lock_contention", "SQLite lock contention percentage");
  std::unique_ptr<Histogram> DBBackupDurationSeconds =
      std::make_unique<Histogram>("velnor_coordinator_db_backup_duration_seconds", "Database backup duration",
                                  Bounds{1, 2, 5, 10, 20, 30, 60, 120, 300});
  // An age grows by itself, so the gauge must be refreshed even when no backup runs. Until it is
  // first set it reads 0, the same as a backup that has just finished.
  std::unique_ptr<Gauge> DBBackupLastAgeSeconds = std::make_unique<Gauge>(
      "velnor_coordinator_db_backup_last_age_seconds", "Seconds since last successful backup");
  std::unique_ptr<Gauge> ACLRulesTotal =
      std::make_unique<Gauge>("velnor_coordinator_acl_rules_total", "Total active ACL rules");
  std::unique_ptr<Counter> ACLEvaluationsTotal =
      std::make_unique<Counter>("velnor_coordinator_acl_evaluations_total", "ACL rule evaluations");
  // One series per distinct rule_id, so the family grows with the number of rules that have been
  // hit, not with the traffic.
  std::unique_ptr<CounterVec> ACLHitsTotal = std::make_unique<CounterVec>(
      "velnor_coordinator_acl_hits_total", "ACL rule hits by rule_id", Names{"rule_id"});
  // A miss has no rule to name, so it cannot be a series of ACLHitsTotal and needs a counter of
  // its own.
  std::unique_ptr<Counter> ACLMissesTotal = std::make_unique<Counter>(
      "velnor_coordinator_acl_misses_total", "ACL evaluations with no matching rule");
  std::unique_ptr<CounterVec> ACLChangesTotal = std::make_unique<CounterVec>(
      "velnor_coordinator_acl_changes_total", "ACL rule changes by operation", Names{"operation"});
  std::unique_ptr<Gauge> ActiveNodesTotal =
      std::make_unique<Gauge>("velnor_coordinator_active_nodes", "Currently active/enrolled nodes");
  std::unique_ptr<Counter> NodeHeartbeatsTotal =
      std::make_unique<Counter>("velnor_coordinator_heartbeats_total", "Total heartbeats received");
  std::unique_ptr<Counter> NodeHeartbeatLate = std::make_unique<Counter>(
      "velnor_coordinator_heartbeat_late", "Late heartbeats (beyond expected interval)");
  std::unique_ptr<Counter> NodeOfflineTotal =
      std::make_unique<Counter>("velnor_coordinator_node_offline_total", "Nodes marked offline");
  std::unique_ptr<Gauge> HeapAllocatedBytes = std::make_unique<Gauge>(
      "velnor_coordinator_heap_allocated_bytes", "Heap memory allocated and in use, in bytes");
  // ProcessStatsCollector measures from its own creation, so the figure leaves out whatever time
  // the process ran before the collector was built.
  std::unique_ptr<Gauge> UptimeSeconds =
      std::make_unique<Gauge>("velnor_coordinator_uptime_seconds", "Coordinator uptime in seconds");
  std::unique_ptr<Gauge> TaskCount =
      std::make_unique<Gauge>("velnor_coordinator_tasks", "Current number of threads of the process");
  // A runtime reading carries a running total while a counter takes increments, so a sampler has
  // to remember the total it saw last: going from 7 to 9 adds 2.
  std::unique_ptr<Counter> GCCyclesTotal =
      std::make_unique<Counter>("velnor_coordinator_gc_cycles_total", "Garbage collection cycles completed");
  // Meant for pauses of real cycles. Observing the default zero pause at every sample would fill
  // the lowest bucket with cycles that never took place.
  std::unique_ptr<Histogram> GCPauseSeconds =
      std::make_unique<Histogram>("velnor_coordinator_gc_pause_seconds", "GC pause duration",
                                  Bounds{0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1});
  std::unique_ptr<Gauge> CPUPercent =
      std::make_unique<Gauge>("velnor_coordinator_cpu_percent", "Coordinator CPU usage percentage");
  std::unique_ptr<Gauge> ProcessRSSMemoryBytes = std::make_unique<Gauge>(
      "velnor_coordinator_process_rss_bytes", "Resident set size (RSS) memory in bytes");
  // The collector divides by 1024 twice, so 52428800 bytes read as 50 here, while dividing the
  // byte gauge by a million would give about 52.4.
  std::unique_ptr<Gauge> ProcessRSSMemoryMB = std::make_unique<Gauge>(
      "velnor_coordinator_process_rss_mb", "Resident set size (RSS) memory in megabytes");
  std::unique_ptr<Gauge> ProcessUptimeSeconds =
      std::make_unique<Gauge>("velnor_coordinator_process_uptime_seconds", "Process uptime in seconds");
  std::unique_ptr<Gauge> ProcessCPUTimeSeconds = std::make_unique<Gauge>(
      "velnor_coordinator_process_cpu_time_seconds", "Total CPU time consumed by process");
  std::unique_ptr<Gauge> ProcessUserTimeSeconds =
      std::make_unique<Gauge>("velnor_coordinator_process_user_time_seconds", "User-mode CPU time");
  std::unique_ptr<Gauge> ProcessSystemTimeSeconds =
      std::make_unique<Gauge>("velnor_coordinator_process_system_time_seconds", "Kernel-mode CPU time");
  std::unique_ptr<Gauge> ProcessOpenFDs =
      std::make_unique<Gauge>("velnor_coordinator_process_open_fds", "Open file descriptors");
  std::unique_ptr<Gauge> ProcessFDLimit =
      std::make_unique<Gauge>("velnor_coordinator_process_fd_limit", "Maximum file descriptors (ulimit -n)");
  // Follows from the two gauges above: 256 open descriptors under a limit of 1024 are 25 percent.
  // It is stored separately, so it goes stale if only the others are set.
  std::unique_ptr<Gauge> ProcessFDUsagePercent = std::make_unique<Gauge>(
      "velnor_coordinator_process_fd_usage_percent", "File descriptor usage percentage");
  // A counter, unlike the CPU time gauges above. Where the source is a running total, only the
  // growth may be added: readings of 100 and then 150 must add 100 and 50, or the count ends at
  // 250.
  std::unique_ptr<Counter> ProcessVoluntaryContextSwitches = std::make_unique<Counter>(
      "velnor_coordinator_process_voluntary_ctx_switches", "Voluntary context switches");
  std::unique_ptr<Counter> ProcessInvoluntaryContextSwitches = std::make_unique<Counter>(
      "velnor_coordinator_process_involuntary_ctx_switches", "Involuntary context switches (preemptions)");
  std::unique_ptr<Counter> ProcessMinorPageFaults = std::make_unique<Counter>(
      "velnor_coordinator_process_minor_page_faults", "Minor page faults (handled without I/O)");
  std::unique_ptr<Counter> ProcessMajorPageFaults = std::make_unique<Counter>(
      "velnor_coordinator_process_major_page_faults", "Major page faults (required I/O)");
  // Independent of ProcessOpenFDs although the help text is the same: setting one leaves the other
  // as it was.
  std::unique_ptr<Gauge> FDOpenCount =
      std::make_unique<Gauge>("velnor_coordinator_fd_open_count", "Open file descriptors");
  std::unique_ptr<CounterVec> EventsBroadcastTotal =
      std::make_unique<CounterVec>("velnor_coordinator_events_broadcast_total",
                                   "Events broadcast to nodes by event type", Names{"event_type"});
  // Subscribers leave as well as join, hence gauges. A type that loses its last subscriber has to
  // be set to 0, or its series keeps showing the old number.
  std::unique_ptr<GaugeVec> EventSubscriberCount = std::make_unique<GaugeVec>(
      "velnor_coordinator_event_subscribers", "Event subscribers by event type", Names{"event_type"});
  std::unique_ptr<Counter> EventDeliveryFailures =
      std::make_unique<Counter>("velnor_coordinator_event_delivery_failures", "Event delivery failures");
  // One observation covers delivery to all nodes, so the slowest node decides it. The limits go
  // one step past the enrolment ones, to 10 s.
  std::unique_ptr<Histogram> EventDeliveryLatency = std::make_unique<Histogram>(
      "velnor_coordinator_event_delivery_latency_seconds", "Time to deliver event to all nodes",
      Bounds{0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10});
  std::unique_ptr<GaugeVec> QueueDepth = std::make_unique<GaugeVec>(
      "velnor_coordinator_queue_depth", "Current queue depth by topic", Names{"topic"});
  std::unique_ptr<CounterVec> QueueMessagesPublished = std::make_unique<CounterVec>(
      "velnor_coordinator_queue_messages_published", "Messages published to queue by topic", Names{"topic"});
  std::unique_ptr<CounterVec> QueueMessagesConsumed = std::make_unique<CounterVec>(
      "velnor_coordinator_queue_messages_consumed", "Messages consumed from queue by topic", Names{"topic"});
  std::unique_ptr<GaugeVec> QueueConsumerLag = std::make_unique<GaugeVec>(
      "velnor_coordinator_queue_consumer_lag", "Message consumer lag by topic", Names{"topic"});
  // The name gives no unit, but the limits equal those of DBQueryDurationSeconds, so values have
  // to be in seconds. A latency of 20 ms recorded as 20 would land past the last limit.
  std::unique_ptr<HistogramVec> QueueProcessingLatency = std::make_unique<HistogramVec>(
      "velnor_coordinator_queue_processing_latency", "Message processing latency by topic", Names{"topic"},
      Bounds{0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1});
  std::unique_ptr<CounterVec> AuditEventsTotal = std::make_unique<CounterVec>(
      "velnor_coordinator_audit_events_total", "Audit events logged by event type", Names{"event_type"});
  std::unique_ptr<Counter> AuditWriteErrors =
      std::make_unique<Counter>("velnor_coordinator_audit_write_errors", "Audit log write errors");
  std::unique_ptr<Gauge> AuditLogSizeBytes =
      std::make_unique<Gauge>("velnor_coordinator_audit_log_size_bytes", "Current audit log size");
  // Label values go in the order key, operation; swapping them would start a different series. Ten
  // keys with three operations make up to 30 series.
  std::unique_ptr<CounterVec> ConfigChangesTotal =
      std::make_unique<CounterVec>("velnor_coordinator_config_changes_total",
                                   "Configuration changes by key and operation", Names{"key", "operation"});
  std::unique_ptr<Counter> ConfigValidationErrors = std::make_unique<Counter>(
      "velnor_coordinator_config_validation_errors", "Configuration validation errors");
  // Limits run from 100 ms to one minute, so syncs shorter than 100 ms all share the first bucket.
  std::unique_ptr<Histogram> ConfigSyncDurationSeconds = std::make_unique<Histogram>(
      "velnor_coordinator_config_sync_duration_seconds", "Time to sync configuration to nodes",
      Bounds{0.1, 0.2, 0.5, 1, 2, 5, 10, 30, 60});
  // Needs refreshing between syncs, as with the backup age; an unset 0 cannot be told from a sync
  // that has just ended.
  std::unique_ptr<Gauge> ConfigLastSyncAgeSeconds = std::make_unique<Gauge>(
      "velnor_coordinator_config_last_sync_age_seconds", "Seconds since last config sync");
};

// The process-wide set, built on first use (the start-up touches it before
// anything else runs) and never destroyed.
EnhancedMetrics& GetEnhancedMetrics();

}  // namespace velnor::metrics
