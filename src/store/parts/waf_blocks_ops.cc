/*
 * Records WAF blocks and answers with block lists, active bans, metrics and network reputation.
 * With a pool the work is SQL; without one the blocks are shared records in a bounded list under
 * the store lock. Readers of that list copy pointers under the lock and clone the records after
 * releasing it, which holds only because a listed record is never changed in place: UnbanWAFBan
 * swaps in a new one. AddWAFBlock also feeds asn_reputation through UpsertASNReputation, and the
 * two ASN readers query that table, which has no memory counterpart. Adding and unbanning signal
 * kWAFBlocks after the change.
 */
#include "store/parts/waf_blocks_ops.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/store_outage.h"
#include "store/row_mapping.h"
#include "types/store_error.h"

namespace velnor::store {

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Thirteen columns, in the order of the argument list in AddWAFBlock. rule_id takes the expression
// given to InsertSQL, which uses $1; the others take $2 to $13 directly.
constexpr std::string_view kInsertColumns =
    "rule_id, client_ip, asn, isp, country, request_uri, request_method, user_agent, matched_pattern, blocked_at, "
    "escalate_to_firewall, ban_expires_at, ban_reason";

// The rule reference is resolved inside the insert, so a block costs one
// round trip. A UUID is looked up too: a rule deleted meanwhile would make
// the foreign key refuse the block.
std::string InsertSQL(std::string_view rule_expr) {
  // rule_expr becomes part of the SQL text, so it has to be a literal from this code. The
  // reference itself goes in as $1.
  return fmt::format("INSERT INTO waf_blocks ({}) VALUES ({}, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)",
                     kInsertColumns, rule_expr);
}

// Chosen by AddWAFBlock when the block names no rule. The text is built once, on first use, and
// never freed, so the returned reference stays valid for the life of the process.
const std::string& InsertWithoutRule() {
  static const std::string* s = new std::string(InsertSQL("CAST($1 AS UUID)"));
  return *s;
}
// A subselect that finds no rule yields NULL, so the block is stored without a rule instead of
// being refused.
const std::string& InsertWithRuleUUID() {
  static const std::string* s = new std::string(InsertSQL("(SELECT id FROM waf_rules WHERE id = CAST($1 AS UUID))"));
  return *s;
}
// A signature_id match wins over a name match, and no match at all yields NULL. Names may repeat,
// hence the LIMIT 1; the signature lookup relies on at most one match, since a scalar subselect
// with more rows is an error.
const std::string& InsertWithRuleName() {
  static const std::string* s = new std::string(
      InsertSQL("COALESCE((SELECT id FROM waf_rules WHERE signature_id = $1), "
                "(SELECT id FROM waf_rules WHERE name = $1 LIMIT 1))"));
  return *s;
}

// The SET expressions read the row as it was before the update, so the count and the score each
// add 1 themselves. A network with 3 blocks goes to 4 and scores 100 - 5 * 4 = 80; from 19 blocks
// on the deduction stays at 95 and the score at 5. The first insert's 95 is the same formula for
// one block. A placeholder name or missing country does not overwrite a known one, and
// is_bulletproof is left alone on conflict.
constexpr std::string_view kASNUpsert = R"SQL(
INSERT INTO asn_reputation (asn, isp_name, country, reputation_score, total_blocks, last_incident, is_bulletproof,
                            created_at, updated_at)
VALUES ($1, $2, $3, 95, 1, $4, false, NOW(), NOW())
ON CONFLICT (asn) DO UPDATE SET
  isp_name = CASE WHEN EXCLUDED.isp_name = 'Unknown ASN' THEN asn_reputation.isp_name ELSE EXCLUDED.isp_name END,
  country = COALESCE(EXCLUDED.country, asn_reputation.country),
  total_blocks = asn_reputation.total_blocks + 1,
  last_incident = EXCLUDED.last_incident,
  reputation_score = GREATEST(0, 100 - LEAST(95, 5 * (asn_reputation.total_blocks + 1))),
  updated_at = NOW()
)SQL";

// One row that cannot be read fails the whole list, unlike ListASNReputation, which skips such
// rows.
Result<std::vector<WAFBlock>> ScanBlocks(const PgResult& res) {
  std::vector<WAFBlock> out;
  out.reserve(static_cast<size_t>(res.Rows()));
  for (auto row : res) {
    VELNOR_ASSIGN_OR_RETURN(WAFBlock b, ScanWAFBlock(row));
    out.push_back(std::move(b));
  }
  return out;
}

