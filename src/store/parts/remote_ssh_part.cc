/*
 * Stores one SSH host-key pin per node in SQLite and decides whether a reported key is the pinned
 * one or has to wait for approval. The public functions get the database from the store, take the
 * store lock, open a deadline context and then work through the file-local helpers. Checking,
 * approving and deleting first move the legacy JSON document into the table if the table is empty,
 * so their decision rests on the moved pins. Loading starts under a read lock and takes the write
 * lock just for that move. Helpers ending in Locked rely on the caller holding the write lock.
 */
#include "store/parts/remote_ssh_part.h"

#include "base/json.h"
#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_lock.h"
#include "store/parts/config_part.h"
#include "store/sqlite_db.h"

namespace velnor::store {
namespace {

// remote_ssh.host_keys
constexpr std::string_view kSQLiteHostKeys = R"SQL(CREATE TABLE IF NOT EXISTS remote_ssh_host_keys (
  node_id TEXT PRIMARY KEY,
  host_key TEXT NOT NULL DEFAULT '',
  fingerprint TEXT NOT NULL DEFAULT '',
  first_seen_at TEXT,
  last_seen_at TEXT,
  approved_at TEXT,
  approved_by TEXT NOT NULL DEFAULT '',
  pending_host_key TEXT NOT NULL DEFAULT '',
  pending_fingerprint TEXT NOT NULL DEFAULT '',
  pending_at TEXT,
  status TEXT NOT NULL DEFAULT 'trusted'
);
CREATE INDEX IF NOT EXISTS idx_remote_ssh_host_keys_status ON remote_ssh_host_keys(status);
)SQL";

// The time columns are nullable, with NULL for a time that is not set. The column defaults matter
// for rows inserted by other SQL, since UpsertPinLocked names every column.
constexpr SchemaSection kSQLiteSections[] = {
    {"remote_ssh.host_keys", kSQLiteHostKeys},
};

}  // namespace

std::span<const SchemaSection> RemoteSSHPart::SQLiteSchema() const { return kSQLiteSections; }

}  // namespace velnor::store

