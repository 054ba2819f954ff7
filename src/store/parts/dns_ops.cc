/*
 * Keeps DNS zones, records, forwarders and tombstones in SQL tables under one version number, and
 * answers a poll with what changed after the version the caller holds. Changes go through Write,
 * which begins a transaction, hands out versions and ids and commits; an operation that returns
 * before Commit stores nothing. Reads go through SqlCall, with ListRows and OneRow turning rows
 * into values. ListDNSSync fills the version cache shared through the store's memory state, Write
 * ends its value after a commit, and Trusted decides whether it may answer in place of the
 * database.
 */
#include "store/parts/dns_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>

#include "base/strconv.h"
#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/sql_call.h"
#include "store/row_mapping.h"
#include "store/row_mapping_columns.h"

namespace velnor::store {

const Error ErrDNSZoneNotFound("zone not found");
const Error ErrDNSDatabaseUnavailable("database unavailable");
const Error ErrDNSDomainTaken("domain is held by another entry");

namespace {

// The advisory lock key of DNS writers ("velnordn" as bytes): one writer at
// a time draws and commits a version, so an agent that has version N has
// seen every change up to N.
constexpr int64_t kDNSWriterLockKey = 0x76656c6e6f72646e;
// The dns_meta row under this key holds, as decimal text, the greatest version among pruned
// tombstones.
constexpr std::string_view kWatermarkKey = "dns_tombstone_watermark";

// Column lists come from the same constants as the INSERT statements below, so the values bound
// there must keep the order of these constants.
const std::string kSelectZone = fmt::format("SELECT {} FROM dns_zones", kDNSZoneColumns);
const std::string kSelectRecord = fmt::format("SELECT {} FROM dns_records", kDNSRecordColumns);
const std::string kSelectForwarder = fmt::format("SELECT {} FROM dns_forwarders", kDNSForwarderColumns);

// Copies the shared pointer under the read lock, so the cache stays usable after the lock is
// released.
std::shared_ptr<DNSVersionCache> VersionCache(HybridStore& store) {
  StoreReadLock lock(store.mu());
  return store.MemoryLocked().dns_version_cache;
}

// Kept once per store through PartState: the flag lets the first caller of Trusted register the
// listener, and reg holds that registration.
struct OtherWritersWatch {
  std::once_flag once;
  Registration reg;
};

// Whether cache may answer: always without PostgreSQL; with it while other
// processes' writes are heard, each of which (and each loss of the
// listener) ends the cached version.
bool Trusted(HybridStore& store, const std::shared_ptr<DNSVersionCache>& cache) {
  if (!store.HasPostgreSQL()) return true;
  auto& watch = store.PartState<OtherWritersWatch>();
  // Registration comes before the question whether changes are heard, so a true answer means the
  // listener that ends the cached version is already in place. The callback holds its own
  // reference to the cache.
  std::call_once(watch.once, [&] {
    watch.reg = store.OnRowChange([cache](std::string_view table, std::string_view, bool own) {
      // This process's writes are skipped because Write::Commit ends the cached version itself.
      if (own) return;
      if (table.empty() || std::ranges::find(kDNSVersionTables, table) != std::end(kDNSVersionTables)) {
        cache->Invalidate();
      }
    });
  });
  return store.RowChangesHeard();
}

// Used where zones and forwarders are inserted or updated, since their domain is what can collide
// there; other errors pass through unchanged.
Error Classify(const Error& err) {
  if (IsUniqueViolation(err)) return ErrDNSDomainTaken;
  return err;
}

// Reads one integer, with NULL as 0. MAX over an empty table yields one row holding NULL, so an
// empty table counts as version 0 and not as a failure.
Result<int64_t> ScanInt(SqlRunner& run, const Context& ctx, std::string_view sql, const SqlArgs& args = {}) {
  int64_t v = 0;
  VELNOR_RETURN_IF_ERROR(run.QueryRow(ctx, sql, args, [&](RowSource& row) -> Status {
    std::optional<int64_t> n;
    VELNOR_RETURN_IF_ERROR(row.ScanAll(&n));
    v = n.value_or(0);
    return Ok();
  }));
  return v;
}

// The watermark; a missing row or a value that is no non-negative integer
// reads as 0, a failed query is an error.
Result<int64_t> ReadWatermark(SqlRunner& run, const Context& ctx) {
  std::optional<std::string> text;
  Status st = run.QueryRow(ctx, "SELECT value FROM dns_meta WHERE key = $1", {std::string(kWatermarkKey)},
                           [&](RowSource& row) { return row.ScanAll(&text); });
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return int64_t{0};
    return Fail(st.error());
  }
  // Surrounding blanks are allowed: " 42 " reads as 42, while "-3", "abc" and a NULL value read as
  // 0.
  auto n = ParseInt(TrimSpace(text.value_or("")), 10);
  if (!n || *n < 0) return int64_t{0};
  return *n;
}

// Records have no version of their own; a change to one raises the version of its zone, so
// dns_records is absent here. The outer MAX ignores the NULL of an empty table: zones at 5, no
// forwarders and tombstones at 7 give 7.
constexpr std::string_view kMaxVersion =
    "SELECT MAX(v) FROM (SELECT MAX(version) AS v FROM dns_zones UNION ALL "
    "SELECT MAX(version) AS v FROM dns_forwarders UNION ALL SELECT MAX(version) AS v FROM dns_tombstones) m";

// The watermark keeps the version from falling when the newest tombstone is pruned: with zones at
// 6 and a pruned tombstone of version 9, the answer stays 9. The maximum is read first, because a
// prune committing after a watermark read could remove the 9 from the tables while the older
// watermark is still in hand.
Result<int64_t> GlobalVersion(SqlRunner& run, const Context& ctx) {
  VELNOR_ASSIGN_OR_RETURN(int64_t max, ScanInt(run, ctx, kMaxVersion));
  VELNOR_ASSIGN_OR_RETURN(int64_t mark, ReadWatermark(run, ctx));
  return std::max(max, mark);
}

// One DNS write: the store lock (without PostgreSQL) or the writers'
// advisory lock (with it), a transaction, and after the commit the change
// signal and the end of the cached version.
class Write {
 public:
  explicit Write(HybridStore& store) : cache_(VersionCache(store)), c_(store, true) {}

