// The brute-force counters of protected services (table
// ingress_protection_state): one row per target and client address.
#include <fmt/format.h>

#include "store/parts/ingress_ops.h"
#include "store/parts/ingress_sql.h"
#include "base/strings.h"
#include "store/row_mapping.h"

namespace velnor::store {
namespace {

using ingress_sql::Conn;

// ScanAttempt reads these columns by position, and both inserts number their values in this order,
// so a change here must be made in all three places. The inserts append updated_at themselves.
constexpr std::string_view kColumns = "target_id, client_ip, failures, window_start, last_failure, blocked_until";

// The three times may be NULL in the table. They are read through optionals and become the zero
// Time, the reverse of what Nullable does on writing.
Result<types::IngressProtectionAttempt> ScanAttempt(RowSource& row) {
  types::IngressProtectionAttempt a;
  std::optional<Time> window, last, blocked;
  VELNOR_RETURN_IF_ERROR(row.ScanAll(&a.target_id, &a.client_ip, &a.failures, &window, &last, &blocked));
  a.window_start = window.value_or(Time());
  a.last_failure = last.value_or(Time());
  a.blocked_until = blocked.value_or(Time());
  return a;
}

// A zero Time is stored as NULL because the statements below test IS NULL to recognise a missing
// window or block.
std::optional<Time> Nullable(Time t) {
  if (t.IsZero()) return std::nullopt;
  return t;
}

}  // namespace

Result<std::optional<types::IngressProtectionAttempt>> GetIngressProtectionAttempt(HybridStore& store,
                                                                                   std::string_view target_id,
                                                                                   std::string_view client_ip) {
  std::optional<types::IngressProtectionAttempt> out;
  VELNOR_RETURN_IF_ERROR(ingress_sql::Run(store, false, [&](Conn& c, bool&) -> Status {
    VELNOR_ASSIGN_OR_RETURN(
        out, c.One<types::IngressProtectionAttempt>(
                 fmt::format("SELECT {} FROM ingress_protection_state WHERE target_id = $1 AND client_ip = $2",
                             kColumns),
                 {std::string(target_id), std::string(client_ip)}, ScanAttempt));
    return Ok();
  }));
  return out;
}

Status UpsertIngressProtectionAttempt(HybridStore& store, const types::IngressProtectionAttempt& a) {
  std::string target(TrimSpace(a.target_id));
  std::string client(TrimSpace(a.client_ip));
  // The key is trimmed here, while the get, delete and record operations use it as given: a row
  // written for " svc-1 " is found only as "svc-1".
  if (target.empty() || client.empty()) return Ok();
  return ingress_sql::Run(store, true, [&](Conn& c, bool& changed) -> Status {
    // The clock expression is spliced into the statement as SQL text, not bound as a parameter, so
    // the database evaluates it.
    std::string now(ingress_sql::DBNow(c));
    // On conflict the stored count is replaced by the given one, not added to it. Counting
    // failures is left to RecordIngressProtectionFailure.
    VELNOR_RETURN_IF_ERROR(
        c.Exec(fmt::format("INSERT INTO ingress_protection_state ({}, updated_at) VALUES ($1,$2,$3,$4,$5,$6,{}) "
                           "ON CONFLICT (target_id, client_ip) DO UPDATE SET failures = excluded.failures, "
                           "window_start = excluded.window_start, last_failure = excluded.last_failure, "
                           "blocked_until = excluded.blocked_until, updated_at = {}",
                           kColumns, now, now),
               {target, client, a.failures, Nullable(a.window_start), Nullable(a.last_failure),
                Nullable(a.blocked_until)}));
    changed = true;
    return Ok();
  });
}

Status DeleteIngressProtectionAttempt(HybridStore& store, std::string_view target_id, std::string_view client_ip) {
  return ingress_sql::Run(store, true, [&](Conn& c, bool& changed) -> Status {
    VELNOR_RETURN_IF_ERROR(c.Exec("DELETE FROM ingress_protection_state WHERE target_id = $1 AND client_ip = $2",
                                  {std::string(target_id), std::string(client_ip)}));
    // Set without looking at the number of deleted rows, so deleting an absent row counts as a
    // change too.
    changed = true;
    return Ok();
  });
}

Result<types::IngressProtectionAttempt> RecordIngressProtectionFailure(HybridStore& store, std::string_view target_id,
                                                                       std::string_view client_ip,
                                                                       const ProtectionRule& rule, Time now) {
  std::optional<types::IngressProtectionAttempt> out;
  Status st = ingress_sql::Run(store, true, [&](Conn& c, bool& changed) -> Status {
    // One statement: two failures that arrive together both count. A new
    // window starts only when the last one ended and no block runs.
    constexpr std::string_view kRestart =
        "((ingress_protection_state.window_start IS NULL OR ingress_protection_state.window_start < $4) AND "
        "NOT (ingress_protection_state.blocked_until IS NOT NULL AND ingress_protection_state.blocked_until > $3))";
    // Both comparisons in the restart condition are strict. With a 60 s window begun at 0, a
    // failure at 60 still counts and one at 61 restarts; a block that ends exactly now no longer
    // runs.
    std::string count = fmt::format("(CASE WHEN {} THEN 1 ELSE ingress_protection_state.failures + 1 END)", kRestart);
    std::string db_now(ingress_sql::DBNow(c));
    // Every right-hand side of the update sees the old row, so blocked_until cannot read the new
    // count and repeats its expression: a stored 4 gives 5 in both places and meets a threshold of
    // 5. The threshold is tested before the restart, so a threshold of 1 blocks even on a
    // restarted count. The cast is for PostgreSQL, which would take an untyped parameter beside
    // NULL in a CASE as text.
    std::string sql = fmt::format(
        "INSERT INTO ingress_protection_state ({}, updated_at) "
        "VALUES ($1, $2, 1, $3, $3, CASE WHEN 1 >= $5 THEN {} ELSE NULL END, {}) "
        "ON CONFLICT (target_id, client_ip) DO UPDATE SET "
        "failures = {}, "
        "window_start = CASE WHEN {} THEN $3 ELSE ingress_protection_state.window_start END, "
        "last_failure = $3, "
        "blocked_until = CASE WHEN {} >= $5 THEN $6 WHEN {} THEN NULL ELSE ingress_protection_state.blocked_until END, "
        "updated_at = {} RETURNING {}",
        kColumns, c.postgres() ? "$6::timestamptz" : "$6", db_now, count, kRestart, count, kRestart, db_now, kColumns);
    // The parameters from $3 on are now, the oldest start of a window still open, the threshold
    // and the block end. They are computed once, so both arms of the statement judge by the same
    // moment.
    VELNOR_ASSIGN_OR_RETURN(out, c.One<types::IngressProtectionAttempt>(
                                     sql,
                                     {std::string(target_id), std::string(client_ip), now, now.Add(-rule.window),
                                      rule.threshold, now.Add(rule.block)},
                                     ScanAttempt));
    changed = true;
    return Ok();
  });
  if (!st) return Fail(st.error());
  // Insert and update both return the row, so an empty result is reported as an error before it
  // could be dereferenced.
  if (!out) return Fail("the failure was not counted");
  return *out;
}

Result<int64_t> SweepIngressProtectionState(HybridStore& store, Time now, Duration window) {
  int64_t n = 0;
  VELNOR_RETURN_IF_ERROR(ingress_sql::Run(store, true, [&](Conn& c, bool& changed) -> Status {
    // With the same window and time, this condition matches the rows whose next failure would
    // restart at 1 anyway, so deleting them loses no count.
    VELNOR_ASSIGN_OR_RETURN(n, c.Exec("DELETE FROM ingress_protection_state WHERE "
                                      "(blocked_until IS NULL OR blocked_until <= $1) AND "
                                      "(window_start IS NULL OR window_start < $2)",
                                      {now, now.Add(-window)}));
    // A sweep that deletes nothing does not report a change.
    changed = n > 0;
    return Ok();
  }));
  return n;
}

}  // namespace velnor::store