namespace velnor::store {
namespace {

// ScanPin reads these by position, from 0 for node_id to 10 for status. A column added or moved
// here must be changed there too.
constexpr std::string_view kPinColumns =
    "node_id, host_key, fingerprint, first_seen_at, last_seen_at, approved_at, approved_by, pending_host_key, "
    "pending_fingerprint, pending_at, status";

// The older document has the form {"pins": {"node-a": {...}}}: the map key is the node id, and the
// object inside may lack its own node_id.
struct LegacyHostKeyStore {
  json::Map<types::RemoteSSHHostKeyPin> pins;
};
VELNOR_JSON(LegacyHostKeyStore, F("pins", &LegacyHostKeyStore::pins))

SqlValue PinTime(const Time& t) {
  // A zero time becomes NULL, which RowTime turns back into the zero time.
  if (t.IsZero()) return SqlValue(std::nullopt);
  return SqlValue(SQLiteTimeText(t));
}

// NULL and text that does not parse both give the zero time, so a pin that is read and written
// back replaces unreadable text with NULL.
Time RowTime(const SQLRow& row, size_t i) {
  auto v = row.NullableText(i);
  return v ? ParseSQLiteTimestamp(*v) : Time();
}

// A failed read of node_id fails the row; NULL in another text column reads as empty.
Result<types::RemoteSSHHostKeyPin> ScanPin(const SQLRow& row) {
  types::RemoteSSHHostKeyPin p;
  VELNOR_ASSIGN_OR_RETURN(p.node_id, row.Text(0));
  p.host_key = row.NullableText(1).value_or("");
  p.fingerprint = row.NullableText(2).value_or("");
  p.first_seen_at = RowTime(row, 3);
  p.last_seen_at = RowTime(row, 4);
  p.approved_at = RowTime(row, 5);
  p.approved_by = row.NullableText(6).value_or("");
  p.pending_host_key = row.NullableText(7).value_or("");
  p.pending_fingerprint = row.NullableText(8).value_or("");
  p.pending_at = RowTime(row, 9);
  p.status = row.NullableText(10).value_or("");
  return p;
}

// Replaces the whole row on conflict, so the caller must pass a complete pin: a field left empty
// wipes the stored value. The id is trimmed before it is stored, so " node-1 " and "node-1" share
// one row.
Status UpsertPinLocked(const Context& ctx, SQLiteDB& db, const types::RemoteSSHHostKeyPin& in) {
  std::string id(TrimSpace(in.node_id));
  if (id.empty()) return Fail("remote SSH host key node ID is required");
  auto r = db.Exec(ctx,
                   "INSERT INTO remote_ssh_host_keys (node_id, host_key, fingerprint, first_seen_at, last_seen_at, "
                   "approved_at, approved_by, pending_host_key, pending_fingerprint, pending_at, status) "
                   "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) ON CONFLICT(node_id) DO UPDATE SET "
                   "host_key = excluded.host_key, fingerprint = excluded.fingerprint, "
                   "first_seen_at = excluded.first_seen_at, last_seen_at = excluded.last_seen_at, "
                   "approved_at = excluded.approved_at, approved_by = excluded.approved_by, "
                   "pending_host_key = excluded.pending_host_key, pending_fingerprint = excluded.pending_fingerprint, "
                   "pending_at = excluded.pending_at, status = excluded.status",
                   {id, in.host_key, in.fingerprint, PinTime(in.first_seen_at), PinTime(in.last_seen_at),
                    PinTime(in.approved_at), in.approved_by, in.pending_host_key, in.pending_fingerprint,
                    PinTime(in.pending_at), in.status});
  if (!r) return Fail(r.error());
  return Ok();
}

// Copies the legacy document into an empty table and deletes it.
Status EnsureMigratedLocked(const Context& ctx, SQLiteDB& db) {
  VELNOR_ASSIGN_OR_RETURN(auto count, db.QueryRow(ctx, "SELECT COUNT(*) FROM remote_ssh_host_keys"));
  VELNOR_ASSIGN_OR_RETURN(int64_t n, count.Int(0));
  // One row is enough to make the table the authority; the document is then not looked at.
  if (n > 0) return Ok();
  auto row = db.QueryRow(ctx, "SELECT value FROM config WHERE key = $1", {kRemoteSSHHostKeysLegacyKey});
  // No document is the normal case once it has been moved, not a failure.
  if (!row) return row.error().Is(ErrNoRows) ? Ok() : Status(Fail(row.error()));
  std::string value = row->NullableText(0).value_or("");
  LegacyHostKeyStore legacy;
  // A document that is blank or does not decode adds no pins but is still deleted below, so it is
  // not tried again.
  if (!TrimSpace(value).empty() && json::Decode(value, legacy)) {
    for (auto& [id, pin] : legacy.pins) {
      // The map key stands in for an id missing inside the pin; an entry with neither is dropped,
      // since UpsertPinLocked would refuse it and end the move.
      if (TrimSpace(pin.node_id).empty()) pin.node_id = id;
      if (TrimSpace(pin.node_id).empty()) continue;
      VELNOR_RETURN_IF_ERROR(UpsertPinLocked(ctx, db, pin));
    }
  }
  // The delete keeps removed pins from returning: once the last pin is deleted the table is empty
  // again, and a document still present would be copied back in.
  db.Exec(ctx, "DELETE FROM config WHERE key = $1", {kRemoteSSHHostKeysLegacyKey})
      .IgnoreError("the copied pins are in the table; the document is read only while it is empty");
  return Ok();
}

// Keeps "no row" apart from a database error: the first is an empty optional, the second a
// failure. The id is trimmed as in UpsertPinLocked, so both address the same row.
Result<std::optional<types::RemoteSSHHostKeyPin>> GetPinLocked(const Context& ctx, SQLiteDB& db,
                                                                std::string_view node_id) {
  auto row = db.QueryRow(ctx, "SELECT " + std::string(kPinColumns) + " FROM remote_ssh_host_keys WHERE node_id = $1",
                         {TrimSpace(node_id)});
  if (!row) {
    if (row.error().Is(ErrNoRows)) return std::optional<types::RemoteSSHHostKeyPin>();
    return Fail(row.error());
  }
  VELNOR_ASSIGN_OR_RETURN(auto pin, ScanPin(*row));
  return std::optional<types::RemoteSSHHostKeyPin>(std::move(pin));
}

Result<std::map<std::string, types::RemoteSSHHostKeyPin>> ReadTable(const Context& ctx, SQLiteDB& db) {
  VELNOR_ASSIGN_OR_RETURN(auto rows, db.Query(ctx, "SELECT " + std::string(kPinColumns) + " FROM remote_ssh_host_keys"));
  std::map<std::string, types::RemoteSSHHostKeyPin> out;
  for (const auto& row : rows) {
    auto pin = ScanPin(row);
    if (!pin) continue;
    std::string id(TrimSpace(pin->node_id));
    if (id.empty()) continue;
    // Keyed by the trimmed id; if two stored ids differ just in surrounding blanks, the row read
    // later wins.
    out[id] = std::move(*pin);
  }
  return out;
}

// Stored times have whole seconds, so a finer comparison would see a change where the written text
// stays the same: 12:00:00 and 12:00:00.4 match, 12:00:01 does not.
bool SameSecond(const Time& a, const Time& b) { return a.Unix() == b.Unix(); }

// Ends a statement deadline on every way out.
struct DeadlineScope {
  std::function<void()> cancel;
  // Needed because the VELNOR_ macros return early. Declared after the lock, it is destroyed
  // first, so the deadline ends while the lock is still held.
  ~DeadlineScope() {
    if (cancel) cancel();
  }
};

}  // namespace

Time ParseSQLiteTimestamp(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return Time();
  // The two forms are tried in turn: "2026-03-01 12:00:05" matches here, "2026-03-01T12:00:05.5Z"
  // falls through to RFC 3339.
  if (auto t = ParseTime("2006-01-02 15:04:05", text)) return t->UTC();
  if (auto t = ParseRFC3339(text)) return t->UTC();
  return Time();
}

Result<std::map<std::string, types::RemoteSSHHostKeyPin>> LoadRemoteSSHHostKeyPins(HybridStore& store) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  {
    StoreReadLock lock(store.mu());
    auto [ctx, cancel] = HybridStore::DBContext();
    auto pins = ReadTable(ctx, *db);
    cancel();
    // The missing table is recognised by SQLite's message text; other errors go to the caller.
    if (!pins && pins.error().message().find("no such table") == std::string::npos) return Fail(pins.error());
    if (!pins) {
      lock.Unlock();
      // No table: the older document is all there is.
      std::map<std::string, types::RemoteSSHHostKeyPin> out;
      LegacyHostKeyStore legacy;
      auto raw = GetSQLiteConfig(store, kRemoteSSHHostKeysLegacyKey);
      // A document that is absent, blank or undecodable gives an empty map, not an error. Nothing
      // is written on this path.
      if (raw && !TrimSpace(*raw).empty() && json::Decode(*raw, legacy)) {
        for (auto& [id, pin] : legacy.pins) out[id] = pin;
      }
      return out;
    }
    // A filled table is answered under the read lock alone.
    if (!pins->empty()) return pins;
  }
  {
    // The read lock has been released by now, so another thread may have filled the table
    // meanwhile. EnsureMigratedLocked counts the rows again under the write lock and then copies
    // nothing.
    StoreWriteLock lock(store.mu());
    auto [ctx, cancel] = HybridStore::DBContext();
    EnsureMigratedLocked(ctx, *db).IgnoreError("the table is read as it is");
    cancel();
  }
  StoreReadLock lock(store.mu());
  auto [ctx, cancel] = HybridStore::DBContext();
  auto pins = ReadTable(ctx, *db);
  cancel();
  return pins;
}

