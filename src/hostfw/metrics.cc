/*
 * Builds the firewall's metric families and hands out one process-wide instance of each of two
 * groups. Each family's full name comes from a shared prefix plus a short suffix, and its help
 * text is either written out or is the suffix itself. Once a group's members exist, its
 * constructor collects their names through Names() and checks each one. The two accessors build
 * their group on the first call, so that check runs at first use and not at program start, and a
 * group that is never asked for is never checked.
 */
#include "hostfw/metrics.h"

namespace velnor::hostfw {

namespace {

// A constexpr pointer to a literal needs no run-time initialization, so N() works even when a
// group is first requested from another file's static initializer. Changing the text renames every
// family in both groups.
constexpr const char* kPrefix = "velnor_firewall_";

// Turns a suffix into the full family name: N("active_bans") gives "velnor_firewall_active_bans".
// The prefix is made a std::string first because two C strings cannot be joined with +. The suffix
// must not be null.
std::string N(const char* rest) { return std::string(kPrefix) + rest; }

// Families without a help text of their own are described by their name.
std::string H(const char* rest) { return std::string(rest); }

}  // namespace

// Each entry passes the full name, the help text and, where the family has them, its label names
// or bucket bounds. Bounds are in seconds and ascend: syncs run from 0.01 to 10, bans from 60 (a
// minute) to 86400 (a day), so a 90-second ban lies above the first bound and within the second,
// 300. C++ initializes members in the order the class declares them, not in the order of this
// list, so no entry should rely on one above it. The body runs after all of them, which is what
// lets it call Names().
EnhancedMetrics::EnhancedMetrics()
    : sync_operations_total(N("sync_operations_total"), "Total rule synchronization operations"),
      sync_errors_total(N("sync_errors_total"), H("sync_errors_total")),
      sync_duration_seconds(N("sync_duration_seconds"), "Time to synchronize rules to dataplane",
                            {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10}),
      rules_applied_total(N("rules_applied_total"), H("rules_applied_total")),
      last_sync_age_seconds(N("last_sync_age_seconds"), H("last_sync_age_seconds")),
      ban_operations_total(N("ban_operations_total"), "Ban operations by jail name", {"jail"}),
      unban_operations_total(N("unban_operations_total"), "Unban operations by jail name", {"jail"}),
      active_bans(N("active_bans"), H("active_bans"), {"jail"}),
      ban_duration_seconds(N("ban_duration_seconds"), "Duration of bans by jail", {"jail"},
                           {60, 300, 600, 1800, 3600, 7200, 14400, 86400}),
      jail_health_checks(N("jail_health_checks"), H("jail_health_checks"), {"jail"}),
      jail_health_failures(N("jail_health_failures"), H("jail_health_failures"), {"jail"}),
      failed_auth_attempts(N("failed_auth_attempts"), H("failed_auth_attempts"), {"service"}),
      threat_intel_feeds_active(N("threat_intel_feeds_active"), H("threat_intel_feeds_active")),
      threat_intel_updates_total(N("threat_intel_updates_total"), H("threat_intel_updates_total")),
      threat_intel_entries(N("threat_intel_entries"), H("threat_intel_entries")),
      threat_intel_hits_total(N("threat_intel_hits_total"), H("threat_intel_hits_total"), {"threat_type"}),
      threat_intel_stale_seconds(N("threat_intel_stale_seconds"), H("threat_intel_stale_seconds")),
      blacklist_hits_total(N("blacklist_hits_total"), H("blacklist_hits_total"), {"source"}),
      reputation_blocked_total(N("reputation_blocked_total"), H("reputation_blocked_total"), {"score_range"}),
      rate_limit_rules_active(N("rate_limit_rules_active"), H("rate_limit_rules_active")),
      rate_limit_enforcements(N("rate_limit_enforcements"), H("rate_limit_enforcements"), {"limit_type"}),
      rate_limit_bypasses(N("rate_limit_bypasses"), H("rate_limit_bypasses")),
      active_rate_limit_entries(N("active_rate_limit_entries"), H("active_rate_limit_entries")),
      security_events_total(N("security_events_total"), H("security_events_total"), {"event_type"}),
      security_event_rate(N("security_event_rate"), H("security_event_rate"), {"event_type"}),
      critical_alerts_total(N("critical_alerts_total"), H("critical_alerts_total")),
      brute_force_detections(N("brute_force_detections"), H("brute_force_detections"), {"service"}),
      port_scan_detections(N("port_scan_detections"), H("port_scan_detections")),
      packet_processing_rate(N("packet_processing_rate"), H("packet_processing_rate")),
      avg_rule_evaluation_time_ns(N("avg_rule_evaluation_time_ns"), H("avg_rule_evaluation_time_ns")),
      rule_cache_hit_rate(N("rule_cache_hit_rate"), H("rule_cache_hit_rate")),
      memory_usage_bytes(N("memory_usage_bytes"), H("memory_usage_bytes")),
      cpu_percent(N("cpu_percent"), H("cpu_percent")),
      active_connections(N("active_connections"), H("active_connections")),
      connection_rate(N("connection_rate"), H("connection_rate")),
      connection_table_full(N("connection_table_full"), H("connection_table_full")),
      connection_timeouts(N("connection_timeouts"), H("connection_timeouts"), {"protocol"}),
      stateful_inspections(N("stateful_inspections"), H("stateful_inspections")),
      most_hit_rules(N("most_hit_rules"), H("most_hit_rules"), {"rule_id"}),
      least_hit_rules(N("least_hit_rules"), H("least_hit_rules"), {"rule_id"}),
      rule_evaluation_skips(N("rule_evaluation_skips"), H("rule_evaluation_skips")),
      dynamic_rules_active(N("dynamic_rules_active"), H("dynamic_rules_active")),
      auto_generated_rules(N("auto_generated_rules"), H("auto_generated_rules")) {
  // Gauges are not checked by their constructor; counters stop the
  // process on an invalid name already.
  for (const std::string& n : Names()) {
    // The offending name goes into the message, since the loop covers the whole group and the
    // failure would otherwise not show which entry to correct.
    if (!metrics::ValidateMetricName(n)) metrics::FatalProgrammingError("invalid firewall metric name " + n);
  }
}

// The constructor validates exactly what this returns. The list is kept by hand, so a new family
// must be added here as well as to the initializer list; one left out still compiles but skips the
// name check.
std::vector<std::string> EnhancedMetrics::Names() const {
  // Names are read back from the members, so they carry the prefix and are the strings the
  // families report, not a second copy of the literals that could drift. The order matches the
  // initializer list above, which makes the two easy to compare.
  return {sync_operations_total.Name(),   sync_errors_total.Name(),        sync_duration_seconds.Name(),
          rules_applied_total.Name(),     last_sync_age_seconds.Name(),    ban_operations_total.Name(),
          unban_operations_total.Name(),  active_bans.Name(),              ban_duration_seconds.Name(),
          jail_health_checks.Name(),      jail_health_failures.Name(),     failed_auth_attempts.Name(),
          threat_intel_feeds_active.Name(), threat_intel_updates_total.Name(), threat_intel_entries.Name(),
          threat_intel_hits_total.Name(), threat_intel_stale_seconds.Name(), blacklist_hits_total.Name(),
          reputation_blocked_total.Name(), rate_limit_rules_active.Name(), rate_limit_enforcements.Name(),
          rate_limit_bypasses.Name(),     active_rate_limit_entries.Name(), security_events_total.Name(),
          security_event_rate.Name(),     critical_alerts_total.Name(),    brute_force_detections.Name(),
          port_scan_detections.Name(),    packet_processing_rate.Name(),   avg_rule_evaluation_time_ns.Name(),
          rule_cache_hit_rate.Name(),     memory_usage_bytes.Name(),       cpu_percent.Name(),
          active_connections.Name(),      connection_rate.Name(),          connection_table_full.Name(),
          connection_timeouts.Name(),     stateful_inspections.Name(),     most_hit_rules.Name(),
          least_hit_rules.Name(),         rule_evaluation_skips.Name(),    dynamic_rules_active.Name(),
          auto_generated_rules.Name()};
}

// Same scheme as the enhanced group, with plain suffixes as help texts. Both groups share one
// prefix, so a suffix used here must not reappear there: rules_total and rules_applied_total stay
// distinct, but two equal suffixes would give two families one name.
Metrics::Metrics()
    : rules_total(N("rules_total"), H("rules_total")),
      packets_allowed_total(N("packets_allowed_total"), H("packets_allowed_total")),
      packets_dropped_total(N("packets_dropped_total"), H("packets_dropped_total"), {"reason"}),
      rule_hits_total(N("rule_hits_total"), H("rule_hits_total"), {"rule_id", "action"}),
      evaluation_errors_total(N("evaluation_errors_total"), H("evaluation_errors_total")) {
  // Names() returns a temporary vector, which the range-based for keeps alive until the loop ends,
  // so the reference n stays valid.
  for (const std::string& n : Names()) {
    if (!metrics::ValidateMetricName(n)) metrics::FatalProgrammingError("invalid firewall metric name " + n);
  }
}

// Has the same duty as its enhanced counterpart: a family missing from this list is not validated.
std::vector<std::string> Metrics::Names() const {
  return {rules_total.Name(), packets_allowed_total.Name(), packets_dropped_total.Name(), rule_hits_total.Name(),
          evaluation_errors_total.Name()};
}

// Returns the same object on every call, so all callers update the same families. The reference
// stays valid for the life of the process and the caller must not delete it.
EnhancedMetrics& GetEnhancedMetrics() {
  // Initialization of a local static is thread-safe: concurrent first callers wait until one has
  // finished constructing. The object is never deleted, so destructors of other statics can still
  // use it during exit. The constructor must not call this function, directly or indirectly,
  // because re-entering the initialization is undefined behaviour.
  static EnhancedMetrics* m = new EnhancedMetrics();
  return *m;
}

Metrics& GetMetrics() {
  // Created independently of the enhanced group, so either accessor may be called first, or alone.
  // The same lifetime and re-entry rules apply.
  static Metrics* m = new Metrics();
  return *m;
}

}  // namespace velnor::hostfw
