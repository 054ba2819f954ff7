/*
 * Keeps the mesh CA's and SSH CA's tables in the side store and carries the mesh CA certificate
 * and key into the snapshot. CopyLocked fills both members through the CA hook, with the key in
 * the clear; SealForStorage then has to run before the document is stored, replacing that key with
 * a wrapped one or with nothing. Without a CA hook the copy adds nothing and the seal empties the
 * key.
 */
#include "store/parts/ca_part.h"

#include "store/hybrid_store.h"
#include "store/snapshot.h"
#include "store/sqlite_db.h"

namespace velnor::store {
namespace {

// ca.tables
constexpr std::string_view kSQLiteTables = R"SQL(CREATE TABLE IF NOT EXISTS mesh_ca (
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
)SQL";

// ca.ssh_tables
constexpr std::string_view kSQLiteSshTables = R"SQL(CREATE TABLE IF NOT EXISTS sshca_prev (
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
)SQL";

constexpr SchemaSection kSQLiteSections[] = {
    {"ca.tables", kSQLiteTables},
    {"ca.ssh_tables", kSQLiteSshTables},
};

// Also in the CREATE TABLE above, but IF NOT EXISTS leaves an existing mesh_ca as it is, so a
// table made without rotation_seq gets the column only from this entry.
constexpr SQLiteColumn kColumns[] = {
    {"mesh_ca.rotation_seq", "mesh_ca", "rotation_seq INTEGER NOT NULL DEFAULT 0"},
};

constexpr SQLiteColumnGroup kColumnGroups[] = {
    {"ca.columns", kColumns},
};

Status InsertMeshCARow(const Context& ctx, SQLiteDB& db) {
  // The CHECK allows only id 1, so once the row exists the insert is ignored and a stored
  // certificate and key survive. Empty texts satisfy NOT NULL.
  if (auto r = db.Exec(ctx, "INSERT OR IGNORE INTO mesh_ca (id, cert, key) VALUES (1, '', '')"); !r) {
    return Fail(Wrap(r.error(), "failed to initialize mesh_ca"));
  }
  return Ok();
}

constexpr SQLiteStep kDefaults[] = {
    {"ca.mesh_ca_row", &InsertMeshCARow},
};

std::string WrapMeshCAKey(HybridStore& store, const std::string& clear) {
  if (clear.empty()) return "";
  const auto& ca = store.hooks().ca;
  if (!ca) return "";
  // Starts as a failure, so that with neither a key-encryption key nor an API token the check
  // below returns empty.
  Result<std::string> wrapped = Fail("no wrapping material");
  // The key-encryption key decides alone: if its wrap fails, the API token is not tried and the
  // key is left out.
  if (!store.ca_kek().empty()) {
    wrapped = ca->EncryptCAKeyV3(clear, store.ca_kek());
  } else {
    std::string token = store.GetInternalAPIToken();
    if (!token.empty()) wrapped = ca->EncryptCAKey(clear, token);
  }
  // A wrap that failed or came back unchanged would put the key in the
  // clear: store nothing instead.
  if (!wrapped || *wrapped == clear || !wrapped->starts_with("enc:")) return "";
  return *wrapped;
}

}  // namespace

std::span<const SchemaSection> CAPart::SQLiteSchema() const { return kSQLiteSections; }
std::span<const SQLiteColumnGroup> CAPart::SQLiteColumns() const { return kColumnGroups; }
std::span<const SQLiteStep> CAPart::SQLiteDefaults() const { return kDefaults; }

void CAPart::CopyLocked(HybridStore& store, StoreSnapshot& snap, const Context&, Time) const {
  const auto& ca = store.hooks().ca;
  if (!ca) return;
  // Certificate and key are set together or not at all, so a failed read cannot leave one without
  // the other.
  if (auto m = ca->GetMeshCALocked(store)) {
    snap.mesh_ca_cert = m->cert;
    snap.mesh_ca_key = m->key;
  }
}

// Changes snap itself: afterwards the clear key is gone from it, while the certificate stays.
void CAPart::SealForStorage(HybridStore& store, StoreSnapshot& snap) const {
  snap.mesh_ca_key = WrapMeshCAKey(store, snap.mesh_ca_key);
}

}  // namespace velnor::store