// Runs as read, decide, write under one write lock, with three cases: no approved key, the same
// key, another key. A blank node id is refused by UpsertPinLocked at the end, not up front.
Result<HostKeyCheckResult> CheckRemoteSSHHostKeyPin(HybridStore& store, std::string_view node_id,
                                                    std::string_view key_in, std::string_view fingerprint, Time now) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  std::string id(TrimSpace(node_id)), key(TrimSpace(key_in));
  now = now.UTC();
  StoreWriteLock lock(store.mu());
  auto [ctx, cancel] = HybridStore::DBContext();
  DeadlineScope deadline{cancel};
  VELNOR_RETURN_IF_ERROR(EnsureMigratedLocked(ctx, *db));
  VELNOR_ASSIGN_OR_RETURN(auto old, GetPinLocked(ctx, *db, id));
  HostKeyCheckResult result;
  types::RemoteSSHHostKeyPin pin;
  // A row without a host key counts as first seen too, so repeated reports stay in this case until
  // approval. Reports at seconds 0 and 10 leave first_seen_at at 0 and move pending_at to 10.
  if (!old || TrimSpace(old->host_key).empty()) {
    pin.node_id = id;
    pin.first_seen_at = old && !old->first_seen_at.IsZero() ? old->first_seen_at : now;
    pin.last_seen_at = now;
    pin.pending_host_key = key;
    pin.pending_fingerprint = std::string(fingerprint);
    pin.pending_at = now;
    pin.status = std::string(types::kHostKeyStatusApprovalRequired);
    result.outcome = HostKeyCheck::kFirstSeen;
  } else if (TrimSpace(old->host_key) == key) {
    pin = *old;
    // Skips the write when it would change nothing. Anything pending, or another status, forces a
    // rewrite even within the same second.
    bool unchanged = pin.status == types::kHostKeyStatusTrusted && pin.pending_host_key.empty() &&
                     pin.pending_fingerprint.empty() && pin.pending_at.IsZero() && SameSecond(pin.last_seen_at, now);
    if (unchanged) return result;
    // Seeing the pinned key again drops a pending key and restores trust without a new approval;
    // approved_at and approved_by stay as copied.
    pin.last_seen_at = now;
    pin.status = std::string(types::kHostKeyStatusTrusted);
    pin.pending_host_key.clear();
    pin.pending_fingerprint.clear();
    pin.pending_at = Time();
  } else {
    // The pinned key and last_seen_at are left alone, so last_seen_at still tells when the pinned
    // key was last reported. There is room for one pending key: a third key replaces the second.
    pin = *old;
    pin.pending_host_key = key;
    pin.pending_fingerprint = std::string(fingerprint);
    pin.pending_at = now;
    pin.status = std::string(types::kHostKeyStatusApprovalRequired);
    result.outcome = HostKeyCheck::kChanged;
    result.pinned_fingerprint = old->fingerprint;
  }
  VELNOR_RETURN_IF_ERROR(UpsertPinLocked(ctx, *db, pin));
  return result;
}

