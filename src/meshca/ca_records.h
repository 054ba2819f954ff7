// The certificate authorities' records in the SQLite side store.
//
// Row 1 of mesh_ca holds the mesh authority: its certificate and its key as
// an "enc:v3:" blob wrapped with the key-encryption key. A running
// coordinator writes only that row (when it creates the first authority);
// rotations, migrations and the trust-remediation window are written by the
// maintenance commands, from another process.
//
// CARecords is the store's CA hook (StoreHooks::ca) and keeps the one
// unwrapped pair of row 1 in memory: a v3 unwrap costs an Argon2id run over
// 64 MiB, so it runs to fill the cache only, and the snapshot, which saves
// the key wrapped, gets back the wrapped form already stored instead of a
// fresh wrap. A change of row 1 by another process reaches a running
// coordinator only through a restart.
//
// The operations take the store lock themselves (callers must not hold it)
// unless their name ends in "Locked". Lock order: the store lock, then the
// cache lock. The rotation counters and the window are read from the
// database at every call and never cached; their failures read as 0 and as
// no window. All methods are thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "meshca/service.h"
#include "store/hybrid_store.h"

namespace velnor::meshca {

inline constexpr std::string_view kTrustRemediationKey = "trust_remediation_until";

class CARecords : public store::CertificateAuthorityHooks {
 public:
  // --- the store's hook

  // Row 1 of mesh_ca with its key unwrapped (from the cache when filled;
  // a blob last wrapped or unwrapped here under the same KEK is not
  // unwrapped again); the caller holds the store lock in either mode. A missing row is the
  // database's ErrNoRows. Refuses a key that is not an "enc:v3:" blob ("mesh
  // CA key in mesh_ca table is plaintext ...") and a wrapped key without a
  // KEK ("mesh CA key is v3-encrypted but the KEK is not loaded ..."); an
  // unwrap failure reads "decrypt mesh CA key with KEK: <cause> (...)".
  // Failures are not cached.
  Result<store::MeshCAMaterial> GetMeshCALocked(store::HybridStore& store) override
      REQUIRES_SHARED(store::StoreMu(store));
  // EncryptCAKeyV3 of keywrap.h, except that the wrapped form of the key
  // last read from or written to row 1 (or last wrapped here) under the same
  // kek is returned as it is.
  Result<std::string> EncryptCAKeyV3(std::string_view pem, std::string_view kek) override;
  // EncryptCAKey of keywrap.h, keeping the last result the same way.
  Result<std::string> EncryptCAKey(std::string_view pem, std::string_view api_token) override;

  // --- the mesh authority's row

  // As GetMeshCALocked, under the store's read lock; a missing row means no
  // authority (two empty texts). Other failures are passed on unchanged,
  // never turned into an absent authority.
  Result<StoredMeshCA> GetMeshCA(store::HybridStore& store);
  // Row 1 of mesh_ca_prev; found = false without a row or on a failed read.
  // A grace end that does not parse as RFC 3339 reads as the zero time.
  PreviousMeshCA GetMeshCAPrev(store::HybridStore& store);
  // Stores row 1 (inserted, or cert, key and updated_at replaced). Refuses
  // to store anything without a KEK ("SetMeshCA: KEK is not loaded ...");
  // wraps a key not yet an "enc:v3:" blob ("SetMeshCA: encrypt key with
  // v3+KEK: ..."); an empty key stays empty. Empties the cache and raises the
  // change signal. The wrap runs before the store lock is taken.
  Status SetMeshCA(store::HybridStore& store, std::string_view cert_pem, std::string_view key_pem);
  // Starts ahead (DeriveV3Ahead) the key derivation the start will need for
  // row 1: the unwrap of its key, or without a row the wrap of the authority
  // the start then makes. Nothing without a KEK, for a key that is not an
  // "enc:v3:" blob, or when the row cannot be read.
  void DeriveKeyAhead(store::HybridStore& store);

  // --- the trust epoch

  // mesh_ca.rotation_seq of row 1; 0 on any failure.
  int64_t GetMeshCARotationSeq(store::HybridStore& store);
  // sshca_rotation.rotation_id of row 1; 0 before the first rotation or on
  // any failure.
  int64_t GetSSHCARotationID(store::HybridStore& store);
  // The end of the trust-remediation window; the zero time when unset,
  // blank, unreadable or not RFC 3339 (fractions and offsets accepted).
  Time TrustRemediationUntil(store::HybridStore& store);
  // True while the store clock's now is strictly before the window's end.
  bool IsTrustRemediationActive(store::HybridStore& store);
  // Clears the window for the zero time, else stores t in UTC with whole
  // seconds. Errors: "clear trust_remediation_until: ...", "set
  // trust_remediation_until: ...".
  Status SetTrustRemediationUntil(store::HybridStore& store, Time t);

 private:
  struct Wrapped {
    std::string secret;  // the KEK or API token it was made with
    std::string clear;
    std::string blob;
  };
  Result<store::MeshCAMaterial> ReadLocked(store::HybridStore& store, const Context& ctx)
      REQUIRES_SHARED(store::StoreMu(store));
  void Remember(Wrapped& slot, std::string_view secret, std::string_view clear, std::string_view blob) REQUIRES(mu_);

  SharedMutex mu_;  // after the store lock
  bool cached_ GUARDED_BY(mu_) = false;
  std::string cache_cert_ GUARDED_BY(mu_);
  std::string cache_key_ GUARDED_BY(mu_);
  Wrapped last_v3_ GUARDED_BY(mu_);
  Wrapped last_v2_ GUARDED_BY(mu_);
};

// The mesh authority's CAStore over a store and its CA records.
class HybridCAStore : public CAStore {
 public:
  HybridCAStore(std::shared_ptr<store::HybridStore> store, std::shared_ptr<CARecords> records)
      : store_(std::move(store)), records_(std::move(records)) {}
  Result<StoredMeshCA> GetMeshCA() override { return records_->GetMeshCA(*store_); }
  PreviousMeshCA GetMeshCAPrev() override { return records_->GetMeshCAPrev(*store_); }
  Status SaveMeshCA(std::string_view cert_pem, std::string_view key_pem) override {
    return records_->SetMeshCA(*store_, cert_pem, key_pem);
  }

 private:
  std::shared_ptr<store::HybridStore> store_;
  std::shared_ptr<CARecords> records_;
};

}  // namespace velnor::meshca
