/*
 * Plans a replacement of the SSH CA key, applies it, and reads back what past replacements
 * recorded. RotateSSHCA works out the new key and grace window in memory, and its result is handed
 * to ApplySSHCARotation, which changes two places that no single transaction covers: the key file
 * and two one-row tables. It therefore stages the table writes, then writes the file, then
 * commits, and puts the old file back when saving or committing fails. The tables must exist
 * before they are read or written. The readers turn missing rows into zero or empty values, which
 * RotationIDForKey relies on.
 */
#include "sshca/rotation.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include "sshca/keyfile.h"
#include "sshca/sshca.h"
#include "store/hybrid_store.h"
#include "store/sqlite_db.h"

namespace velnor::sshca {

namespace {

// The primary key with CHECK (id = 1) holds each table to one row, so the reads can ask for id 1
// and the upserts always conflict on it.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sshca_prev (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  cert TEXT NOT NULL,
  grace_until TEXT NOT NULL,
  rotated_at TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS sshca_rotation (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  rotation_id INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// created_at is left out of the update list, so it keeps the time of the first rotation while the
// other columns follow the latest. Only the most recently retired key is remembered.
constexpr std::string_view kUpsertPrev =
    "INSERT INTO sshca_prev (id, cert, grace_until, rotated_at, created_at) VALUES (1, $1, $2, $3, $4) "
    "ON CONFLICT(id) DO UPDATE SET cert = excluded.cert, grace_until = excluded.grace_until, "
    "rotated_at = excluded.rotated_at";
// Stores a finished number instead of adding one in SQL, so the caller has to read the old value
// in the same transaction.
constexpr std::string_view kUpsertRotation =
    "INSERT INTO sshca_rotation (id, rotation_id, updated_at) VALUES (1, $1, $2) "
    "ON CONFLICT(id) DO UPDATE SET rotation_id = excluded.rotation_id, updated_at = excluded.updated_at";

// The message in RotateSSHCA spells out 365 itself; change both together.
constexpr int kMaxGraceDays = 365;

std::string RFC3339(Time t) { return t.UTC().FormatRFC3339(); }

// The key file as it was, to put back when the rotation cannot commit.
struct PreviousFile {
  bool present = false;
  std::string data;
  // A clear key file holds the private key itself, so the bytes are wiped before the memory is
  // released; unlike a plain memset, OPENSSL_cleanse is not optimised away.
  ~PreviousFile() { OPENSSL_cleanse(data.data(), data.size()); }
};

// Copies the raw bytes without unwrapping them, so putting them back needs no KEK and keeps the
// file's form, wrapped or clear.
PreviousFile ReadPrevious(const std::string& path) {
  PreviousFile prev;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return prev;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) prev.data.append(buf, n);
  prev.present = std::ferror(f) == 0;
  std::fclose(f);
  return prev;
}

void PutBack(const std::string& path, const PreviousFile& prev) {
  if (prev.present) {
    ReplaceFile(path, prev.data).IgnoreError("undoing after a failure: the first error is what the caller needs");
  } else {
    ::unlink(path.c_str());
  }
}

}  // namespace

Status EnsureSSHCASchema(store::SQLiteDB* db) {
  if (db == nullptr) return Fail("EnsureSSHCASchema: nil db");
  if (auto st = db->ExecScript(Context::Background(), kSchema); !st) return Fail(Wrap(st.error(), "EnsureSSHCASchema"));
  return Ok();
}

Result<int64_t> ReadSSHCARotationID(store::SQLiteDB* db) {
  if (db == nullptr) return Fail("ReadSSHCARotationID: nil db");
  auto row = db->QueryRow(Context::Background(), "SELECT rotation_id FROM sshca_rotation WHERE id = 1");
  if (!row) {
    // No row means no rotation has happened yet. Other errors are passed on, so a failing database
    // is not mistaken for a counter of 0.
    if (row.error().Is(store::ErrNoRows)) return 0;
    return Fail(row.error());
  }
  return row->Int(0);
}

Result<RotationRecord> ReadRotationRecord(store::SQLiteDB* db) {
  RotationRecord rec;
  VELNOR_ASSIGN_OR_RETURN(rec.rotation_id, ReadSSHCARotationID(db));
  auto row = db->QueryRow(Context::Background(), "SELECT cert FROM sshca_prev WHERE id = 1");
  if (!row) {
    // The counter is already filled in here, so the record keeps it even without a retired key.
    if (row.error().Is(store::ErrNoRows)) return rec;
    return Fail(row.error());
  }
  VELNOR_ASSIGN_OR_RETURN(rec.prev_cert, row->Text(0));
  return rec;
}

Result<RotationRecord> ReadRotationRecord(store::HybridStore& store) {
  VELNOR_ASSIGN_OR_RETURN(store::SQLiteDB * db, store.RequireSQLite());
  // Held until the nested call has built its record, so both queries run under the one lock.
  store::StoreReadLock lock(store.mu());
  return ReadRotationRecord(db);
}

int64_t RotationIDForKey(const RotationRecord& record, std::string_view loaded_line) {
  // With counter 3 and retired key k2, loading k2 gives 2 and loading k9 gives 3. The first two
  // conditions keep the result from going below 0 and stop an empty line from matching an empty
  // prev_cert.
  if (record.rotation_id > 0 && !record.prev_cert.empty() && record.prev_cert == loaded_line) {
    return record.rotation_id - 1;
  }
  return record.rotation_id;
}

Result<RotationResult> RotateSSHCA(std::string_view current_key, int grace_days, const Clock& clock) {
  if (current_key.size() != kPrivateKeySize) {
    return Fail(Errorf("invalid current SSHCA private key size: got {} want {}", current_key.size(), kPrivateKeySize));
  }
  if (grace_days < 0) return Fail(Errorf("graceDays must be >= 0, got {}", grace_days));
  if (grace_days > kMaxGraceDays) return Fail(Errorf("graceDays must be <= 365, got {}", grace_days));
  // Loading the current key proves it usable and yields the public line to retire; the new key is
  // generated independently of it.
  auto current = LoadSSHCA(current_key, clock);
  if (!current) return Fail(Wrap(current.error(), "load current SSHCA from private key"));
  auto next = NewSSHCA(clock);
  if (!next) return Fail(Wrap(next.error(), "generate new ed25519 keypair"));
  RotationResult r;
  r.old_cert = (*current)->PublicKeyLine();
  r.new_private_key = (*next)->PrivateKeyBytes();
  r.new_cert = (*next)->PublicKeyLine();
  r.rotated_at = clock.Now().UTC();
  // Days are fixed 24-hour spans added to a single clock reading: 7 days from 1 May 08:30:15 UTC
  // ends on 8 May 08:30:15, and 0 days ends the grace at the moment of rotation.
  r.grace_until = r.rotated_at.Add(Duration::Hours(24) * grace_days);
  r.grace_days = grace_days;
  return r;
}

Status ApplySSHCARotation(store::SQLiteDB* db, std::string_view sshca_path, const RotationResult* result,
                          std::string_view kek) {
  if (db == nullptr) return Fail("ApplySSHCARotation: nil db");
  if (sshca_path.empty()) return Fail("ApplySSHCARotation: empty sshcaPath");
  if (result == nullptr) return Fail("ApplySSHCARotation: nil result");
  if (result->new_private_key.size() != kPrivateKeySize) {
    return Fail(Errorf("ApplySSHCARotation: invalid new private key size: got {} want {}",
                       result->new_private_key.size(), kPrivateKeySize));
  }
  if (result->old_cert.empty()) return Fail("ApplySSHCARotation: empty old cert");
  std::string path(sshca_path);
  const Context& ctx = Context::Background();
  std::string now = RFC3339(SystemClock().Now());

  auto tx = db->Begin(ctx);
  if (!tx) return Fail(Wrap(tx.error(), "begin tx"));
  // The Tx rolls back on every way out that does not commit.
  if (auto r = tx->Exec(ctx, kUpsertPrev,
                        {result->old_cert, RFC3339(result->grace_until), RFC3339(result->rotated_at), now});
      !r) {
    return Fail(Wrap(r.error(), "write sshca_prev"));
  }
  int64_t current = 0;
  // The upsert above has already made this transaction SQLite's only writer, so no other rotation
  // can raise the counter between this read and the write below.
  auto row = tx->QueryRow(ctx, "SELECT rotation_id FROM sshca_rotation WHERE id = 1");
  if (row) {
    auto v = row->Int(0);
    if (!v) return Fail(Wrap(v.error(), "read sshca_rotation for increment"));
    current = *v;
  } else if (!row.error().Is(store::ErrNoRows)) {
    return Fail(Wrap(row.error(), "read sshca_rotation for increment"));
  }
  if (auto r = tx->Exec(ctx, kUpsertRotation, {current + 1, now}); !r) {
    return Fail(Wrap(r.error(), "increment sshca_rotation"));
  }

  // Building the authority before the file is touched means a bad key costs only a rollback.
  auto next = LoadSSHCA(result->new_private_key);
  if (!next) return Fail(Wrap(next.error(), "construct new SSHCA for save"));
  // The key goes to disk before the counter is committed: a failed write
  // must never leave agents told of a rotation whose key does not exist.
  PreviousFile prev = ReadPrevious(path);
  // An empty kek writes the key in the clear. The error does not tell how far the save got, so the
  // old contents are restored in either case.
  if (auto st = SaveEncryptedToFile(next->get(), path, kek); !st) {
    PutBack(path, prev);
    return Fail(WrapWith(st.error(), "write new SSHCA to file: " + st.error().message() + " (nothing was changed)"));
  }
  if (auto st = tx->Commit(); !st) {
    // At this point the file holds the new key but the tables still describe the old one;
    // restoring the file makes them agree again.
    PutBack(path, prev);
    return Fail(Wrap(st.error(), "commit tx"));
  }
  return Ok();
}

}  // namespace velnor::sshca