  Status Begin() {
    if (!c_.available()) return Fail(ErrDNSDatabaseUnavailable);
    VELNOR_RETURN_IF_ERROR(c_.Begin());
    if (c_.postgres()) {
      auto run = c_.run();
      // Taken before a version can be drawn, and released by PostgreSQL when the transaction ends.
      // Without it one writer could draw 11 and another 12, and 12 could commit first; an agent
      // that synced to 12 would then not be sent 11.
      VELNOR_RETURN_IF_ERROR(run.Exec(c_.ctx(), "SELECT pg_advisory_xact_lock($1)", {kDNSWriterLockKey}));
    }
    return Ok();
  }
  // Must follow Begin, whose lock keeps other writers out. With PostgreSQL the number comes from a
  // sequence, so a rolled-back write leaves a gap, which does no harm as versions are just
  // compared. Without it the number is the greatest known version plus one, so a second call
  // before anything is stored returns the same number.
  Result<int64_t> NextVersion() {
    if (c_.postgres()) return c_.store().NextSeq(c_.ctx(), c_.seq_tx(), "coordinator_dns_version_seq");
    auto run = c_.run();
    VELNOR_ASSIGN_OR_RETURN(int64_t v, GlobalVersion(run, c_.ctx()));
    return v + 1;
  }
  Result<std::string> NextID(std::string_view sequence, std::string_view prefix) {
    return c_.store().NextDBID(c_.ctx(), c_.seq_tx(), sequence, prefix);
  }
  Status Commit() {
    VELNOR_RETURN_IF_ERROR(c_.Commit());
    c_.Notify();
    // Comes after the commit: ended earlier, the cache could be filled again by a reader that
    // still saw the old version. A failed commit returns above, with no signal sent and the cached
    // version left in place.
    cache_->Invalidate();
    return Ok();
  }
  SqlRunner run() { return c_.run(); }
  const Context& ctx() const { return c_.ctx(); }
  Time Now() { return c_.store().clock().Now().UTC(); }

