/*
 * Keeps the mesh authority's certificate and wrapped key in the database, with the rotation
 * counters and the trust-remediation window beside them. A read of the authority goes through
 * ReadLocked, which tries the cached pair, then the row, then the last remembered wrap, and
 * derives a key when none of these settles it. The store lock orders row reads against SetMeshCA,
 * which drops the cached pair after a successful write. The cache lock covers short copies and
 * comparisons, not queries or key derivations.
 */
#include "meshca/ca_records.h"

#include <openssl/crypto.h>

#include "base/strings.h"
#include "meshca/keywrap.h"
#include "store/prepared_statements.h"
#include "store/store_config_ops.h"

namespace velnor::meshca {

namespace {

constexpr std::string_view kKEKFile = "/etc/velnor/coordinator.kek";

// A KEK made of whitespace counts as not loaded.
bool NoKEK(const store::HybridStore& s) { return TrimSpace(s.ca_kek()).empty(); }

// One integer of row 1 of a table; 0 on any failure.
int64_t ReadCount(store::HybridStore& s, std::string_view sql) {
  store::SQLiteDB* db = s.sqlite();
  if (db == nullptr) return 0;
  store::StoreReadLock lock(s.mu());
  auto [ctx, cancel] = store::HybridStore::DBContext();
  auto row = db->QueryRow(ctx, sql);
  cancel();
  s.sqlite_read_ops().fetch_add(1);
  if (!row) return 0;
  auto v = row->Int(0);
  return v ? *v : 0;
}

// The wipe comes before clear, which by itself would leave the key bytes in the buffer;
// OPENSSL_cleanse is a write the compiler does not optimize away.
void Scrub(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

// Replaces all three texts together, so a blob stays paired with the secret and clear text it
// belongs to. The old clear text is wiped first, so the clear argument must not be a view of the
// slot's own text.
void CARecords::Remember(Wrapped& slot, std::string_view secret, std::string_view clear, std::string_view blob) {
  Scrub(slot.clear);
  slot.secret = std::string(secret);
  slot.clear = std::string(clear);
  slot.blob = std::string(blob);
}

// The caller's store lock spans both the row read and the filling of the cache. SetMeshCA needs
// that lock for writing, so it cannot change the row in between and leave an outdated pair cached.
Result<store::MeshCAMaterial> CARecords::ReadLocked(store::HybridStore& s, const Context& ctx) {
  {
    ReaderMutexLock lock(mu_);
    if (cached_) return store::MeshCAMaterial{cache_cert_, cache_key_};
  }
  VELNOR_ASSIGN_OR_RETURN(store::SQLiteDB * db, s.RequireSQLite());
  auto row = db->QueryRow(ctx, store::kGetMeshCASQL);
  s.sqlite_read_ops().fetch_add(1);
  if (!row) return Fail(row.error());
  auto cert = row->Text(0);
  if (!cert) return Fail(cert.error());
  auto key = row->Text(1);
  if (!key) return Fail(key.error());
  // A row without a key is valid and needs no KEK. It has to be handled before the prefix test,
  // which an empty text would fail.
  if (key->empty()) {
    WriterMutexLock lock(mu_);
    cache_cert_ = *cert;
    Scrub(cache_key_);
    cached_ = true;
    return store::MeshCAMaterial{*cert, ""};
  }
  if (!key->starts_with(kWrapPrefixV3)) {
    return Fail(
        "mesh CA key in mesh_ca table is plaintext or wrapped in a legacy form: this legacy state is refused; run "
        "the --migrate-meshca-table maintenance command to wrap it with the key-encryption key (the installation "
        "keeps the key in /etc/velnor/coordinator.kek)");
  }
  if (NoKEK(s)) {
    return Fail(
        "mesh CA key is v3-encrypted but the KEK is not loaded (VELNOR_COORDINATOR_CA_KEK is empty). Refusing to "
        "return plaintext. Check /etc/velnor/coordinator.kek");
  }
  // The row holds what was last wrapped or unwrapped here (a new authority
  // is read back at once): its clear form is known, and another key
  // derivation (hundreds of milliseconds) would only find it again.
  {
    WriterMutexLock lock(mu_);
    // The KEK is compared as well as the blob, so a clear text remembered under another KEK is not
    // handed out.
    if (!last_v3_.blob.empty() && last_v3_.blob == *key && last_v3_.secret == s.ca_kek()) {
      cache_cert_ = *cert;
      cache_key_ = last_v3_.clear;
      cached_ = true;
      return store::MeshCAMaterial{std::move(*cert), last_v3_.clear};
    }
  }
  // Runs without the cache lock, so other users of the cache are not held up by the derivation.
  // Two readers that both miss may each unwrap the same blob, and the later one stores the same
  // result again.
  auto pem = DecryptCAKeyV3(*key, s.ca_kek());
  if (!pem) {
    return Fail(WrapWith(pem.error(), fmt::format("decrypt mesh CA key with KEK: {} (the KEK file at {} may be "
                                                  "wrong or corrupted)",
                                                  pem.error().message(), kKEKFile)));
  }
  WriterMutexLock lock(mu_);
  cache_cert_ = *cert;
  cache_key_ = *pem;
  cached_ = true;
  // From here EncryptCAKeyV3 can answer for this key with the stored blob. The copies must be made
  // before the moves below empty cert and pem.
  Remember(last_v3_, s.ca_kek(), *pem, *key);
  store::MeshCAMaterial out{std::move(*cert), std::move(*pem)};
  return out;
}

Result<store::MeshCAMaterial> CARecords::GetMeshCALocked(store::HybridStore& s) {
  auto [ctx, cancel] = store::HybridStore::DBContext();
  auto r = ReadLocked(s, ctx);
  cancel();
  return r;
}

Result<std::string> CARecords::EncryptCAKeyV3(std::string_view pem, std::string_view kek) {
  // With either text empty, pem comes back as it was given, so the result is not necessarily a
  // wrapped blob.
  if (pem.empty() || kek.empty()) return std::string(pem);
  {
    ReaderMutexLock lock(mu_);
    // An empty blob marks a slot not yet filled. There is one slot, so wrapping a different key
    // replaces the remembered pair.
    if (!last_v3_.blob.empty() && last_v3_.secret == kek && last_v3_.clear == pem) return last_v3_.blob;
  }
  auto blob = meshca::EncryptCAKeyV3(pem, kek);
  if (!blob) return blob;
  WriterMutexLock lock(mu_);
  Remember(last_v3_, kek, pem, *blob);
  return blob;
}

// Works like EncryptCAKeyV3 but with its own slot, so a wrap under the API token does not push out
// the remembered v3 blob.
Result<std::string> CARecords::EncryptCAKey(std::string_view pem, std::string_view api_token) {
  if (pem.empty() || api_token.empty()) return std::string(pem);
  {
    ReaderMutexLock lock(mu_);
    if (!last_v2_.blob.empty() && last_v2_.secret == api_token && last_v2_.clear == pem) return last_v2_.blob;
  }
  auto blob = meshca::EncryptCAKey(pem, api_token);
  if (!blob) return blob;
  WriterMutexLock lock(mu_);
  Remember(last_v2_, api_token, pem, *blob);
  return blob;
}

Result<StoredMeshCA> CARecords::GetMeshCA(store::HybridStore& s) {
  // ReadLocked looks at the cache before it asks for the database, so this check makes a store
  // without one fail even when the cache is filled.
  VELNOR_RETURN_IF_ERROR(s.RequireSQLite());
  store::StoreReadLock lock(s.mu());
  auto [ctx, cancel] = store::HybridStore::DBContext();
  auto r = ReadLocked(s, ctx);
  cancel();
  if (!r) {
    // Only a missing row means no authority: any other failure must not
    // lead the service to create one over the stored row.
    if (r.error().Is(store::ErrNoRows)) return StoredMeshCA{};
    return Fail(r.error());
  }
  return StoredMeshCA{std::move(r->cert), std::move(r->key)};
}

PreviousMeshCA CARecords::GetMeshCAPrev(store::HybridStore& s) {
  PreviousMeshCA prev;
  store::SQLiteDB* db = s.sqlite();
  if (db == nullptr) return prev;
  store::StoreReadLock lock(s.mu());
  auto [ctx, cancel] = store::HybridStore::DBContext();
  auto row = db->QueryRow(ctx, "SELECT cert, grace_until FROM mesh_ca_prev WHERE id = 1");
  cancel();
  s.sqlite_read_ops().fetch_add(1);
  if (!row) return prev;
  auto cert = row->Text(0);
  auto grace = row->Text(1);
  if (!cert || !grace) return prev;
  prev.cert = std::move(*cert);
  if (auto t = ParseRFC3339(*grace)) prev.grace_until = *t;
  // Set last, so a row whose columns cannot be read is reported as not found.
  prev.found = true;
  return prev;
}

Status CARecords::SetMeshCA(store::HybridStore& s, std::string_view cert, std::string_view key) {
  VELNOR_ASSIGN_OR_RETURN(store::SQLiteDB * db, s.RequireSQLite());
  // Applies to every call, even when the key is empty or already wrapped.
  if (NoKEK(s)) {
    return Fail(
        "SetMeshCA: KEK is not loaded (s.caKEK is empty). Refusing to store the mesh CA key in plaintext. Set "
        "VELNOR_COORDINATOR_CA_KEK or the --ca-kek flag. See /etc/velnor/coordinator.kek for the KEK file");
  }
  std::string stored(key);
  bool wrapped_here = false;
  if (!stored.starts_with(kWrapPrefixV3)) {
    auto blob = meshca::EncryptCAKeyV3(key, s.ca_kek());
    if (!blob) return Fail(Wrap(blob.error(), "SetMeshCA: encrypt key with v3+KEK"));
    stored = std::move(*blob);
    // Stays false for a blob passed in, whose clear form is unknown here, and for an empty key,
    // which has nothing to remember.
    wrapped_here = !key.empty();
  }
  store::StoreWriteLock store_lock(s.mu());
  auto [ctx, cancel] = store::HybridStore::DBContext();
  auto r = db->Exec(ctx, store::kSetMeshCASQL, {cert, stored, cert, stored});
  cancel();
  s.sqlite_write_ops().fetch_add(1);
  // A failed write returns before the cache is touched, so the cached pair stays in use.
  if (!r) return Fail(r.error());
  {
    WriterMutexLock lock(mu_);
    cached_ = false;
    Scrub(cache_key_);
    cache_cert_.clear();
    // The next read finds the new row's blob in this slot and skips the unwrap.
    if (wrapped_here) Remember(last_v3_, s.ca_kek(), key, stored);
  }
  // Reached after a successful write, with the store lock still held.
  s.NotifyLocked();
  return Ok();
}

void CARecords::DeriveKeyAhead(store::HybridStore& s) {
  store::SQLiteDB* db = s.sqlite();
  if (db == nullptr || NoKEK(s)) return;
  std::string blob;
  {
    store::StoreReadLock lock(s.mu());
    auto [ctx, cancel] = store::HybridStore::DBContext();
    auto row = db->QueryRow(ctx, store::kGetMeshCASQL);
    cancel();
    s.sqlite_read_ops().fetch_add(1);
    if (!row) {
      // A missing row goes on with an empty blob, which stands for the wrap of a new authority;
      // other read errors stop here.
      if (!row.error().Is(store::ErrNoRows)) return;
    } else {
      auto key = row->Text(1);
      if (!key || !key->starts_with(kWrapPrefixV3)) return;
      blob = std::move(*key);
    }
  }
  // Called after the block above has released the store lock.
  DeriveV3Ahead(s.ca_kek(), blob);
}

int64_t CARecords::GetMeshCARotationSeq(store::HybridStore& s) {
  return ReadCount(s, "SELECT rotation_seq FROM mesh_ca WHERE id = 1");
}

int64_t CARecords::GetSSHCARotationID(store::HybridStore& s) {
  return ReadCount(s, "SELECT rotation_id FROM sshca_rotation WHERE id = 1");
}

Time CARecords::TrustRemediationUntil(store::HybridStore& s) {
  auto value = store::GetSQLiteConfig(s, kTrustRemediationKey);
  if (!value) return Time();
  std::string_view text = TrimSpace(*value);
  if (text.empty()) return Time();
  auto t = ParseRFC3339(text);
  return t ? *t : Time();
}

bool CARecords::IsTrustRemediationActive(store::HybridStore& s) {
  Time until = TrustRemediationUntil(s);
  // The end itself is outside the window: with an end of 12:00:00, a clock at 12:00:00 gives
  // false.
  return !until.IsZero() && s.clock().Now().Before(until);
}

Status CARecords::SetTrustRemediationUntil(store::HybridStore& s, Time t) {
  // Clearing removes the config row, and succeeds as well when there is none to delete.
  if (t.IsZero()) {
    VELNOR_ASSIGN_OR_RETURN(store::SQLiteDB * db, s.RequireSQLite());
    store::StoreWriteLock lock(s.mu());
    auto [ctx, cancel] = store::HybridStore::DBContext();
    auto r = db->Exec(ctx, "DELETE FROM config WHERE key = ?", {kTrustRemediationKey});
    cancel();
    s.sqlite_write_ops().fetch_add(1);
    if (!r) return Fail(Wrap(r.error(), "clear trust_remediation_until"));
    return Ok();
  }
  // Converted to UTC first: 14:30 at offset +02:00 is stored as 12:30 UTC.
  if (auto st = store::SetSQLiteConfig(s, kTrustRemediationKey, t.UTC().FormatRFC3339()); !st) {
    return Fail(Wrap(st.error(), "set trust_remediation_until"));
  }
  return Ok();
}

}  // namespace velnor::meshca