// The last number given to a "waf-block-" id in this process.
std::atomic<int64_t> last_block_id{0};

// Gives ids that are distinct and rising within the process even when timestamps repeat or go
// back. With 100 as the last number, a block stamped 100 gets 101, and one stamped 50 after it
// gets 102.
std::string NextBlockID(Time blocked_at) {
  int64_t want = blocked_at.UnixNano();
  int64_t cur = last_block_id.load();
  int64_t next;
  do {
    // A failed exchange reloads cur with the number another thread stored, so next has to be
    // worked out again on each round.
    next = want > cur ? want : cur + 1;
  } while (!last_block_id.compare_exchange_weak(cur, next));
  return fmt::format("waf-block-{}", next);
}

// Copies of the records, taken after the store lock was released.
std::vector<WAFBlock> ClonedBlocks(const std::vector<SharedWAFBlock>& blocks) {
  // Reading the records without the lock is sound because the shared pointers keep them alive and
  // nobody alters a record once it is listed.
  std::vector<WAFBlock> out;
  out.reserve(blocks.size());
  for (const SharedWAFBlock& b : blocks) out.push_back(CloneWAFBlock(*b));
  return out;
}

// The first n of counts ordered by count descending, then key ascending.
template <typename Stat>
json::List<Stat> Top(const std::map<std::string, int64_t>& counts, size_t n) {
  // The map delivers keys in ascending order and the stable sort keeps that order among equal
  // counts. From a:1, b:3, c:3 with n = 2 the result is b, c.
  std::vector<std::pair<std::string, int64_t>> v(counts.begin(), counts.end());
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  json::List<Stat> out = json::List<Stat>::Empty();
  for (size_t i = 0; i < v.size() && i < n; i++) out.push_back(Stat{v[i].first, v[i].second});
  return out;
}

}  // namespace

