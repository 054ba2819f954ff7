// Recorded WAF blocks, the host bans they stand for, and (with PostgreSQL)
// the reputation of the autonomous systems they came from. With PostgreSQL
// blocks are rows of waf_blocks and reputations rows of asn_reputation;
// without it the newest 1000 blocks live in the memory list under the store
// lock and reach the disk through the state snapshot.
//
// Thread safety: every function may be called from any thread; none with
// the store lock held. Returned blocks are copies.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "store/parts/waf_part.h"
#include "store/pg_pool.h"

namespace velnor::store {

class HybridStore;

inline constexpr size_t kMaxMemoryWAFBlocks = 1000;

struct ASReputation {
  int64_t asn = 0;
  std::string isp_name;
  std::optional<std::string> country;
  int64_t reputation_score = 0;
  int64_t total_blocks = 0;
  std::optional<Time> last_incident;
  bool is_bulletproof = false;
  Time created_at;
  Time updated_at;
};
VELNOR_JSON(ASReputation,
    F("asn", &ASReputation::asn),
    F("isp_name", &ASReputation::isp_name),
    F("country", &ASReputation::country, kOmitEmpty),
    F("reputation_score", &ASReputation::reputation_score),
    F("total_blocks", &ASReputation::total_blocks),
    F("last_incident", &ASReputation::last_incident, kOmitEmpty),
    F("is_bulletproof", &ASReputation::is_bulletproof),
    F("created_at", &ASReputation::created_at),
    F("updated_at", &ASReputation::updated_at));

struct IPStat {
  std::string ip;
  int64_t blocks = 0;
};
VELNOR_JSON(IPStat, F("ip", &IPStat::ip), F("blocks", &IPStat::blocks));

struct CategoryStat {
  std::string category;
  int64_t count = 0;
};
VELNOR_JSON(CategoryStat, F("category", &CategoryStat::category), F("count", &CategoryStat::count));

struct WAFMetrics {
  int64_t total_rules = 0;
  int64_t enabled_rules = 0;
  int64_t total_blocks_24h = 0;
  int64_t total_blocks_7d = 0;
  json::List<IPStat> top_attackers;
  json::List<CategoryStat> top_categories;
};
VELNOR_JSON(WAFMetrics,
    F("total_rules", &WAFMetrics::total_rules),
    F("enabled_rules", &WAFMetrics::enabled_rules),
    F("total_blocks_24h", &WAFMetrics::total_blocks_24h),
    F("total_blocks_7d", &WAFMetrics::total_blocks_7d),
    F("top_attackers", &WAFMetrics::top_attackers),
    F("top_categories", &WAFMetrics::top_categories));

// True when the text, trimmed, is five groups of 8, 4, 4, 4 and 12
// hexadecimal digits joined by hyphens.
bool IsUUIDLike(std::string_view s);

// Stores the block; a zero blocked_at becomes now. With PostgreSQL the rule
// reference is resolved (a UUID that names a stored rule, else the rule
// whose signature id, else whose name, equals it; none when nothing has
// it), the 13 columns are inserted ("failed to insert WAF block: ..."), and
// a block with an ASN above 0 updates that ASN's reputation in one upsert
// ("failed to update ASN reputation: ...", the block then stays stored and
// nothing is signalled). Without PostgreSQL the block keeps a non-blank id
// of the caller's, else gets "waf-block-<ns of blocked_at>" (one more than
// the last such id when that one is not below it, so ids never repeat); a
// rule reference that is neither a memory rule id nor UUID-shaped is
// dropped; only the newest 1000 blocks are kept. Signals a block-record
// change (HybridStore::kWAFBlocks) after storing.
Status AddWAFBlock(HybridStore& store, WAFBlock block);

// Newest first, skipping offset (below 0: 0), at most limit (below 1: 100).
Result<std::vector<WAFBlock>> ListWAFBlocks(HybridStore& store, int64_t limit, int64_t offset);

// The active host bans (IsActiveHostBan at the database's or the store
// clock's now), newest first, at most limit (below 1: 100).
Result<std::vector<WAFBlock>> ListActiveWAFBans(HybridStore& store, int64_t limit);

// Marks every escalated block of exactly that address that is not yet
// unbanned as unbanned now by actor; the number marked. "client_ip is
// required" for a blank address; with PostgreSQL the database's error.
// Without PostgreSQL it signals (HybridStore::kWAFBlocks) even when nothing
// was marked.
Result<int64_t> UnbanWAFBan(HybridStore& store, std::string_view client_ip, std::string_view actor);

// The block statistics of the memory rule map and block list at the store
// clock's now (the top lists hold at most 10, empty when nothing counted).
WAFMetrics GetMemoryWAFMetrics(HybridStore& store);

// With PostgreSQL: the six block figures, one query after another under
// ctx (the database's now). A count whose query fails is 0, a list whose
// query fails stays null (as without rows), a row that fails to scan is
// left out; a database that cannot be reached fails the whole (marked
// types::ErrStoreUnavailable), never a set of zeros. Without PostgreSQL
// GetMemoryWAFMetrics.
Result<WAFMetrics> GetWAFBlockStats(HybridStore& store, const Context& ctx);

// With PostgreSQL: every asn_reputation row, lowest score first; a row that
// fails to scan is handed to skipped and left out. Errors: the query's,
// wrapped as "query: ..." or "rows: ...". Without PostgreSQL an empty list.
Result<std::vector<ASReputation>> ListASNReputation(HybridStore& store, const Context& ctx,
                                                    const std::function<void(const Error&)>& skipped);
// The row of asn; nullopt when there is none. Errors: the database's, or
// ErrNoPostgreSQL without it.
Result<std::optional<ASReputation>> GetASNReputation(HybridStore& store, const Context& ctx, int64_t asn);

// Without PostgreSQL: "postgresql is not configured".
extern const Error ErrNoPostgreSQL;

// With PostgreSQL: deletes the blocks older than retention_days (below 1:
// 30) calendar days before now that are not active host bans at now, logs
// "waf_blocks_cleanup_complete" when some went, and returns how many.
// "waf blocks cleanup: ..." on failure. Without PostgreSQL 0.
Result<int64_t> CleanupWAFBlocksPG(HybridStore& store, Time now, int retention_days);

// The one-statement reputation update of block (an ASN above 0).
Status UpsertASNReputation(const Context& ctx, PgQuerier& db, const WAFBlock& block, Time now);

}  // namespace velnor::store
