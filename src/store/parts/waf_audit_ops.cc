/*
 * Writes WAF audit events and reads them back as lists, totals and rule rankings. The functions
 * that insert, list and count ask store.DB() first: with a pool they run SQL under a DBContext and
 * return without touching the store lock, and without one they work on the waf_audit_events ring
 * under that lock. Defaults and caps are applied before the branch, so both backends see the same
 * window and limits. The two sweeps are split by backend instead. Position in the ring means order
 * of arrival, so listing walks it backwards and eviction takes the front.
 */
#include "store/parts/waf_audit_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/pg_pool.h"

namespace velnor::store {

namespace {

// The order is a contract with ScanWAFAuditEvent, which reads the columns by position: a column
// added here needs its target at the same place there.
constexpr std::string_view kColumns =
    "id, event_at, action, host, vhost, client_ip, method, path, user_agent, rule_id, rule_name, reason, status, "
    "country, host_ban";

// The id is left out so that the table supplies it. The 14 placeholders follow the order of the
// argument list in InsertWAFAuditEvent.
constexpr std::string_view kInsert =
    "INSERT INTO waf_audit_events (event_at, action, host, vhost, client_ip, method, path, user_agent, rule_id, "
    "rule_name, reason, status, country, host_ban) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, "
    "$14)";

Result<WAFAuditEvent> ScanWAFAuditEvent(PgResult::Row row) {
  WAFAuditEvent e;
  VELNOR_RETURN_IF_ERROR(row.ScanAll(&e.id, &e.event_at, &e.action, &e.host, &e.vhost, &e.client_ip, &e.method,
                                     &e.path, &e.user_agent, &e.rule_id, &e.rule_name, &e.reason, &e.status,
                                     &e.country, &e.host_ban));
  return e;
}

// An event lacking the field fails a set filter.
bool Passes(const std::optional<std::string>& field, const std::string& want) {
  return want.empty() || (field && *field == want);
}

// The ring's counterpart of the WHERE clause that ListWAFAuditEvents builds, so a filter added to
// one belongs in the other. Here every text is compared exactly, the address included.
bool PassesAll(const WAFAuditEvent& e, const WAFAuditEventFilter& f) {
  return (f.action.empty() || e.action == f.action) && Passes(e.vhost, f.vhost) && Passes(e.client_ip, f.client_ip) &&
         Passes(e.rule_id, f.rule_id);
}

// Reads a COUNT(*) result. A result without rows counts as 0, while a value that cannot be read is
// an error.
Result<int64_t> CountOf(const PgResult& res) {
  if (res.Rows() < 1) return int64_t{0};
  int64_t n = 0;
  VELNOR_RETURN_IF_ERROR(res.At(0).ScanAll(&n));
  return n;
}

}  // namespace

Status InsertWAFAuditEvent(HybridStore& store, WAFAuditEvent e) {
  if (auto pool = store.DB()) {
    CancelableContext c = HybridStore::DBContext();
    // The event's own id is not sent, so an id set by the caller has no effect in this branch.
    auto r = pool->Exec(c.ctx, kInsert,
                        {e.event_at, e.action, SqlValue(e.host), SqlValue(e.vhost), SqlValue(e.client_ip),
                         SqlValue(e.method), SqlValue(e.path), SqlValue(e.user_agent), SqlValue(e.rule_id),
                         SqlValue(e.rule_name), SqlValue(e.reason), SqlValue(e.status), SqlValue(e.country),
                         e.host_ban});
    c.cancel();
    if (!r) return Fail(Wrap(r.error(), "failed to insert WAF audit event"));
    return Ok();
  }
  StoreWriteLock lock(store.mu());
  // An id set by the caller is kept; only an empty one is filled from the store's clock.
  if (e.id.empty()) e.id = fmt::format("mem-{}", store.clock().Now().UnixNano());
  auto& ring = store.MemoryLocked().waf_audit_events;
  // Takes room for the full ring once, so that later inserts do not reallocate while the write
  // lock is held.
  if (ring.capacity() < kMaxMemoryWAFAuditEvents) ring.reserve(kMaxMemoryWAFAuditEvents);
  // Evicting before the push keeps the size at or below the cap: at 1000 events the front goes,
  // leaving 999, and the push makes it 1000 again.
  if (ring.size() >= kMaxMemoryWAFAuditEvents) ring.erase(ring.begin());
  ring.push_back(std::move(e));
  return Ok();
}

Result<std::vector<WAFAuditEvent>> ListWAFAuditEvents(HybridStore& store, WAFAuditEventFilter f) {
  if (f.since_seconds < 1) f.since_seconds = 86400;
  if (f.limit < 1) f.limit = 100;
  f.limit = std::min<int64_t>(f.limit, 1000);
  if (f.offset < 0) f.offset = 0;
  Time start = store.clock().Now().UTC().Add(-Duration::Seconds(f.since_seconds));
  if (auto pool = store.DB()) {
    // The start of the window is always $1, so the filters number from $2. With only vhost and
    // rule_id set, the clause becomes "event_at >= $1 AND vhost = $2 AND rule_id = $3", the limit
    // is $4 and the offset $5.
    SqlArgs args{start};
    std::string where = "event_at >= $1";
    // The column names that enter the SQL text come from this fixed table. What the caller
    // supplied travels only as bound parameters.
    const std::pair<std::string_view, const std::string*> filters[] = {
        {"action", &f.action}, {"vhost", &f.vhost}, {"client_ip", &f.client_ip}, {"rule_id", &f.rule_id}};
    for (const auto& [column, value] : filters) {
      if (value->empty()) continue;
      // The push has to come before the format call, because the size after it is the number of
      // this parameter.
      args.push_back(*value);
      where += fmt::format(" AND {} = ${}", column, args.size());
    }
    args.push_back(f.limit);
    args.push_back(f.offset);
    // The last two arguments are the limit and then the offset; swapping the pushes above would
    // swap their meaning.
    std::string sql = fmt::format("SELECT {} FROM waf_audit_events WHERE {} ORDER BY event_at DESC LIMIT ${} OFFSET ${}",
                                  kColumns, where, args.size() - 1, args.size());
    CancelableContext c = HybridStore::DBContext();
    auto res = pool->Exec(c.ctx, sql, args);
    c.cancel();
    if (!res) return Fail(Wrap(res.error(), "query waf audit events"));
    std::vector<WAFAuditEvent> out;
    out.reserve(static_cast<size_t>(res->Rows()));
    for (auto row : *res) {
      auto e = ScanWAFAuditEvent(row);
      if (!e) return Fail(Wrap(e.error(), "scan waf audit event"));
      out.push_back(std::move(*e));
    }
    return out;
  }
  StoreReadLock lock(store.mu());
  const auto& ring = store.MemoryLocked().waf_audit_events;
  std::vector<WAFAuditEvent> out;
  int64_t seen = 0;
  // seen counts the events that pass, not the positions visited. With offset 2 and limit 3 the
  // first two matches are skipped, the next three are copied, and the walk stops once seen is 5.
  for (auto it = ring.rbegin(); it != ring.rend() && seen < f.limit + f.offset; ++it) {
    // An event before the window is stepped over rather than ending the walk, because the ring is
    // in arrival order and an older arrival may carry a later event_at.
    if (it->event_at.Before(start) || !PassesAll(*it, f)) continue;
    if (seen++ >= f.offset) out.push_back(*it);
  }
  return out;
}

Result<WAFAuditEventStats> GetWAFAuditEventStats(HybridStore& store, int64_t window_seconds) {
  if (window_seconds < 1) window_seconds = 3600;
  Time now = store.clock().Now().UTC();
  Time start = now.Add(-Duration::Seconds(window_seconds));
  WAFAuditEventStats st;
  st.window_seconds = window_seconds;
  st.generated_at = now;
  if (auto pool = store.DB()) {
    // One context serves the three queries, so it is cancelled only after the last. All of them
    // take the same start, which keeps the total and both groupings on one window.
    CancelableContext c = HybridStore::DBContext();
    auto total = pool->Exec(c.ctx, "SELECT COUNT(*) FROM waf_audit_events WHERE event_at >= $1", {start});
    if (!total) return Fail(Wrap(total.error(), "count audit events"));
    VELNOR_ASSIGN_OR_RETURN(st.total_events, CountOf(*total));
    // Equal counts are ordered by action name, so which actions survive the cut at 20 does not
    // vary between calls.
    auto by = pool->Exec(c.ctx,
                         "SELECT action, COUNT(*) FROM waf_audit_events WHERE event_at >= $1 GROUP BY action "
                         "ORDER BY COUNT(*) DESC, action LIMIT 20",
                         {start});
    if (!by) return Fail(Wrap(by.error(), "by-action audit stats"));
    for (auto row : *by) {
      ActionCount a;
      VELNOR_RETURN_IF_ERROR(row.ScanAll(&a.action, &a.count));
      st.by_action.push_back(std::move(a));
    }
    auto clients = pool->Exec(c.ctx,
                              "SELECT client_ip::text, COUNT(*) FROM waf_audit_events WHERE event_at >= $1 AND "
                              "client_ip IS NOT NULL GROUP BY client_ip ORDER BY COUNT(*) DESC, client_ip LIMIT 10",
                              {start});
    c.cancel();
    if (!clients) return Fail(Wrap(clients.error(), "top-clients audit stats"));
    for (auto row : *clients) {
      ClientCount cc;
      VELNOR_RETURN_IF_ERROR(row.ScanAll(&cc.client_ip, &cc.count));
      st.top_clients.push_back(std::move(cc));
    }
    return st;
  }
  // The maps iterate in key order, so the two lists built from them come out by action and by
  // address text, not by count.
  std::map<std::string, int64_t> actions, addresses;
  {
    // The lock covers only the counting; the result lists are built from the maps after it is
    // released.
    StoreReadLock lock(store.mu());
    for (const WAFAuditEvent& e : store.MemoryLocked().waf_audit_events) {
      if (e.event_at.Before(start)) continue;
      st.total_events++;
      actions[e.action]++;
      // An event without an address still counts in the total and under its action, so the client
      // counts may add up to less than total_events.
      if (e.client_ip) addresses[*e.client_ip]++;
    }
  }
  for (auto& [a, n] : actions) st.by_action.push_back({a, n});
  for (auto& [ip, n] : addresses) st.top_clients.push_back({ip, n});
  return st;
}

Result<std::vector<RuleCount>> TopWAFAuditEventRules(HybridStore& store, int64_t window_seconds,
                                                     std::string_view action, int64_t limit) {
  if (window_seconds < 1) window_seconds = 3600;
  if (limit < 1) limit = 10;
  limit = std::min<int64_t>(limit, 50);
  Time start = store.clock().Now().UTC().Add(-Duration::Seconds(window_seconds));
  std::vector<RuleCount> out;
  if (auto pool = store.DB()) {
    SqlArgs args{start};
    std::string where = "event_at >= $1 AND rule_id IS NOT NULL AND rule_id <> ''";
    if (!action.empty()) {
      // The action can be written as a fixed $2 because only start precedes it. The limit is then
      // $3, or $2 when there is no action.
      args.push_back(std::string(action));
      where += " AND action = $2";
    }
    args.push_back(limit);
    std::string sql = fmt::format(
        "SELECT rule_id, COALESCE(rule_name, ''), action, COUNT(*) FROM waf_audit_events WHERE {} GROUP BY rule_id, "
        "rule_name, action ORDER BY COUNT(*) DESC, rule_id ASC LIMIT ${}",
        where, args.size());
    CancelableContext c = HybridStore::DBContext();
    auto res = pool->Exec(c.ctx, sql, args);
    c.cancel();
    if (!res) return Fail(Wrap(res.error(), "top-rules audit stats"));
    for (auto row : *res) {
      RuleCount rc;
      VELNOR_RETURN_IF_ERROR(row.ScanAll(&rc.rule_id, &rc.rule_name, &rc.action, &rc.count));
      out.push_back(std::move(rc));
    }
    return out;
  }
  // Maps a rule id and action to a position in out. Positions stay valid while out grows, which
  // pointers into it would not.
  std::map<std::pair<std::string, std::string>, size_t> index;
  {
    StoreReadLock lock(store.mu());
    for (const WAFAuditEvent& e : store.MemoryLocked().waf_audit_events) {
      if (e.event_at.Before(start) || !e.rule_id || e.rule_id->empty()) continue;
      if (!action.empty() && e.action != action) continue;
      // For a new key the stored value is the current size, which is the position of the row
      // pushed next. That row starts at 0 and the increment below counts its first event, so three
      // events of one rule give 3. The rule name is taken from the first event seen.
      auto [it, fresh] = index.try_emplace({*e.rule_id, e.action}, out.size());
      if (fresh) out.push_back({*e.rule_id, e.rule_name.value_or(""), e.action, 0});
      out[it->second].count++;
    }
  }
  // Sorting invalidates the positions held in index, so it comes after all counting. One rule
  // under two actions with equal counts keeps the order in which the pairs were first seen.
  std::stable_sort(out.begin(), out.end(), [](const RuleCount& a, const RuleCount& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.rule_id < b.rule_id;
  });
  // The cut has to wait for the sort; stopping earlier would favour the rules seen first over the
  // most frequent.
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

Result<int64_t> CleanupWAFAuditEventsPG(HybridStore& store, Time now, int64_t retention_days) {
  auto pool = store.DB();
  if (!pool) return 0;
  if (retention_days < 1) retention_days = 30;
  // The cutoff derives from the caller's now, not the store's clock. A row stamped exactly at the
  // cutoff stays.
  Time cutoff = now.AddDate(0, 0, -static_cast<int>(retention_days));
  CancelableContext c = HybridStore::DBContext();
  auto res = pool->Exec(c.ctx, "DELETE FROM waf_audit_events WHERE event_at < $1", {cutoff});
  c.cancel();
  if (!res) return Fail(Wrap(res.error(), "waf audit events cleanup"));
  int64_t n = res->RowsAffected();
  if (n > 0) {
    store.logger().Info("waf_audit_events_cleanup_complete",
                        {{"affected", n}, {"retention_days", retention_days}, {"cutoff", cutoff.FormatRFC3339()}});
  }
  return n;
}

// Works on the memory ring alone and never asks for a pool. It takes the write lock itself, so the
// caller must not hold it.
int64_t CleanupWAFAuditEventsSQLite(HybridStore& store, Time now, int64_t retention_days) {
  if (retention_days <= 0) retention_days = 30;
  Time cutoff = now.AddDate(0, 0, -static_cast<int>(retention_days));
  StoreWriteLock lock(store.mu());
  auto& ring = store.MemoryLocked().waf_audit_events;
  auto gone = std::remove_if(ring.begin(), ring.end(), [&](const WAFAuditEvent& e) { return e.event_at.Before(cutoff); });
  // Counted before the erase, which invalidates both iterators. The number is that of the events
  // shifted out by remove_if.
  auto n = static_cast<int64_t>(ring.end() - gone);
  ring.erase(gone, ring.end());
  return n;
}

}  // namespace velnor::store