 private:
  // Declared before c_ and so initialised first: VersionCache takes and releases the store's read
  // lock before the SqlCall exists, which without PostgreSQL holds the store lock for the write.
  std::shared_ptr<DNSVersionCache> cache_;
  SqlCall c_;
};

// Runs a read and converts its rows with scan, in the order the statement gives. A row that fails
// to convert makes the whole call fail, so the caller gets no partial list.
template <typename T>
Result<std::vector<T>> ListRows(HybridStore& store, std::string_view sql, const SqlArgs& args,
                                Result<T> (*scan)(RowSource&)) {
  SqlCall c(store, false);
  std::vector<T> out;
  if (!c.available()) return Fail(ErrDNSDatabaseUnavailable);
  auto run = c.run();
  VELNOR_RETURN_IF_ERROR(run.Query(c.ctx(), sql, args, [&](RowSource& row) -> Status {
    VELNOR_ASSIGN_OR_RETURN(T v, scan(row));
    out.push_back(std::move(v));
    return Ok();
  }));
  return out;
}

// Uses Query and not QueryRow, so a missing row comes back as nullopt instead of an error. If
// several rows match, the first is kept and the rest are passed over.
template <typename T>
Result<std::optional<T>> OneRow(SqlRunner& run, const Context& ctx, std::string_view sql, const SqlArgs& args,
                                Result<T> (*scan)(RowSource&)) {
  std::optional<T> out;
  VELNOR_RETURN_IF_ERROR(run.Query(ctx, sql, args, [&](RowSource& row) -> Status {
    if (out) return Ok();
    VELNOR_ASSIGN_OR_RETURN(T v, scan(row));
    out = std::move(v);
    return Ok();
  }));
  return out;
}

// Deletes the row of table by id and leaves a tombstone of its domain.
Result<bool> DeleteWithTombstone(HybridStore& store, std::string_view table, std::string_view id, bool records) {
  Write w(store);
  VELNOR_RETURN_IF_ERROR(w.Begin());
  auto run = w.run();
  std::optional<std::string> domain;
  // The domain is read before the row goes, because the tombstone needs it. The table name becomes
  // part of the statement text, so it has to be a fixed name; the two callers pass "dns_zones" and
  // "dns_forwarders".
  VELNOR_RETURN_IF_ERROR(run.Query(w.ctx(), fmt::format("SELECT domain FROM {} WHERE id = $1", table),
                                   {std::string(id)}, [&](RowSource& row) -> Status {
                                     if (domain) return Ok();
                                     std::string d;
                                     VELNOR_RETURN_IF_ERROR(row.ScanAll(&d));
                                     domain = std::move(d);
                                     return Ok();
                                   }));
  // No such row: the call ends before a version is drawn, and the transaction is left uncommitted.
  if (!domain) return false;
  VELNOR_ASSIGN_OR_RETURN(int64_t version, w.NextVersion());
  // Set for zones, whose records are removed before the zone itself; forwarders have no dependent
  // rows.
  if (records) {
    VELNOR_RETURN_IF_ERROR(run.Exec(w.ctx(), "DELETE FROM dns_records WHERE zone_id = $1", {std::string(id)}));
  }
  VELNOR_RETURN_IF_ERROR(run.Exec(w.ctx(), fmt::format("DELETE FROM {} WHERE id = $1", table), {std::string(id)}));
  // Tombstones draw their numbers from the zones' sequence.
  VELNOR_ASSIGN_OR_RETURN(std::string tomb, w.NextID("coordinator_dns_zone_seq", "dnstomb"));
  // The tombstone carries the version of the deletion: with version 14, a delta for an agent at 13
  // includes it and one for an agent at 14 does not.
  VELNOR_RETURN_IF_ERROR(run.Exec(w.ctx(),
                                  "INSERT INTO dns_tombstones (id, domain, version, created_at) VALUES ($1, $2, $3, $4)",
                                  {tomb, *domain, version, w.Now()}));
  VELNOR_RETURN_IF_ERROR(w.Commit());
  return true;
}

// Applied on creation. The update operations treat an empty value differently: there it keeps the
// stored teams.
std::string TeamsOrEmpty(std::string_view t) { return t.empty() ? "[]" : std::string(t); }

}  // namespace

