#include "meshca/rotation.h"

#include "base/strings.h"
#include "meshca/keywrap.h"
#include "meshca/mesh_ca.h"
#include "store/sqlite_db.h"

namespace velnor::meshca {

namespace {

constexpr std::string_view kRotationTables = R"sql(
CREATE TABLE IF NOT EXISTS mesh_ca (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  cert TEXT NOT NULL,
  key TEXT NOT NULL,
  rotation_seq INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS mesh_ca_prev (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  cert TEXT NOT NULL,
  grace_until TEXT NOT NULL,
  rotated_at TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

constexpr std::string_view kUpsertPrev =
    "INSERT INTO mesh_ca_prev (id, cert, grace_until, rotated_at, created_at) "
    "VALUES (1, $1, $2, $3, datetime('now')) "
    "ON CONFLICT(id) DO UPDATE SET cert = excluded.cert, grace_until = excluded.grace_until, "
    "rotated_at = excluded.rotated_at";

constexpr std::string_view kUpdateCurrent =
    "UPDATE mesh_ca SET cert = $1, key = $2, rotation_seq = rotation_seq + 1, updated_at = datetime('now') "
    "WHERE id = 1";

constexpr int kMaxGraceDays = 365;

}  // namespace

Status EnsureRotationSchema(store::SQLiteDB* db) {
  if (db == nullptr) return Fail("EnsureRotationSchema: nil db");
  const Context& ctx = Context::Background();
  if (auto st = db->ExecScript(ctx, kRotationTables); !st) return Fail(Wrap(st.error(), "EnsureRotationSchema"));
  auto r = db->Exec(ctx, "ALTER TABLE mesh_ca ADD COLUMN rotation_seq INTEGER NOT NULL DEFAULT 0");
  if (!r && AsciiLower(r.error().message()).find("duplicate column name") == std::string::npos) {
    return Fail(Wrap(r.error(), "EnsureRotationSchema: add rotation_seq"));
  }
  return Ok();
}

Result<RotationResult> RotateMeshCA(std::string_view current_cert_pem, std::string_view current_key_pem,
                                    int grace_days, const Clock& clock) {
  if (grace_days < 0) return Fail(Errorf("grace_days must be >= 0 (got {})", grace_days));
  if (grace_days > kMaxGraceDays) {
    return Fail(
        Errorf("grace_days must be <= 365 (got {}; refusing to keep a stale CA for over a year)", grace_days));
  }
  if (auto cur = LoadMeshCA(current_cert_pem, current_key_pem, clock); !cur) {
    return Fail(Wrap(cur.error(), "load current CA"));
  }
  auto next = GenerateMeshCA(clock);
  if (!next) return Fail(Wrap(next.error(), "generate new CA"));
  RotationResult r;
  r.rotated_at = clock.Now().UTC();
  r.grace_until = r.rotated_at.Add(Duration::Hours(24) * grace_days);
  r.new_cert_pem = (*next)->ca_cert_pem();
  r.new_key_pem = (*next)->ca_key_pem();
  r.old_cert_pem = std::string(current_cert_pem);
  r.grace_days = grace_days;
  return r;
}

Status ApplyMeshCARotation(store::SQLiteDB* db, const RotationResult* result, std::string_view kek) {
  if (result == nullptr) return Fail("nil rotation result");
  if (db == nullptr) return Fail("nil db");
  auto blob = EncryptCAKeyV3(result->new_key_pem, kek);
  if (!blob) return Fail(Wrap(blob.error(), "encrypt new CA key"));
  if (!blob->starts_with(kWrapPrefixV3)) {
    return Fail(Errorf("new key is not v3+KEK encrypted (got prefix: {})", blob->substr(0, 16)));
  }
  const Context& ctx = Context::Background();
  auto tx = db->Begin(ctx);
  if (!tx) return Fail(Wrap(tx.error(), "begin tx"));
  // The Tx rolls back on every way out that does not commit.
  if (auto r = tx->Exec(ctx, kUpsertPrev,
                        {result->old_cert_pem, result->grace_until.UTC().FormatRFC3339(),
                         result->rotated_at.UTC().FormatRFC3339()});
      !r) {
    return Fail(Wrap(r.error(), "write mesh_ca_prev"));
  }
  auto r = tx->Exec(ctx, kUpdateCurrent, {result->new_cert_pem, *blob});
  if (!r) return Fail(Wrap(r.error(), "update mesh_ca"));
  // Without row 1 the old certificate would be kept as previous while no
  // new authority exists: report it rather than a rotation.
  if (r->rows_affected != 1) return Fail("update mesh_ca: no mesh_ca row with id=1");
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "commit"));
  return Ok();
}

}  // namespace velnor::meshca
