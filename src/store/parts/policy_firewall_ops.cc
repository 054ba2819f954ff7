// The agents' firewall rules (table firewall_rules).
#include <fmt/format.h>

#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/parts/policy_ops.h"
#include "store/parts/sql_call.h"
#include "store/prepared_statements.h"
#include "store/row_mapping.h"
#include "store/row_mapping_columns.h"

namespace velnor::store {
namespace {

// The order has to be that of kFirewallRuleColumns. The id comes first, so the same list serves
// the INSERT and, with id as $1, the UPDATE's WHERE.
SqlArgs FirewallRuleArgs(const types::FirewallRule& r) {
  return {r.id,   r.name,      r.direction, r.action,  r.protocol,   r.source,    r.destination,
          r.ports, r.interface, r.priority,  r.enabled, r.created_at, r.updated_at};
}

const std::string& FirewallSelect() {
  static const std::string s = fmt::format("SELECT {} FROM firewall_rules", kFirewallRuleColumns);
  return s;
}

// where is pasted into the statement as it is, without arguments, so it must be fixed text that
// starts with a space, or empty for every rule. Rules of equal priority follow their update time
// and then their id, which keeps the order stable between calls.
Result<std::vector<types::FirewallRule>> ListFirewall(HybridStore& store, std::string_view where) {
  SqlCall call(store, false);
  if (!call.available()) return Fail(ErrPolicyDatabaseUnavailable);
  std::vector<types::FirewallRule> out;
  VELNOR_RETURN_IF_ERROR(call.run().Query(call.ctx(),
                                          fmt::format("{}{} ORDER BY priority, updated_at, id", FirewallSelect(), where),
                                          {}, [&](RowSource& row) -> Status {
                                            // A row that cannot be scanned fails the whole list,
                                            // so a caller never gets a rule set with a rule
                                            // silently left out.
                                            VELNOR_ASSIGN_OR_RETURN(types::FirewallRule r, ScanFirewallRule(row));
                                            out.push_back(std::move(r));
                                            return Ok();
                                          }));
  return out;
}

// The forms a stored watermark text may take, tried in this order.
constexpr std::string_view kWatermarkForms[] = {
    "2006-01-02 15:04:05",
    "2006-01-02T15:04:05.999999999Z07:00",
    "2006-01-02 15:04:05.999999999 -0700 MST",
    "2006-01-02 15:04:05 -0700 MST",
    "2006-01-02 15:04:05.999999999Z07:00",
    "2006-01-02 15:04:05.999999999-07:00",
    "2006-01-02 15:04:05.999999999",
};

}  // namespace

Time ParseFirewallWatermark(std::string_view text) {
  text = TrimSpace(text);
  // Blank text and text that fits none of the forms both give the zero time; the caller cannot
  // tell them apart.
  if (text.empty()) return Time();
  for (std::string_view form : kWatermarkForms) {
    // The first form that parses wins, and the result is turned to UTC: a stored 12:00 with offset
    // +02:00 comes back as 10:00.
    if (auto t = ParseTime(form, text)) return t->UTC();
  }
  return Time();
}

Result<types::FirewallRule> CreateFirewallRule(HybridStore& store, types::FirewallRule rule) {
  SqlCall call(store, true);
  if (!call.available()) return Fail(ErrPolicyDatabaseUnavailable);
  // Begin precedes NextDBID, which is handed the call's seq_tx(). A failure in any later step
  // returns before Commit.
  VELNOR_RETURN_IF_ERROR(call.Begin());
  VELNOR_ASSIGN_OR_RETURN(rule.id, store.NextDBID(call.ctx(), call.seq_tx(), "coordinator_firewall_seq", "fw"));
  // The store sets the id and both times, equal at creation, over whatever the caller passed.
  rule.created_at = rule.updated_at = store.clock().Now().UTC();
  static const std::string kInsert = fmt::format(
      "INSERT INTO firewall_rules ({}) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13)", kFirewallRuleColumns);
  VELNOR_RETURN_IF_ERROR(call.run().Exec(call.ctx(), kInsert, FirewallRuleArgs(rule)));
  VELNOR_RETURN_IF_ERROR(call.Commit());
  // Signalled only after the commit, so that whoever reacts to it can already read the rule.
  call.Notify();
  return rule;
}

Result<std::optional<types::FirewallRule>> GetFirewallRule(HybridStore& store, std::string_view id) {
  SqlCall call(store, false);
  if (!call.available()) return Fail(ErrPolicyDatabaseUnavailable);
  std::optional<types::FirewallRule> out;
  // Shared by both branches below. It keeps the first row and ignores later ones; with no row, out
  // stays nullopt, which means there is no such rule.
  auto take = [&](RowSource& row) -> Status {
    if (out) return Ok();
    VELNOR_ASSIGN_OR_RETURN(types::FirewallRule r, ScanFirewallRule(row));
    out = std::move(r);
    return Ok();
  };
  // PostgreSQL runs the query through its prepared slot, the side store as plain text; the SQL and
  // the argument are the same.
  if (call.postgres()) {
    VELNOR_ASSIGN_OR_RETURN(PgResult rows, ExecSlot(*store.DB(), call.ctx(), store.stmts().get_firewall_rule,
                                                    GetFirewallRuleSQL(), {std::string(id)}));
    for (auto row : rows) VELNOR_RETURN_IF_ERROR(take(row));
    return out;
  }
  VELNOR_RETURN_IF_ERROR(call.run().Query(call.ctx(), GetFirewallRuleSQL(), {std::string(id)}, take));
  return out;
}

Result<std::vector<types::FirewallRule>> ListFirewallRules(HybridStore& store) { return ListFirewall(store, ""); }

Result<std::vector<types::FirewallRule>> ListEnabledFirewallRules(HybridStore& store) {
  return ListFirewall(store, " WHERE enabled = true");
}

Result<std::optional<types::FirewallRule>> UpdateFirewallRule(HybridStore& store, std::string_view id,
                                                              const types::FirewallRule& rule) {
  SqlCall call(store, true);
  if (!call.available()) return Fail(ErrPolicyDatabaseUnavailable);
  SqlRunner run = call.run();
  std::optional<types::FirewallRule> stored;
  // Read first because the UPDATE writes every column except id: without the stored created_at,
  // the caller's value would replace it.
  Status read = run.QueryRow(call.ctx(), GetFirewallRuleSQL(), {std::string(id)}, [&](RowSource& row) -> Status {
    VELNOR_ASSIGN_OR_RETURN(types::FirewallRule r, ScanFirewallRule(row));
    stored = std::move(r);
    return Ok();
  });
  if (!read) {
    // A missing rule is an ordinary empty result; other read errors are passed on.
    if (Is(read.error(), ErrNoRows)) return std::optional<types::FirewallRule>();
    return Fail(read.error());
  }
  types::FirewallRule next = rule;
  next.id = stored->id;
  next.created_at = stored->created_at;
  next.updated_at = store.clock().Now().UTC();
  // Numbering the SET list from $2 with id left out lines it up with FirewallRuleArgs: name is $2
  // and updated_at, the last of 13, is $13.
  static const std::string kUpdate =
      fmt::format("UPDATE firewall_rules SET {} WHERE id = $1 RETURNING {}",
                  BuildUpdateSet(kFirewallRuleColumns, 2, {"id"}), kFirewallRuleColumns);
  std::optional<types::FirewallRule> out;
  VELNOR_RETURN_IF_ERROR(run.Query(call.ctx(), kUpdate, FirewallRuleArgs(next), [&](RowSource& row) -> Status {
    if (out) return Ok();
    VELNOR_ASSIGN_OR_RETURN(types::FirewallRule r, ScanFirewallRule(row));
    out = std::move(r);
    return Ok();
  }));
  // Empty when the rule vanished between the read and the UPDATE; then nothing changed and nothing
  // is signalled.
  if (out) call.Notify();
  return out;
}

Result<bool> DeleteFirewallRule(HybridStore& store, std::string_view id) {
  SqlCall call(store, true);
  if (!call.available()) return Fail(ErrPolicyDatabaseUnavailable);
  VELNOR_ASSIGN_OR_RETURN(int64_t n,
                          call.run().Exec(call.ctx(), "DELETE FROM firewall_rules WHERE id = $1", {std::string(id)}));
  // Deleting an unknown id is not an error: it returns false and signals nothing.
  if (n < 1) return false;
  call.Notify();
  return true;
}

Result<Time> FirewallUpdatedAt(HybridStore& store) {
  SqlCall call(store, false);
  if (!call.available()) return Fail(ErrPolicyDatabaseUnavailable);
  Time out;
  // max over an empty table still yields one row, holding NULL. Both branches then leave out at
  // the zero time, which stands for no rules.
  VELNOR_RETURN_IF_ERROR(call.run().QueryRow(call.ctx(), "SELECT max(updated_at) FROM firewall_rules", {},
                                             [&](RowSource& row) -> Status {
                                               if (call.postgres()) {
                                                 std::optional<Time> t;
                                                 VELNOR_RETURN_IF_ERROR(row.ScanAll(&t));
                                                 if (t) out = t->UTC();
                                                 return Ok();
                                               }
                                               // On the side store the value is scanned as text, so
                                               // its form has to be worked out by
                                               // ParseFirewallWatermark.
                                               std::optional<std::string> text;
                                               VELNOR_RETURN_IF_ERROR(row.ScanAll(&text));
                                               if (text) out = ParseFirewallWatermark(*text);
                                               return Ok();
                                             }));
  return out;
}

}  // namespace velnor::store