Result<types::DNSZone> CreateDNSZone(HybridStore& store, const types::DNSZone& zone) {
  Write w(store);
  VELNOR_RETURN_IF_ERROR(w.Begin());
  // Built afresh from domain, enabled and team_ids; an id, version or time set by the caller is
  // ignored.
  types::DNSZone z;
  VELNOR_ASSIGN_OR_RETURN(z.id, w.NextID("coordinator_dns_zone_seq", "dnszone"));
  VELNOR_ASSIGN_OR_RETURN(z.version, w.NextVersion());
  z.domain = types::NormalizeDNSZoneDomain(zone.domain);
  z.enabled = zone.enabled;
  z.team_ids = TeamsOrEmpty(zone.team_ids);
  z.created_at = z.updated_at = w.Now();
  auto run = w.run();
  auto r = run.Exec(w.ctx(), fmt::format("INSERT INTO dns_zones ({}) VALUES ($1, $2, $3, $4, $5, $6, $7)", kDNSZoneColumns),
                    {z.id, z.domain, z.enabled, z.team_ids, z.version, z.created_at, z.updated_at});
  // A domain already in use surfaces here as ErrDNSDomainTaken, and the transaction is dropped
  // without a commit.
  if (!r) return Fail(Classify(r.error()));
  VELNOR_RETURN_IF_ERROR(w.Commit());
  return z;
}

Result<std::optional<types::DNSZone>> GetDNSZone(HybridStore& store, std::string_view id) {
  SqlCall c(store, false);
  // A store without a database answers nullopt, just as for an unknown id, whereas ListDNSZones
  // fails with ErrDNSDatabaseUnavailable.
  if (!c.available()) return std::optional<types::DNSZone>();
  auto run = c.run();
  return OneRow<types::DNSZone>(run, c.ctx(), kSelectZone + " WHERE id = $1", {std::string(id)}, ScanDNSZone);
}

Result<std::vector<types::DNSZone>> ListDNSZones(HybridStore& store) {
  return ListRows<types::DNSZone>(store, kSelectZone + " ORDER BY domain", {}, ScanDNSZone);
}

Result<std::optional<types::DNSZone>> UpdateDNSZone(HybridStore& store, std::string_view id,
                                                    const types::DNSZone& zone) {
  Write w(store);
  VELNOR_RETURN_IF_ERROR(w.Begin());
  auto run = w.run();
  // Read inside the transaction after Begin has taken the writers' lock, so no other DNS write
  // made through Write can slip in between this read and the UPDATE.
  VELNOR_ASSIGN_OR_RETURN(auto cur, OneRow<types::DNSZone>(run, w.ctx(), kSelectZone + " WHERE id = $1",
                                                           {std::string(id)}, ScanDNSZone));
  if (!cur) return std::optional<types::DNSZone>();
  VELNOR_ASSIGN_OR_RETURN(cur->version, w.NextVersion());
  cur->domain = types::NormalizeDNSZoneDomain(zone.domain);
  cur->enabled = zone.enabled;
  // Empty means "leave the teams alone"; to clear them a caller passes "[]".
  if (!zone.team_ids.empty()) cur->team_ids = zone.team_ids;
  cur->updated_at = w.Now();
  auto r = run.Exec(w.ctx(),
                    "UPDATE dns_zones SET domain = $2, enabled = $3, team_ids = $4, version = $5, updated_at = $6 "
                    "WHERE id = $1",
                    {cur->id, cur->domain, cur->enabled, cur->team_ids, cur->version, cur->updated_at});
  if (!r) return Fail(Classify(r.error()));
  VELNOR_RETURN_IF_ERROR(w.Commit());
  return cur;
}