Result<types::RemoteSSHHostKeyPin> ApproveRemoteSSHHostKeyPin(HybridStore& store, std::string_view node_id,
                                                              std::string_view key, std::string_view fingerprint,
                                                              std::string_view actor, Time now) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  now = now.UTC();
  StoreWriteLock lock(store.mu());
  auto [ctx, cancel] = HybridStore::DBContext();
  DeadlineScope deadline{cancel};
  VELNOR_RETURN_IF_ERROR(EnsureMigratedLocked(ctx, *db));
  VELNOR_ASSIGN_OR_RETURN(auto old, GetPinLocked(ctx, *db, node_id));
  // Built afresh, so the pending fields end up empty without being cleared one by one;
  // first_seen_at is the one value carried over from the old row.
  types::RemoteSSHHostKeyPin pin;
  pin.node_id = std::string(TrimSpace(node_id));
  pin.host_key = std::string(TrimSpace(key));
  pin.fingerprint = std::string(fingerprint);
  pin.first_seen_at = old && !old->first_seen_at.IsZero() ? old->first_seen_at : now;
  pin.last_seen_at = now;
  pin.approved_at = now;
  pin.approved_by = std::string(TrimSpace(actor));
  pin.status = std::string(types::kHostKeyStatusTrusted);
  VELNOR_RETURN_IF_ERROR(UpsertPinLocked(ctx, *db, pin));
  // What the row now reads (times at second precision).
  VELNOR_ASSIGN_OR_RETURN(auto stored, GetPinLocked(ctx, *db, pin.node_id));
  return stored ? *stored : pin;
}

Status DeleteRemoteSSHHostKeyPin(HybridStore& store, std::string_view node_id) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  StoreWriteLock lock(store.mu());
  auto [ctx, cancel] = HybridStore::DBContext();
  DeadlineScope deadline{cancel};
  // The move has to come first: deleting from a still empty table would leave the pin in the
  // document, and the next load would bring it back.
  VELNOR_RETURN_IF_ERROR(EnsureMigratedLocked(ctx, *db));
  auto r = db->Exec(ctx, "DELETE FROM remote_ssh_host_keys WHERE node_id = $1", {TrimSpace(node_id)});
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace velnor::store
