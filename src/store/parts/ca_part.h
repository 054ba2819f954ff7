// Certificate authorities' part of the store: the "mesh_ca_cert" and
// "mesh_ca_key" members of the snapshot, the side store's mesh CA and SSH CA
// tables with the mesh CA's default row.
//
// In memory the snapshot carries the mesh CA key in the clear; before a
// document is stored the key is wrapped (SealForStorage) or left empty, so
// a private key never reaches the row in the clear. Loading ignores both
// members: the mesh_ca row is the CA's own storage.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "store/store_part.h"

namespace velnor::store {

// The mesh certificate authority's row, key in the clear.
struct MeshCAMaterial {
  std::string cert;
  std::string key;
};

// The certificate-authority subsystem's services.
class CertificateAuthorityHooks {
 public:
  virtual ~CertificateAuthorityHooks() = default;
  // The mesh CA certificate and clear key from the side store's mesh_ca row
  // (using the store's key cache). Fails for an unwrapped stored key, a
  // wrapped key without a key-encryption key, or a failed unwrap.
  virtual Result<MeshCAMaterial> GetMeshCALocked(HybridStore& store) REQUIRES_SHARED(StoreMu(store)) = 0;
  // "enc:v3:..." wrap of pem under kek; pem unchanged when either is empty.
  virtual Result<std::string> EncryptCAKeyV3(std::string_view pem, std::string_view kek) = 0;
  // Legacy "enc:v2:..." wrap of pem keyed by the API token.
  virtual Result<std::string> EncryptCAKey(std::string_view pem, std::string_view api_token) = 0;
};

struct CASnapshot {
  std::string mesh_ca_cert;
  std::string mesh_ca_key;  // clear in memory; wrapped in the stored row
};
VELNOR_JSON(CASnapshot,
    F("mesh_ca_cert", &CASnapshot::mesh_ca_cert),
    F("mesh_ca_key", &CASnapshot::mesh_ca_key));

struct CAStoreHooks {
  std::shared_ptr<CertificateAuthorityHooks> ca;
};

class CAPart : public StorePart {
 public:
  using Snapshot = CASnapshot;
  using Hooks = CAStoreHooks;
  std::string_view name() const override { return "ca"; }
  std::span<const SchemaSection> SQLiteSchema() const override;
  std::span<const SQLiteColumnGroup> SQLiteColumns() const override;
  std::span<const SQLiteStep> SQLiteDefaults() const override;
  // Both members stay empty when the CA row cannot be read.
  void CopyLocked(HybridStore& store, StoreSnapshot& snap, const Context&, Time) const override
      REQUIRES(StoreMu(store));
  // With the key-encryption key the "enc:v3:" wrap, else with the API token
  // the legacy "enc:v2:" wrap, else (or when wrapping fails) empty.
  void SealForStorage(HybridStore& store, StoreSnapshot& snap) const override;
};

}  // namespace velnor::store