Result<bool> DeleteDNSZone(HybridStore& store, std::string_view id) {
  return DeleteWithTombstone(store, "dns_zones", id, true);
}

Result<types::DNSRecord> CreateDNSRecord(HybridStore& store, const types::DNSRecord& record) {
  Write w(store);
  VELNOR_RETURN_IF_ERROR(w.Begin());
  auto run = w.run();
  bool exists = false;
  // Checked under the same lock that DeleteDNSZone needs, so the zone cannot be deleted through it
  // between this check and the insert.
  VELNOR_RETURN_IF_ERROR(run.Query(w.ctx(), "SELECT id FROM dns_zones WHERE id = $1", {record.zone_id},
                                   [&](RowSource&) -> Status {
                                     exists = true;
                                     return Ok();
                                   }));
  if (!exists) return Fail(ErrDNSZoneNotFound);
  types::DNSRecord r = record;
  VELNOR_ASSIGN_OR_RETURN(r.id, w.NextID("coordinator_dns_record_seq", "dnsrec"));
  VELNOR_ASSIGN_OR_RETURN(int64_t version, w.NextVersion());
  // For example " cname " is stored as "CNAME"; name, content and ttl are kept as given.
  r.type = AsciiUpper(TrimSpace(record.type));
  r.created_at = w.Now();
  VELNOR_RETURN_IF_ERROR(
      run.Exec(w.ctx(), fmt::format("INSERT INTO dns_records ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)", kDNSRecordColumns),
               {r.id, r.zone_id, r.name, r.type, r.content, r.ttl, r.enabled, r.created_at}));
  // Raising the zone's version is what makes the new record reach agents: if the zone stood at 8
  // and the record draws 12, an agent at 10 now gets the zone in its delta, with its enabled
  // records.
  VELNOR_RETURN_IF_ERROR(run.Exec(w.ctx(), "UPDATE dns_zones SET version = $2, updated_at = $3 WHERE id = $1",
                                  {r.zone_id, version, r.created_at}));
  VELNOR_RETURN_IF_ERROR(w.Commit());
  return r;
}

Result<std::vector<types::DNSRecord>> ListDNSRecords(HybridStore& store, std::string_view zone_id) {
  return ListRows<types::DNSRecord>(store, kSelectRecord + " WHERE zone_id = $1 ORDER BY name",
                                    {std::string(zone_id)}, ScanDNSRecord);
}

Result<bool> DeleteDNSRecord(HybridStore& store, std::string_view zone_id, std::string_view record_id) {
  Write w(store);
  VELNOR_RETURN_IF_ERROR(w.Begin());
  auto run = w.run();
  // Matching on the zone as well keeps a record id from another zone from being deleted, and from
  // raising the wrong zone's version.
  VELNOR_ASSIGN_OR_RETURN(int64_t n, run.Exec(w.ctx(), "DELETE FROM dns_records WHERE id = $1 AND zone_id = $2",
                                              {std::string(record_id), std::string(zone_id)}));
  if (n == 0) return false;
  VELNOR_ASSIGN_OR_RETURN(int64_t version, w.NextVersion());
  // A deleted record leaves no tombstone. The raised version puts the zone into the next delta
  // with its full list of enabled records, where the deleted one no longer appears.
  VELNOR_RETURN_IF_ERROR(run.Exec(w.ctx(), "UPDATE dns_zones SET version = $2, updated_at = $3 WHERE id = $1",
                                  {std::string(zone_id), version, w.Now()}));
  VELNOR_RETURN_IF_ERROR(w.Commit());
  return true;
}

