/*
 * Creates, changes, deletes and reads WAF rules, and reconciles managed bundles into the waf_rules
 * table. Apart from GetMemoryWAFRule, which reads only the map, the rule operations ask store.DB()
 * first: with a pool they run SQL, otherwise they work on the memory map under the store lock. The
 * shared column list, WAFRuleInsertArgs and ScanWAFRule must agree on the order of columns. A
 * successful create, update or delete ends in NotifyLocked; applying a bundle does not call it.
 */
#include "store/parts/waf_rules_ops.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/store_outage.h"
#include "store/row_mapping.h"

namespace velnor::store {

const Error ErrWAFRuleNotFound("waf rule not found");

namespace {

// The 22 columns after the id.
std::string_view RuleColumnsWithoutID() { return kWAFRuleColumns.substr(std::string_view("id, ").size()); }

// Drops the first argument, which has to be the id, so that the rest line up with
// RuleColumnsWithoutID.
SqlArgs ArgsWithoutID(const WAFRule& r) {
  SqlArgs all = WAFRuleInsertArgs(r);
  return SqlArgs(all.begin() + 1, all.end());
}

Result<std::vector<WAFRule>> ScanRules(const PgResult& res) {
  std::vector<WAFRule> out;
  out.reserve(static_cast<size_t>(res.Rows()));
  for (auto row : res) {
    VELNOR_ASSIGN_OR_RETURN(WAFRule r, ScanWAFRule(row));
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::optional<WAFRule>> FirstRule(const PgResult& res) {
  VELNOR_ASSIGN_OR_RETURN(std::vector<WAFRule> rules, ScanRules(res));
  // No row is an answer here, not an error; each caller decides what absence means.
  if (rules.empty()) return std::optional<WAFRule>();
  return std::optional<WAFRule>(std::move(rules.front()));
}

// What an update keeps of the stored rule and takes from values.
WAFRule Merge(WAFRule stored, const WAFRule& values, Time now) {
  // The stored rule supplies what is not assigned below: id, source, managed, editable,
  // enabled_by_default, the signature and bundle fields, superseded_by and created_at. Values are
  // taken without the defaults of CreateWAFRule, so a priority of 0 is stored as 0.
  stored.name = values.name;
  stored.description = values.description;
  stored.pattern = values.pattern;
  stored.category = values.category;
  stored.severity = values.severity;
  stored.action = values.action;
  stored.priority = values.priority;
  stored.mode = values.mode;
  stored.definition_json = values.definition_json;
  stored.expression = values.expression;
  stored.fields = values.fields;
  stored.enabled = values.enabled;
  stored.updated_at = now;
  return stored;
}

// A failure of a statement about one id: an outage is reported, anything
// else (an id the column cannot hold) means no such rule.
template <typename T>
Result<T> NotFoundUnlessOutage(const Error& err, T none) {
  if (IsStoreOutage(err)) return Fail(err);
  return none;
}

}  // namespace

Result<WAFRule> CreateWAFRule(HybridStore& store, WAFRule r) {
  Time now = store.clock().Now().UTC();
  r.created_at = now;
  r.updated_at = now;
  if (r.source.empty()) r.source = "custom";
  if (r.action.empty()) r.action = "block";
  if (r.priority == 0) r.priority = 1000;
  // Fills only a blank mode: a disabled rule without one becomes "disabled", while a given mode is
  // kept even when it differs from enabled.
  if (r.mode.empty()) r.mode = r.enabled ? "active" : "disabled";
  if (!r.managed) r.editable = true;
  // Must follow the line above: an "intel" rule passed with managed false is first made editable
  // there, then turned here into a managed rule that is not.
  if (r.source == "system" || r.source == "intel") {
    r.managed = true;
    r.editable = false;
  }
  r.enabled_by_default = r.enabled;
  if (auto pool = store.DB()) {
    CancelableContext c = HybridStore::DBContext();
    VELNOR_ASSIGN_OR_RETURN(PgTx tx, pool->Begin(c.ctx));
    // The id column is left out, so the database supplies it and RETURNING brings it back. The 22
    // placeholders must match the column list and ArgsWithoutID; a new column means raising the
    // count.
    std::string sql = fmt::format("INSERT INTO waf_rules ({}) VALUES ({}) RETURNING {}", RuleColumnsWithoutID(),
                                  [] {
                                    std::vector<std::string> p;
                                    for (int i = 1; i <= 22; i++) p.push_back(fmt::format("${}", i));
                                    return Join(p, ", ");
                                  }(),
                                  kWAFRuleColumns);
    VELNOR_ASSIGN_OR_RETURN(PgResult res, tx.Exec(c.ctx, sql, ArgsWithoutID(r)));
    VELNOR_ASSIGN_OR_RETURN(std::optional<WAFRule> stored, FirstRule(res));
    if (!stored) return Fail(ErrNoRows);
    VELNOR_RETURN_IF_ERROR(tx.Commit(c.ctx));
    c.cancel();
    store.NotifyLocked();
    return std::move(*stored);
  }
  StoreWriteLock lock(store.mu());
  // Replaces whatever id the caller passed; the PostgreSQL path does not use that id either.
  r.id = HybridStore::NextMemoryID("waf-custom");
  store.MemoryLocked().waf_rules[r.id] = r;
  store.NotifyLocked();
  return r;
}

Result<std::optional<WAFRule>> UpdateWAFRule(HybridStore& store, std::string_view id, const WAFRule& values) {
  if (auto pool = store.DB()) {
    CancelableContext c = HybridStore::DBContext();
    auto found = pool->Exec(c.ctx, fmt::format("SELECT {} FROM waf_rules WHERE id = $1", kWAFRuleColumns),
                            {std::string(id)});
    if (!found) return NotFoundUnlessOutage(found.error(), std::optional<WAFRule>());
    VELNOR_ASSIGN_OR_RETURN(std::optional<WAFRule> stored, FirstRule(*found));
    if (!stored) return std::optional<WAFRule>();
    // The merged rule keeps its id, so the full argument list serves the UPDATE: $1 is the id in
    // the WHERE clause and the SET columns start at $2.
    WAFRule merged = Merge(std::move(*stored), values, store.clock().Now().UTC());
    // Not one transaction with the read: a rule deleted meanwhile is not
    // found here.
    auto updated = pool->Exec(c.ctx,
                              fmt::format("UPDATE waf_rules SET {} WHERE id = $1 RETURNING {}",
                                          BuildUpdateSet(kWAFRuleColumns, 2, {"id"}), kWAFRuleColumns),
                              WAFRuleInsertArgs(merged));
    if (!updated) return NotFoundUnlessOutage(updated.error(), std::optional<WAFRule>());
    VELNOR_ASSIGN_OR_RETURN(std::optional<WAFRule> out, FirstRule(*updated));
    c.cancel();
    if (out) store.NotifyLocked();
    return out;
  }
  StoreWriteLock lock(store.mu());
  auto& rules = store.MemoryLocked().waf_rules;
  auto it = rules.find(std::string(id));
  if (it == rules.end()) return std::optional<WAFRule>();
  // Lookup and change share one hold of the write lock, so the rule cannot vanish in between as it
  // can with PostgreSQL.
  it->second = Merge(it->second, values, store.clock().Now().UTC());
  store.NotifyLocked();
  return std::optional<WAFRule>(it->second);
}

// Managed rules are not refused. With PostgreSQL a deleted baseline rule that is still in the
// bundle comes back when the bundle is next installed, because the upsert finds no row with its
// signature id and inserts it.
Result<bool> DeleteWAFRule(HybridStore& store, std::string_view id) {
  if (auto pool = store.DB()) {
    CancelableContext c = HybridStore::DBContext();
    auto r = pool->Exec(c.ctx, "DELETE FROM waf_rules WHERE id = $1", {std::string(id)});
    c.cancel();
    if (!r) return NotFoundUnlessOutage(r.error(), false);
    if (r->RowsAffected() == 0) return false;
    store.NotifyLocked();
    return true;
  }
  StoreWriteLock lock(store.mu());
  if (store.MemoryLocked().waf_rules.erase(std::string(id)) == 0) return false;
  store.NotifyLocked();
  return true;
}

Result<std::vector<WAFRule>> ListWAFRules(HybridStore& store) {
  if (auto pool = store.DB()) {
    CancelableContext c = HybridStore::DBContext();
    VELNOR_ASSIGN_OR_RETURN(
        PgResult res,
        pool->Exec(c.ctx, fmt::format("SELECT {} FROM waf_rules ORDER BY severity DESC, created_at DESC",
                                      kWAFRuleColumns)));
    c.cancel();
    return ScanRules(res);
  }
  std::vector<WAFRule> out;
  {
    StoreReadLock lock(store.mu());
    const auto& rules = store.MemoryLocked().waf_rules;
    out.reserve(rules.size());
    for (const auto& [id, r] : rules) out.push_back(r);
  }
  // Gives the order of the SQL query. For example, severity 5 from 10:00, severity 5 from 11:00
  // and severity 3 from 12:00 come out as 11:00, 10:00, 12:00. Full ties stay in the map's id
  // order, since the sort is stable.
  std::stable_sort(out.begin(), out.end(), [](const WAFRule& a, const WAFRule& b) {
    if (a.severity != b.severity) return a.severity > b.severity;
    return a.created_at.After(b.created_at);
  });
  return out;
}

std::optional<WAFRule> GetMemoryWAFRule(HybridStore& store, std::string_view id) {
  StoreReadLock lock(store.mu());
  const auto& rules = store.MemoryLocked().waf_rules;
  auto it = rules.find(std::string(id));
  if (it == rules.end()) return std::nullopt;
  return it->second;
}

Result<WAFRule> LoadWAFRuleByID(HybridStore& store, const Context& ctx, std::string_view id) {
  if (auto pool = store.DB()) {
    CancelableContext c = HybridStore::DBContext(ctx);
    auto res = pool->Exec(c.ctx, fmt::format("SELECT {} FROM waf_rules WHERE id = $1", kWAFRuleColumns),
                          {std::string(id)});
    c.cancel();
    if (!res) {
      // An outage must stay distinguishable from a missing rule; other failures count as a missing
      // one. Callers meet two errors for absence: ErrNoRows with PostgreSQL and ErrWAFRuleNotFound
      // in memory mode.
      if (IsStoreOutage(res.error())) return Fail(res.error());
      return Fail(ErrNoRows);
    }
    VELNOR_ASSIGN_OR_RETURN(std::optional<WAFRule> r, FirstRule(*res));
    if (!r) return Fail(ErrNoRows);
    return std::move(*r);
  }
  auto r = GetMemoryWAFRule(store, id);
  if (!r) return Fail(ErrWAFRuleNotFound);
  return std::move(*r);
}

// ------------------------------------------------------------------ bundles

namespace {

// Inserts a bundle rule or refreshes the row with the same signature id, which needs a unique
// index on that column. A refresh leaves action, enabled, priority and mode as stored, because the
// SET list omits them. A stored description containing the marker text is kept; a null one counts
// as empty and is replaced. Parameters are bound by position in ApplyManagedWAFBundle, so both
// must change together.
constexpr std::string_view kBundleUpsert = R"SQL(
INSERT INTO waf_rules (name, description, pattern, category, severity, action, enabled, source, managed, editable,
                       enabled_by_default, signature_id, bundle_id, bundle_version, fields)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, true, false, $9, $10, $11, $12, $13)
ON CONFLICT (signature_id) DO UPDATE SET
  name = EXCLUDED.name,
  description = CASE WHEN strpos(COALESCE(waf_rules.description, ''), 'Code path: internal/waf/') > 0
                     THEN waf_rules.description ELSE EXCLUDED.description END,
  pattern = EXCLUDED.pattern,
  category = EXCLUDED.category,
  severity = EXCLUDED.severity,
  source = EXCLUDED.source,
  managed = EXCLUDED.managed,
  editable = EXCLUDED.editable,
  enabled_by_default = EXCLUDED.enabled_by_default,
  bundle_id = EXCLUDED.bundle_id,
  bundle_version = EXCLUDED.bundle_version,
  fields = EXCLUDED.fields,
  updated_at = NOW()
)SQL";

}  // namespace

// Runs the upserts and the retiring of dropped rules in one transaction, so a failure at one rule
// leaves the table as it was. The three checks come before the pool is looked at, so an incomplete
// bundle is refused in memory mode too, where a complete one changes nothing.
Status ApplyManagedWAFBundle(HybridStore& store, const WAFManagedBundle& b) {
  if (b.bundle_id.empty()) return Fail("managed WAF bundle id is required");
  if (b.bundle_version.empty()) return Fail("managed WAF bundle version is required");
  if (b.source.empty()) return Fail("managed WAF bundle source is required");
  auto pool = store.DB();
  if (!pool) return Ok();
  CancelableContext c = HybridStore::DBContext();
  // Locals are destroyed in reverse order, so on a return after the statement is registered it is
  // closed first, an unfinished tx is rolled back next and the context is cancelled last.
  struct Cancel {
    CancelableContext& c;
    ~Cancel() { c.cancel(); }
  } cancel{c};
  auto tx = pool->Begin(c.ctx);
  if (!tx) return Fail(Wrap(tx.error(), "failed to begin managed WAF bundle transaction"));
  // Dropping tx unfinished rolls it back.
  PgStatement stmt = pool->Register(std::string(kBundleUpsert));
  struct Close {
    const PgStatement& s;
    ~Close() { s.Close(); }
  } close{stmt};
  if (auto st = tx->Prepare(c.ctx, stmt); !st) {
    return Fail(Wrap(st.error(), "failed to prepare managed WAF bundle statement"));
  }
  // Doubles as the argument list of the retiring UPDATE: $1 and $2 are set here and the signature
  // ids follow from $3.
  SqlArgs seen = {b.bundle_id, b.source};
  for (const WAFManagedRule& r : b.rules) {
    if (r.signature_id.empty()) return Fail(fmt::format("managed WAF rule \"{}\" is missing signature_id", r.name));
    std::string source = r.source.empty() ? b.source : r.source;
    seen.emplace_back(r.signature_id);
    std::string action(TrimSpace(r.action));
    if (action.empty()) action = "block";
    auto res = tx->Exec(c.ctx, stmt,
                        {r.name, r.description, r.pattern, r.category, r.severity, action, r.enabled, source,
                         r.enabled_by_default, r.signature_id, b.bundle_id, b.bundle_version,
                         SqlValue(std::vector<std::string>(r.fields))});
    if (!res) return Fail(Wrap(res.error(), fmt::format("failed to reconcile managed WAF rule {}", r.name)));
  }
  // Size 2 means the bundle has no rules; the step is then skipped, since NOT IN with an empty
  // list is not valid SQL. With two rules, seen holds four values and the marks are $3 and $4.
  // Managed rows absent from the bundle are disabled, not deleted.
  if (seen.size() > 2) {
    std::vector<std::string> marks;
    for (size_t i = 3; i <= seen.size(); i++) marks.push_back(fmt::format("${}", i));
    auto res = tx->Exec(c.ctx,
                        fmt::format("UPDATE waf_rules SET enabled = false, updated_at = NOW() WHERE bundle_id = $1 "
                                    "AND source = $2 AND managed = true AND signature_id NOT IN ({})",
                                    Join(marks, ", ")),
                        seen);
    if (!res) return Fail(Wrap(res.error(), "failed to retire missing managed WAF rules"));
  }
  if (auto st = tx->Commit(c.ctx); !st) return Fail(Wrap(st.error(), "failed to commit managed WAF bundle"));
  store.logger().Info("waf_managed_bundle_applied", {{"bundle_id", b.bundle_id},
                                                      {"bundle_version", b.bundle_version},
                                                      {"source", b.source},
                                                      {"count", static_cast<int64_t>(b.rules.size())}});
  return Ok();
}

Status InstallBaselineWAFBundle(HybridStore& store) {
  if (!store.hooks().waf) return Ok();
  // The retiring step finds rows by bundle_id and source, so if either changes here, rows stored
  // under the old values and no longer in the bundle are not disabled.
  WAFManagedBundle b{.bundle_id = "velnor-baseline", .bundle_version = "11", .source = "system", .rules = {}};
  for (WAFBundleRule& r : store.hooks().waf->BaselineRules()) {
    b.rules.push_back({.name = std::move(r.name),
                       .description = std::move(r.description),
                       .pattern = std::move(r.pattern),
                       .category = std::move(r.category),
                       .severity = r.severity,
                       .action = std::move(r.action),
                       .source = std::move(r.source),
                       .signature_id = std::move(r.signature_id),
                       .enabled = true,
                       .enabled_by_default = true,
                       .fields = std::move(r.fields)});
  }
  return ApplyManagedWAFBundle(store, b);
}

}  // namespace velnor::store