// Checks the form only: 32 hex digits in either case, with dashes at positions 8, 13, 18 and 23.
// Surrounding space is ignored, so a caller that passes the text on has to trim it itself, as
// AddWAFBlock does.
bool IsUUIDLike(std::string_view s) {
  s = TrimSpace(s);
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

// Requires b.asn to be set, as it is dereferenced unchecked; AddWAFBlock calls this only for a
// number above 0. Taking a PgQuerier lets the statement run inside the caller's transaction.
Status UpsertASNReputation(const Context& ctx, PgQuerier& db, const WAFBlock& b, Time now) {
  std::string isp = b.isp ? std::string(TrimSpace(*b.isp)) : "";
  // This text must stay equal to the one compared in kASNUpsert. Otherwise a block without an ISP
  // would overwrite a known name.
  if (isp.empty()) isp = "Unknown ASN";
  std::optional<std::string> country;
  // A blank country stays unset, so that the COALESCE in the upsert keeps the stored one. " de "
  // is stored as "DE".
  if (b.country && !TrimSpace(*b.country).empty()) country = AsciiUpper(TrimSpace(*b.country));
  Time at = b.blocked_at.IsZero() ? now : b.blocked_at;
  VELNOR_RETURN_IF_ERROR(db.Exec(ctx, kASNUpsert, {*b.asn, isp, SqlValue(country), at}));
  return Ok();
}

// Fills in a missing blocked_at, then stores the block in the table or at the end of the memory
// list. In the table the choice of statement resolves the rule reference; in memory the reference
// is checked against waf_rules under the lock.
Status AddWAFBlock(HybridStore& store, WAFBlock b) {
  Time now = store.clock().Now().UTC();
  if (b.blocked_at.IsZero()) b.blocked_at = now;
  if (auto pool = store.DB()) {
    CancelableContext c = HybridStore::DBContext();
    std::optional<std::string> ref;
    // The three statements take the same thirteen parameters, so only the text and ref depend on
    // the kind of reference, and one argument list serves them all.
    const std::string* sql = &InsertWithoutRule();
    if (b.rule_id && !b.rule_id->empty()) {
      if (IsUUIDLike(*b.rule_id)) {
        ref = std::string(TrimSpace(*b.rule_id));
        sql = &InsertWithRuleUUID();
      } else {
        ref = *b.rule_id;
        sql = &InsertWithRuleName();
      }
    }
    SqlArgs args = {SqlValue(ref), b.client_ip, SqlValue(b.asn), SqlValue(b.isp), SqlValue(b.country),
                    b.request_uri, b.request_method, SqlValue(b.user_agent), SqlValue(b.matched_pattern),
                    b.blocked_at, b.escalate_to_firewall, SqlValue(b.ban_expires_at), SqlValue(b.ban_reason)};
    // A block whose network number is missing, 0 or negative touches no reputation row and needs
    // only the single statement of the else branch.
    if (b.asn && *b.asn > 0) {
      // The block and its network's reputation land together: one durable
      // commit, and no stored block behind an answer that says it failed.
      auto tx = pool->Begin(c.ctx);
      if (!tx) return Fail(Wrap(tx.error(), "failed to insert WAF block"));
      if (auto ins = tx->Exec(c.ctx, *sql, args); !ins) return Fail(Wrap(ins.error(), "failed to insert WAF block"));
      if (auto st = UpsertASNReputation(c.ctx, *tx, b, now); !st) {
        return Fail(Wrap(st.error(), "failed to update ASN reputation"));
      }
      if (auto st = tx->Commit(c.ctx); !st) return Fail(Wrap(st.error(), "failed to insert WAF block"));
    } else if (auto ins = pool->Exec(c.ctx, *sql, args); !ins) {
      return Fail(Wrap(ins.error(), "failed to insert WAF block"));
    }
    c.cancel();
    // Reached only after the insert or the commit succeeded, so a failed block raises no signal.
    store.NotifyLocked(HybridStore::kWAFBlocks);
    return Ok();
  }
  // Allocated before the lock, and the record that falls off the end freed
  // after it: a flood of blocks holds the lock for the list's pointers only.
  auto record = std::make_shared<WAFBlock>(std::move(b));
  // Has to be declared before the lock: locals are destroyed in reverse order, so the lock is
  // released first and the evicted record freed afterwards.
  SharedWAFBlock oldest;
  StoreWriteLock lock(store.mu());
  WAFMemory& mem = store.MemoryLocked();
  // Under the lock, so that ids rise along the list.
  if (TrimSpace(record->id).empty()) record->id = NextBlockID(record->blocked_at);
  // An empty reference is no reference, as in the table.
  if (const auto& ref = record->rule_id;
      ref && (ref->empty() || (!mem.waf_rules.contains(*ref) && !IsUUIDLike(*ref)))) {
    // A reference survives if it is a key of waf_rules or has the form of a UUID, even when no
    // rule has that UUID. Other text is cleared.
    record->rule_id.reset();
  }
  // The last point at which the record may be changed. From here on readers can share it without a
  // lock.
  mem.waf_blocks.push_back(std::move(record));
  while (mem.waf_blocks.size() > kMaxMemoryWAFBlocks) {
    oldest = std::move(mem.waf_blocks.front());
    mem.waf_blocks.pop_front();
  }
  store.NotifyLocked(HybridStore::kWAFBlocks);
  return Ok();
}

// Newest first in both branches, but by blocked_at in the table and by arrival in memory. The
// limit has a default and no upper cap here.
Result<std::vector<WAFBlock>> ListWAFBlocks(HybridStore& store, int64_t limit, int64_t offset) {
  if (limit < 1) limit = 100;
  if (offset < 0) offset = 0;
  if (auto pool = store.DB()) {
    CancelableContext c = HybridStore::DBContext();
    VELNOR_ASSIGN_OR_RETURN(
        PgResult res,
        pool->Exec(c.ctx,
                   fmt::format("SELECT {} FROM waf_blocks ORDER BY blocked_at DESC LIMIT $1 OFFSET $2",
                               kWAFBlockColumns),
                   {limit, offset}));
    c.cancel();
    return ScanBlocks(res);
  }
  std::vector<SharedWAFBlock> page;
  {
    StoreReadLock lock(store.mu());
    const auto& blocks = store.MemoryLocked().waf_blocks;
    auto n = static_cast<int64_t>(blocks.size());
    // Leaving here for an offset at or past the end also keeps n - offset positive for the reserve
    // below.
    if (offset >= n) return std::vector<WAFBlock>();
    // No room reserved for a limit larger than the list.
    page.reserve(static_cast<size_t>(std::min(limit, n - offset)));
    // Walks from the newest end. With 5 blocks, offset 1 and limit 2, i starts at 3 and the page
    // gets the blocks at 3 and 2.
    for (int64_t i = n - 1 - offset; i >= 0 && static_cast<int64_t>(page.size()) < limit; i--) {
      page.push_back(blocks[static_cast<size_t>(i)]);
    }
  }
  return ClonedBlocks(page);
}

// A ban is active when its block was escalated to the firewall, was not unbanned, and has no
// expiry or one not yet passed. The table branch measures expiry by the database's clock, the
// memory branch by the store's.
Result<std::vector<WAFBlock>> ListActiveWAFBans(HybridStore& store, int64_t limit) {
  if (limit < 1) limit = 100;
  if (auto pool = store.DB()) {
    CancelableContext c = HybridStore::DBContext();
    VELNOR_ASSIGN_OR_RETURN(
        PgResult res,
        pool->Exec(c.ctx,
                   fmt::format("SELECT {} FROM waf_blocks WHERE escalate_to_firewall = true AND unbanned_at IS NULL "
                               "AND (ban_expires_at IS NULL OR ban_expires_at > NOW()) ORDER BY blocked_at DESC "
                               "LIMIT $1",
                               kWAFBlockColumns),
                   {limit}));
    c.cancel();
    return ScanBlocks(res);
  }
  Time now = store.clock().Now().UTC();
  std::vector<SharedWAFBlock> bans;
  {
    StoreReadLock lock(store.mu());
    const auto& blocks = store.MemoryLocked().waf_blocks;
    // The limit counts bans found, not blocks visited, so the walk may cross the whole list when
    // few blocks are bans.
    for (auto it = blocks.rbegin(); it != blocks.rend() && static_cast<int64_t>(bans.size()) < limit; ++it) {
      const WAFBlock& b = **it;
      if (!b.escalate_to_firewall || b.unbanned_at) continue;
      // A ban without ban_expires_at does not lapse; it stays listed until it is unbanned or its
      // record is gone.
      if (b.ban_expires_at && b.ban_expires_at->Before(now)) continue;
      bans.push_back(*it);
    }
  }
  return ClonedBlocks(bans);
}

// Closes every open ban of the address at once and returns how many there were, so repeating the
// call gives 0 unless a new ban came in between. The blank check trims, but the address is then
// used as given.
Result<int64_t> UnbanWAFBan(HybridStore& store, std::string_view client_ip, std::string_view actor) {
  if (TrimSpace(client_ip).empty()) return Fail("client_ip is required");
  if (auto pool = store.DB()) {
    CancelableContext c = HybridStore::DBContext();
    VELNOR_ASSIGN_OR_RETURN(PgResult res,
                            pool->Exec(c.ctx,
                                       "UPDATE waf_blocks SET unbanned_at = NOW(), unbanned_by = $2 WHERE client_ip = "
                                       "$1 AND escalate_to_firewall = true AND unbanned_at IS NULL",
                                       {std::string(client_ip), std::string(actor)}));
    c.cancel();
    int64_t n = res.RowsAffected();
    if (n > 0) store.NotifyLocked(HybridStore::kWAFBlocks);
    return n;
  }
  Time now = store.clock().Now().UTC();
  StoreWriteLock lock(store.mu());
  int64_t n = 0;
  for (SharedWAFBlock& p : store.MemoryLocked().waf_blocks) {
    if (p->client_ip != client_ip || !p->escalate_to_firewall || p->unbanned_at) continue;
    // A snapshot being written may hold the record: it gets a changed copy.
    WAFBlock b = CloneWAFBlock(*p);
    b.unbanned_at = now;
    b.unbanned_by = std::string(actor);
    // Replaces the pointer in the list only. Whoever took the old pointer before, such as a reader
    // cloning its page, keeps the record as it was.
    p = std::make_shared<const WAFBlock>(std::move(b));
    n++;
  }
  store.NotifyLocked(HybridStore::kWAFBlocks);
  return n;
}

// Computes all figures in one pass under the read lock, so they describe a single moment. Only
// blocks still in the bounded list count, so evicted ones are missing from both totals.
WAFMetrics GetMemoryWAFMetrics(HybridStore& store) {
  Time now = store.clock().Now().UTC();
  Time day = now.Add(-Duration::Hours(24)), week = now.Add(-Duration::Hours(24 * 7));
  WAFMetrics m;
  std::map<std::string, int64_t> ips, categories;
  StoreReadLock lock(store.mu());
  const WAFMemory& mem = store.MemoryLocked();
  m.total_rules = static_cast<int64_t>(mem.waf_rules.size());
  for (const auto& [id, r] : mem.waf_rules) m.enabled_rules += r.enabled ? 1 : 0;
  for (const SharedWAFBlock& p : mem.waf_blocks) {
    const WAFBlock& b = *p;
    // Strictly after the boundary, like the > in the SQL of GetWAFBlockStats: a block exactly 24
    // hours old counts for the week but not for the day.
    if (b.blocked_at.After(day)) {
      m.total_blocks_24h++;
      ips[b.client_ip]++;
      // Stays "unknown" when the block has no rule, when the rule is no longer in waf_rules, or
      // when its category is blank.
      std::string category = "unknown";
      if (b.rule_id) {
        auto it = mem.waf_rules.find(*b.rule_id);
        if (it != mem.waf_rules.end() && !TrimSpace(it->second.category).empty()) category = it->second.category;
      }
      categories[category]++;
    }
    if (b.blocked_at.After(week)) m.total_blocks_7d++;
  }
  m.top_attackers = Top<IPStat>(ips, 10);
  m.top_categories = Top<CategoryStat>(categories, 10);
  return m;
}

// The answer of GetASNReputation without a pool. ListASNReputation returns an empty list in that
// case instead.
const Error ErrNoPostgreSQL("postgresql is not configured");

namespace {

// ScanASReputation reads these by position, so both orders have to change together.
constexpr std::string_view kASNColumns =
    "asn, isp_name, country, reputation_score, total_blocks, last_incident, is_bulletproof, created_at, updated_at";

Result<ASReputation> ScanASReputation(PgResult::Row row) {
  ASReputation a;
  VELNOR_RETURN_IF_ERROR(row.ScanAll(&a.asn, &a.isp_name, &a.country, &a.reputation_score, &a.total_blocks,
                                     &a.last_incident, &a.is_bulletproof, &a.created_at, &a.updated_at));
  return a;
}

// Keeps the first failure that is an outage in *outage.
void NoteOutage(const Error& err, std::optional<Error>* outage) {
  if (!*outage && IsStoreOutage(err)) *outage = types::StoreUnavailable(err);
}

// Any failure gives 0, so one bad query does not sink the other metrics. Only an outage is also
// noted in *outage, which lets the caller tell an unreachable database from a true zero.
int64_t CountOrZero(PgPool& pool, const Context& ctx, std::string_view sql, std::optional<Error>* outage) {
  auto res = pool.Exec(ctx, sql);
  int64_t n = 0;
  if (!res) NoteOutage(res.error(), outage);
  if (!res || res->Rows() < 1 || !res->At(0).ScanAll(&n)) return 0;
  return n;
}

// The list version of CountOrZero. The query must return a text key and a count, in that order; a
// row that does not scan is left out and the rest are kept.
template <typename Stat>
json::List<Stat> TopOrNull(PgPool& pool, const Context& ctx, std::string_view sql, std::optional<Error>* outage) {
  json::List<Stat> out;
  auto res = pool.Exec(ctx, sql);
  if (!res) {
    NoteOutage(res.error(), outage);
    return out;
  }
  for (auto row : *res) {
    Stat s;
    std::string key;
    int64_t n = 0;
    if (!row.ScanAll(&key, &n)) continue;
    out.push_back(Stat{std::move(key), n});
  }
  return out;
}

}  // namespace

// Without a pool the figures come from GetMemoryWAFMetrics. With one, each figure is a query of
// its own, and failures that are not outages leave a zero or an unfilled list in an otherwise
// successful answer.
Result<WAFMetrics> GetWAFBlockStats(HybridStore& store, const Context& ctx) {
  auto pool = store.DB();
  if (!pool) return GetMemoryWAFMetrics(store);
  CancelableContext c = HybridStore::DBContext(ctx);
  WAFMetrics m;
  std::optional<Error> outage;
  m.enabled_rules = CountOrZero(*pool, c.ctx, "SELECT COUNT(*) FROM waf_rules WHERE enabled = true", &outage);
  // One unreachable database is enough: the other figures would only be
  // zeros as well.
  if (outage) return Fail(*outage);
  m.total_rules = CountOrZero(*pool, c.ctx, "SELECT COUNT(*) FROM waf_rules", &outage);
  m.total_blocks_24h = CountOrZero(
      *pool, c.ctx, "SELECT COUNT(*) FROM waf_blocks WHERE blocked_at > NOW() - INTERVAL '24 hours'", &outage);
  m.total_blocks_7d = CountOrZero(
      *pool, c.ctx, "SELECT COUNT(*) FROM waf_blocks WHERE blocked_at > NOW() - INTERVAL '7 days'", &outage);
  // host() gives the address without its prefix length. Equal counts are ordered by address, which
  // keeps the cut at 10 steady.
  m.top_attackers = TopOrNull<IPStat>(*pool, c.ctx,
                                      "SELECT host(client_ip), COUNT(*) FROM waf_blocks WHERE blocked_at > NOW() - "
                                      "INTERVAL '24 hours' GROUP BY client_ip ORDER BY COUNT(*) DESC, client_ip "
                                      "LIMIT 10",
                                      &outage);
  // The left join keeps blocks without a rule. Their category falls back to the matched pattern
  // and then to 'unknown', and GROUP BY 1 groups by that final text.
  m.top_categories = TopOrNull<CategoryStat>(
      *pool, c.ctx,
      "SELECT COALESCE(r.category, b.matched_pattern, 'unknown') AS category, COUNT(*) FROM waf_blocks b LEFT JOIN "
      "waf_rules r ON r.id = b.rule_id WHERE b.blocked_at > NOW() - INTERVAL '24 hours' GROUP BY 1 ORDER BY "
      "COUNT(*) DESC, 1 LIMIT 10",
      &outage);
  c.cancel();
  // The queries after the first share this one check, so an outage midway discards the figures
  // already gathered.
  if (outage) return Fail(*outage);
  return m;
}

// Lowest score first, which by the formula in kASNUpsert means the networks with the most blocks
// lead. Rows that cannot be read go to skipped and do not fail the list.
Result<std::vector<ASReputation>> ListASNReputation(HybridStore& store, const Context& ctx,
                                                    const std::function<void(const Error&)>& skipped) {
  std::vector<ASReputation> out;
  auto pool = store.DB();
  if (!pool) return out;
  CancelableContext c = HybridStore::DBContext(ctx);
  auto res = pool->Exec(c.ctx, fmt::format("SELECT {} FROM asn_reputation ORDER BY reputation_score ASC", kASNColumns));
  c.cancel();
  if (!res) return Fail(Wrap(res.error(), "query"));
  out.reserve(static_cast<size_t>(res->Rows()));
  for (auto row : *res) {
    auto a = ScanASReputation(row);
    if (!a) {
      // The callback is optional, and calling an empty std::function would throw.
      if (skipped) skipped(a.error());
      continue;
    }
    out.push_back(std::move(*a));
  }
  return out;
}

// Has three outcomes: an error when there is no pool or the query or scan fails, an empty optional
// when the network has no row, and otherwise its record.
Result<std::optional<ASReputation>> GetASNReputation(HybridStore& store, const Context& ctx, int64_t asn) {
  auto pool = store.DB();
  if (!pool) return Fail(ErrNoPostgreSQL);
  CancelableContext c = HybridStore::DBContext(ctx);
  auto res = pool->Exec(c.ctx, fmt::format("SELECT {} FROM asn_reputation WHERE asn = $1", kASNColumns), {asn});
  c.cancel();
  if (!res) return Fail(res.error());
  if (res->Rows() < 1) return std::optional<ASReputation>();
  VELNOR_ASSIGN_OR_RETURN(ASReputation a, ScanASReputation(res->At(0)));
  return std::optional<ASReputation>(std::move(a));
}

// Sweeps by age but spares active bans. With 30 days of retention, a 40-day-old block whose ban
// has no expiry stays while it is not unbanned; once it is, the next sweep takes it.
Result<int64_t> CleanupWAFBlocksPG(HybridStore& store, Time now, int retention_days) {
  auto pool = store.DB();
  if (!pool) return 0;
  if (retention_days < 1) retention_days = 30;
  Time cutoff = now.AddDate(0, 0, -retention_days);
  CancelableContext c = HybridStore::DBContext();
  // Both the cutoff and the expiry test use the caller's now, so the whole sweep is judged at one
  // instant instead of by the database's clock.
  auto res = pool->Exec(c.ctx,
                        "DELETE FROM waf_blocks WHERE blocked_at < $1 AND NOT (escalate_to_firewall = true AND "
                        "unbanned_at IS NULL AND (ban_expires_at IS NULL OR ban_expires_at > $2))",
                        {cutoff, now});
  c.cancel();
  if (!res) return Fail(Wrap(res.error(), "waf blocks cleanup"));
  int64_t n = res->RowsAffected();
  // A sweep that removed nothing writes no log entry.
  if (n > 0) {
    store.logger().Info("waf_blocks_cleanup_complete", {{"affected", n},
                                                        {"retention_days", static_cast<int64_t>(retention_days)},
                                                        {"cutoff", cutoff.FormatRFC3339()}});
  }
  return n;
}

}  // namespace velnor::store