Result<types::DNSForwarder> CreateDNSForwarder(HybridStore& store, const types::DNSForwarder& fwd) {
  Write w(store);
  VELNOR_RETURN_IF_ERROR(w.Begin());
  types::DNSForwarder f;
  VELNOR_ASSIGN_OR_RETURN(f.id, w.NextID("coordinator_dns_forwarder_seq", "dnsfwd"));
  VELNOR_ASSIGN_OR_RETURN(f.version, w.NextVersion());
  f.domain = types::NormalizeDNSZoneDomain(fwd.domain);
  f.targets = fwd.targets;
  f.via = fwd.via.empty() ? "direct" : fwd.via;
  f.team_ids = TeamsOrEmpty(fwd.team_ids);
  f.enabled = fwd.enabled;
  f.created_at = f.updated_at = w.Now();
  auto run = w.run();
  auto r = run.Exec(w.ctx(),
                    fmt::format("INSERT INTO dns_forwarders ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
                                kDNSForwarderColumns),
                    {f.id, f.domain, f.targets, f.via, f.team_ids, f.enabled, f.version, f.created_at, f.updated_at});
  if (!r) return Fail(Classify(r.error()));
  VELNOR_RETURN_IF_ERROR(w.Commit());
  return f;
}

Result<std::vector<types::DNSForwarder>> ListDNSForwarders(HybridStore& store) {
  return ListRows<types::DNSForwarder>(store, kSelectForwarder + " ORDER BY domain", {}, ScanDNSForwarder);
}

Result<std::optional<types::DNSForwarder>> UpdateDNSForwarder(HybridStore& store, std::string_view id,
                                                              const types::DNSForwarder& fwd) {
  Write w(store);
  VELNOR_RETURN_IF_ERROR(w.Begin());
  auto run = w.run();
  VELNOR_ASSIGN_OR_RETURN(auto cur, OneRow<types::DNSForwarder>(run, w.ctx(), kSelectForwarder + " WHERE id = $1",
                                                                {std::string(id)}, ScanDNSForwarder));
  if (!cur) return std::optional<types::DNSForwarder>();
  VELNOR_ASSIGN_OR_RETURN(cur->version, w.NextVersion());
  cur->domain = types::NormalizeDNSZoneDomain(fwd.domain);
  // Targets are replaced even when empty, and an empty via resets to "direct"; of the replaced
  // fields, just team_ids keeps its stored value when the argument is empty.
  cur->targets = fwd.targets;
  cur->via = fwd.via.empty() ? "direct" : fwd.via;
  cur->enabled = fwd.enabled;
  if (!fwd.team_ids.empty()) cur->team_ids = fwd.team_ids;
  cur->updated_at = w.Now();
  auto r = run.Exec(w.ctx(),
                    "UPDATE dns_forwarders SET domain = $2, targets = $3, via = $4, team_ids = $5, enabled = $6, "
                    "version = $7, updated_at = $8 WHERE id = $1",
                    {cur->id, cur->domain, cur->targets, cur->via, cur->team_ids, cur->enabled, cur->version,
                     cur->updated_at});
  if (!r) return Fail(Classify(r.error()));
  VELNOR_RETURN_IF_ERROR(w.Commit());
  return cur;
}

Result<bool> DeleteDNSForwarder(HybridStore& store, std::string_view id) {
  return DeleteWithTombstone(store, "dns_forwarders", id, false);
}

// Asks the database and neither reads nor fills the cached version.
Result<int64_t> GetDNSVersion(HybridStore& store) {
  SqlCall c(store, false);
  if (!c.available()) return int64_t{0};
  auto run = c.run();
  return GlobalVersion(run, c.ctx());
}

