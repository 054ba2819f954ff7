// The WAF audit-event store: decisions the ingress agents and the
// session-anomaly hook report, written once, then only listed, counted and
// swept. With PostgreSQL they are rows of waf_audit_events (no store lock);
// without it they live in the memory ring (at most 1000, oldest dropped,
// lost at a restart) under the store lock.
//
// Thread safety: every function may be called from any thread, none with
// the store lock held. Returned events are copies. None raises the change
// signal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "store/parts/waf_part.h"

namespace velnor::store {

class HybridStore;

inline constexpr size_t kMaxMemoryWAFAuditEvents = 1000;

struct WAFAuditEventFilter {
  std::string action;  // each text: empty means no filter
  std::string vhost;
  std::string client_ip;
  std::string rule_id;
  int64_t since_seconds = 0;  // below 1: 86400
  int64_t limit = 0;          // below 1: 100; above 1000: 1000
  int64_t offset = 0;         // negative: 0
};

struct ActionCount {
  std::string action;
  int64_t count = 0;
};
VELNOR_JSON(ActionCount, F("action", &ActionCount::action), F("count", &ActionCount::count));

struct ClientCount {
  std::string client_ip;
  int64_t count = 0;
};
VELNOR_JSON(ClientCount, F("client_ip", &ClientCount::client_ip), F("count", &ClientCount::count));

struct WAFAuditEventStats {
  int64_t total_events = 0;
  json::List<ActionCount> by_action = json::List<ActionCount>::Empty();
  json::List<ClientCount> top_clients = json::List<ClientCount>::Empty();
  int64_t window_seconds = 0;
  Time generated_at;
};
VELNOR_JSON(WAFAuditEventStats,
    F("total_events", &WAFAuditEventStats::total_events),
    F("by_action", &WAFAuditEventStats::by_action),
    F("top_clients", &WAFAuditEventStats::top_clients),
    F("window_seconds", &WAFAuditEventStats::window_seconds),
    F("generated_at", &WAFAuditEventStats::generated_at));

struct RuleCount {
  std::string rule_id;
  std::string rule_name;
  std::string action;
  int64_t count = 0;
};
VELNOR_JSON(RuleCount,
    F("rule_id", &RuleCount::rule_id),
    F("rule_name", &RuleCount::rule_name),
    F("action", &RuleCount::action),
    F("count", &RuleCount::count));

// Stores the event. With PostgreSQL the id is the database's ("failed to
// insert WAF audit event: ..." when a column refuses a value, nothing
// stored); without it an empty id becomes "mem-<Unix ns>" and the oldest
// event goes when the ring is full.
Status InsertWAFAuditEvent(HybridStore& store, WAFAuditEvent event);

// The events of the window (event_at at or after now minus since_seconds)
// that pass every set filter, newest first (the ring: newest arrival
// first), after offset, at most limit. With PostgreSQL the address filter
// compares as addresses. Errors: "query waf audit events: ...", "scan waf
// audit event: ..." (no partial list).
Result<std::vector<WAFAuditEvent>> ListWAFAuditEvents(HybridStore& store, WAFAuditEventFilter filter);

// Totals over the window (below 1: 3600 seconds). With PostgreSQL at most
// 20 actions and 10 addresses (as the database's text of the address,
// prefix length included), most frequent first; the ring lists all of
// them in no set order. Errors: "count audit events: ...", "by-action audit
// stats: ...", "top-clients audit stats: ...".
Result<WAFAuditEventStats> GetWAFAuditEventStats(HybridStore& store, int64_t window_seconds);

// Counts per rule id and action over the window (below 1: 3600 seconds) of
// events with a rule id (and the action, unless empty), most frequent
// first, then by rule id; at most limit (below 1: 10, above 50: 50).
// Errors: "top-rules audit stats: ...".
Result<std::vector<RuleCount>> TopWAFAuditEventRules(HybridStore& store, int64_t window_seconds,
                                                     std::string_view action, int64_t limit);

// With PostgreSQL: deletes the rows older than retention_days (below 1:
// 30) calendar days before now, logs "waf_audit_events_cleanup_complete"
// when some went and returns how many; "waf audit events cleanup: ..." on
// failure. Without PostgreSQL 0.
Result<int64_t> CleanupWAFAuditEventsPG(HybridStore& store, Time now, int64_t retention_days);

// Drops the ring's events older than retention_days (0 or less: 30)
// calendar days before now, keeping the order of the rest; how many went.
int64_t CleanupWAFAuditEventsSQLite(HybridStore& store, Time now, int64_t retention_days);

}  // namespace velnor::store
