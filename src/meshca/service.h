// The mesh certificate authority as the rest of the coordinator holds it.
//
// MeshCAService loads the authority through a CAStore when it is built (or
// generates and saves one over a store that holds none), checks requests
// once more with the shared validators, records certificate metrics and
// shapes the answers. The authority in memory never changes: a rotation
// written by the maintenance command takes effect at the next start, while
// the previous authority's certificate is read from the store at every
// renewal, so it drops out of the answers once its grace window has passed.
//
// Thread safety: the service holds no lock and is safe for concurrent use;
// the store must be too.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "core/log.h"
#include "meshca/mesh_ca.h"

namespace velnor::metrics {
struct EnhancedMetrics;
}

namespace velnor::meshca {

struct StoredMeshCA {
  std::string cert;
  std::string key;  // clear
};

struct PreviousMeshCA {
  std::string cert;
  Time grace_until;  // zero when the stored deadline does not parse
  bool found = false;
};

// What the mesh authority needs of the store.
class CAStore {
 public:
  virtual ~CAStore() = default;
  // The stored authority's certificate and clear key. Two empty texts mean
  // that none is stored. A failure means one may be stored but cannot be
  // read (unwrapped key, missing or wrong key-encryption key, unreadable
  // row): it is never reported as an absent authority.
  virtual Result<StoredMeshCA> GetMeshCA() = 0;
  // The previous authority's certificate and grace end; found = false when
  // there is none or it cannot be read.
  virtual PreviousMeshCA GetMeshCAPrev() = 0;
  // Stores a new authority; the key is handed over in the clear and the
  // store wraps it.
  virtual Status SaveMeshCA(std::string_view cert_pem, std::string_view key_pem) = 0;
};

// The answer of the endpoint and of issuance.
struct NodeCertResponse {
  std::string ca_cert;
  std::string ca_cert_prev;
  std::string cert;
  std::string key;
};
VELNOR_JSON(NodeCertResponse, F("ca_cert", &NodeCertResponse::ca_cert),
            F("ca_cert_prev", &NodeCertResponse::ca_cert_prev, kOmitEmpty), F("cert", &NodeCertResponse::cert),
            F("key", &NodeCertResponse::key));

// A certificate request: a node certificate for name with ip and mesh_ipv6
// (else ipv6), or with public_ip a relay certificate for the address in ip.
struct CertRequest {
  std::string name;
  std::string ip;
  std::string ipv6;
  std::string mesh_ipv6;
  bool public_ip = false;
};
VELNOR_JSON(CertRequest, F("name", &CertRequest::name), F("ip", &CertRequest::ip),
            F("ipv6", &CertRequest::ipv6, kOmitEmpty), F("mesh_ipv6", &CertRequest::mesh_ipv6, kOmitEmpty),
            F("public_ip", &CertRequest::public_ip, kOmitEmpty));

// A certificate issued by the service with the authority's certificate.
struct IssuedNodeCert {
  std::string cert_pem;
  std::string key_pem;
  std::string ca_cert_pem;
};

// The certificates a renewal hands out.
struct CertRenewBundle {
  std::string ca_cert;
  std::string ca_cert_prev;  // "" outside a grace window
  Time grace_until;          // zero outside a grace window
};

struct MeshCAServiceOptions {
  std::shared_ptr<core::StructuredLogger> logger;  // may be null: nothing is logged
  const Clock* clock = &SystemClock();              // issuance and grace windows; must outlive the service
  metrics::EnhancedMetrics* metrics = nullptr;      // null: the process-wide set
};

class MeshCAService {
 public:
  // Loads the stored authority, or generates and saves one when the store
  // holds none (an empty certificate or key). Logs and fails with "load mesh
  // ca: <cause>" ("mesh_ca_load_failed") when the stored authority cannot
  // be read or loaded, without writing anything; with the generation error
  // ("mesh_ca_generate_failed"); with "save mesh ca: <cause>"
  // ("mesh_ca_save_failed"). Without a store the authority is generated and
  // kept in memory only.
  static Result<std::shared_ptr<MeshCAService>> New(std::shared_ptr<CAStore> store, MeshCAServiceOptions options = {});

  // A service over an authority already at hand (tests, tools).
  MeshCAService(std::shared_ptr<const MeshCA> ca, std::shared_ptr<CAStore> store, MeshCAServiceOptions options);

  bool Ready() const { return ca_ != nullptr; }
  const std::shared_ptr<const MeshCA>& ca() const { return ca_; }

  // Only ca_cert set; "ca not initialized" without an authority.
  Result<NodeCertResponse> GetCACertResponse() const;

  // The current certificate, and the previous one with its grace end while
  // the store reports one and now is strictly before its grace end.
  Result<CertRenewBundle> GetCertRenewResponseWithPrev() const;

  // A node certificate. Checks: "ca not initialized" (no metrics); the shared
  // node-id check ("invalid node name: <cause>"); a non-empty IPv4 text must
  // be an address ("invalid IP: <cause>"); a non-empty IPv6 text must be a
  // mesh node address ("invalid IPv6: <cause>"); then the authority's own
  // errors unchanged. Every outcome past the first check is counted in the
  // certificate metrics (type "node").
  Result<IssuedNodeCert> IssueNodeCertDualStack(std::string_view node_id, std::string_view ipv4,
                                                std::string_view ipv6) const;
  Result<IssuedNodeCert> IssueNodeCert(std::string_view node_id, std::string_view ipv4) const {
    return IssueNodeCertDualStack(node_id, ipv4, "");
  }
  // A relay certificate for public_ip (metrics type "relay").
  Result<IssuedNodeCert> IssueCertForPublicIP(std::string_view relay_id, std::string_view public_ip) const;

  // The endpoint's issuance: a relay certificate when req.public_ip, else a
  // node certificate with mesh_ipv6 (or ipv6). ca_cert_prev stays empty.
  Result<NodeCertResponse> IssueCert(const CertRequest& req) const;

 private:
  void Record(std::string_view kind, int64_t start_ns, bool ok, std::string_view reason) const;

  std::shared_ptr<const MeshCA> ca_;
  std::shared_ptr<CAStore> store_;
  MeshCAServiceOptions options_;
};

}  // namespace velnor::meshca