Result<int64_t> PruneDNSTombstones(HybridStore& store, int retention_days) {
  if (retention_days < 1) retention_days = 7;
  Write w(store);
  // A store without a database has nothing to prune and answers 0; other failures to begin are
  // passed on.
  Status begun = w.Begin();
  if (!begun) {
    if (Is(begun.error(), ErrDNSDatabaseUnavailable)) return int64_t{0};
    return Fail(begun.error());
  }
  auto run = w.run();
  // With 7 days kept and the clock at 10:00 on the 20th, tombstones created before 10:00 on the
  // 13th go.
  Time cutoff = w.Now().AddDate(0, 0, -retention_days);
  // Has to be read before the DELETE, which removes the rows it is taken from; the same cutoff and
  // the writers' lock make both statements cover the same tombstones.
  VELNOR_ASSIGN_OR_RETURN(int64_t max,
                          ScanInt(run, w.ctx(), "SELECT MAX(version) FROM dns_tombstones WHERE created_at < $1", {cutoff}));
  VELNOR_ASSIGN_OR_RETURN(int64_t deleted, run.Exec(w.ctx(), "DELETE FROM dns_tombstones WHERE created_at < $1", {cutoff}));
  if (deleted == 0) return int64_t{0};  // rolled back: nothing changed
  if (max > 0) {
    VELNOR_ASSIGN_OR_RETURN(int64_t mark, ReadWatermark(run, w.ctx()));
    // The watermark is raised and not lowered: if it stands at 15 and the greatest pruned version
    // is 12, it stays at 15.
    if (mark < max) {
      std::string text = std::to_string(max);
      VELNOR_ASSIGN_OR_RETURN(int64_t n, run.Exec(w.ctx(), "UPDATE dns_meta SET value = $2 WHERE key = $1",
                                                  {std::string(kWatermarkKey), text}));
      // An update count of 0 means the key has no row yet. The writers' lock keeps another prune
      // from inserting it in between.
      if (n == 0) {
        VELNOR_RETURN_IF_ERROR(run.Exec(w.ctx(), "INSERT INTO dns_meta (key, value) VALUES ($1, $2)",
                                        {std::string(kWatermarkKey), text}));
      }
    }
  }
  // The deletions and the new watermark commit together. Tombstones gone without a raised
  // watermark would let an agent with an older version receive a delta that silently lacks those
  // deletions.
  VELNOR_RETURN_IF_ERROR(w.Commit());
  return deleted;
}

std::optional<int64_t> KeptDNSVersion(HybridStore& store) {
  // The store lock may be held across a write of the side store.
  if (!store.mu().try_lock_shared()) return std::nullopt;
  // The pointer is copied while the lock is held, and the lock is released before Trusted may
  // register its listener.
  std::shared_ptr<DNSVersionCache> cache = store.MemoryLocked().dns_version_cache;
  store.mu().unlock_shared();
  // As ListDNSSync: while others' writes go unheard, the database answers.
  if (!Trusted(store, cache)) return std::nullopt;
  return cache->Get();
}

Result<types::DNSSyncResponse> ListDNSSync(HybridStore& store, int64_t since) {
  types::DNSSyncResponse doc;
  std::shared_ptr<DNSVersionCache> cache = VersionCache(store);
  // Asked first: a version read before others' writes were followed is
  // never kept.
  const bool trusted = Trusted(store, cache);
  if (since >= 1 && trusted) {
    // With 20 cached, an agent at 20 or above gets just the version and no rows. A cached 0 does
    // not answer, so such a poll goes on to the database.
    if (auto v = cache->Get(); v && *v >= 1 && since >= *v) {
      doc.version = *v;
      return doc;
    }
  }
  // Taken before the database is read and handed to Put with the result, so a version overtaken by
  // a write in the meantime can be told from a current one.
  uint64_t gen = cache->Generation();
  SqlCall c(store, false);
  if (!c.available()) return doc;
  auto run = c.run();
  const Context& ctx = c.ctx();
  // The version is read before the rows. Should a write commit in between, the rows may be newer
  // than the version reported, and the next poll sends them again; read last, the version could
  // cover a change the rows lack.
  VELNOR_ASSIGN_OR_RETURN(int64_t max, ScanInt(run, ctx, kMaxVersion));
  VELNOR_ASSIGN_OR_RETURN(int64_t mark, ReadWatermark(run, ctx));
  const int64_t v = std::max(max, mark);
  cache->Put(gen, v);
  doc.version = v;
  if (since >= 1 && v >= 1 && since >= v) return doc;
  // Below the watermark, tombstones the agent has not seen may be gone, so a delta could miss
  // deletions. With the watermark at 15, an agent at 14 gets a full document and one at 15 a
  // delta.
  doc.full = since < 1 || since < mark;

  // A full document lists enabled zones, while a delta also carries disabled ones, so an agent
  // learns that a zone was switched off.
  std::string zones_sql = doc.full ? kSelectZone + " WHERE enabled = $1 ORDER BY domain"
                                   : kSelectZone + " WHERE version > $1 ORDER BY domain";
  SqlArgs zone_args = doc.full ? SqlArgs{true} : SqlArgs{since};
  // Maps a zone's id to its position in doc.zones; positions stay valid while the list grows,
  // where pointers might not.
  std::map<std::string, size_t> index;
  VELNOR_RETURN_IF_ERROR(run.Query(ctx, zones_sql, zone_args, [&](RowSource& row) -> Status {
    VELNOR_ASSIGN_OR_RETURN(types::DNSZone z, ScanDNSZone(row));
    index[z.id] = doc.zones.size();
    types::DNSZoneWithRecords zr;
    zr.zone = std::move(z);
    zr.records = json::List<types::DNSRecord>::Empty();
    doc.zones.push_back(std::move(zr));
    return Ok();
  }));
  // With no zones the list would read "IN ()", which PostgreSQL rejects as a syntax error.
  if (!index.empty()) {
    std::string sql = kSelectRecord + " WHERE zone_id IN (";
    SqlArgs args;
    size_t i = 0;
    for (const auto& zr : doc.zones) {
      if (i) sql += ", ";
      // Numbers the placeholders from 1: two zones give "IN ($1, $2) AND enabled = $3", with the
      // arguments appended in the same order.
      sql += "$" + std::to_string(++i);
      args.emplace_back(zr.zone.id);
    }
    sql += ") AND enabled = $" + std::to_string(i + 1) + " ORDER BY name";
    args.emplace_back(true);
    VELNOR_RETURN_IF_ERROR(run.Query(ctx, sql, args, [&](RowSource& row) -> Status {
      VELNOR_ASSIGN_OR_RETURN(types::DNSRecord r, ScanDNSRecord(row));
      auto it = index.find(r.zone_id);
      if (it != index.end()) doc.zones[it->second].records.push_back(std::move(r));
      return Ok();
    }));
  }
  std::string fwd_sql = doc.full ? kSelectForwarder + " WHERE enabled = $1 ORDER BY domain"
                                 : kSelectForwarder + " WHERE version > $1 ORDER BY domain";
  // Reuses zone_args, because both forwarder statements take the same single parameter as the zone
  // ones: true for a full document, since for a delta.
  VELNOR_RETURN_IF_ERROR(run.Query(ctx, fwd_sql, zone_args, [&](RowSource& row) -> Status {
    VELNOR_ASSIGN_OR_RETURN(types::DNSForwarder f, ScanDNSForwarder(row));
    doc.forwarders.push_back(std::move(f));
    return Ok();
  }));
  // A full document needs no tombstones, as what it does not list is not in force.
  if (!doc.full) {
    VELNOR_RETURN_IF_ERROR(run.Query(ctx, "SELECT id, domain FROM dns_tombstones WHERE version > $1", {since},
                                     [&](RowSource& row) -> Status {
                                       types::DNSTombstone t;
                                       VELNOR_RETURN_IF_ERROR(row.ScanAll(&t.id, &t.domain));
                                       doc.tombstones.push_back(std::move(t));
                                       return Ok();
                                     }));
  }
  return doc;
}

}  // namespace velnor::store
