/*
 * Joins the mesh dialer to the store on one side and the API on the other through thin adapters.
 * NewDialer turns configuration and metrics into dialer options, and NewStoreMeshDialer adds the
 * node store and, unless the options bring one, a factory for the certificate authority. The
 * identity work then reads and enrols nodes through one adapter and obtains certificates through
 * another. A dialled stream comes back wrapped, so API callers see their own connection type and
 * timeout error. The adapters share ownership of the store, service and dialer they forward to.
 */
#include "cmd/coordinator/mesh_subsystem.h"

#include "api/mesh_conn.h"
#include "meshca/ca_records.h"
#include "meshca/service.h"
#include "mesh/dialer.h"
#include "mesh/quic.h"
#include "store/parts/nodes_ops.h"

namespace velnor {

namespace {

class StoreNodes : public mesh::IdentityNodeStore {
 public:
  explicit StoreNodes(std::shared_ptr<store::HybridStore> s) : s_(std::move(s)) {}
  Result<std::optional<types::Node>> GetNode(std::string_view id) override { return store::GetNode(*s_, id); }
  Result<types::Node> EnrollWithKind(std::string_view name, std::string_view key, std::string_view os,
                                     std::string_view env, std::string_view kind) override {
    return store::EnrollWithKind(*s_, name, key, os, env, kind);
  }
  Result<bool> DeleteNode(std::string_view id) override { return store::DeleteNode(*s_, id); }
  Result<types::HeartbeatResult> UpdateHeartbeat(const types::HeartbeatReport& report) override {
    return store::UpdateHeartbeat(*s_, report);
  }
  Result<std::vector<types::PeerStatus>> ListPeers() override { return store::ListPeers(*s_); }

 private:
  std::shared_ptr<store::HybridStore> s_;
};

class ServiceCA : public mesh::IdentityCA {
 public:
  explicit ServiceCA(std::shared_ptr<meshca::MeshCAService> svc) : svc_(std::move(svc)) {}
  bool Ready() const override { return svc_->Ready(); }
  Result<std::string> CurrentCACert() const override {
    VELNOR_ASSIGN_OR_RETURN(auto r, svc_->GetCACertResponse());
    return r.ca_cert;
  }
  Result<Issued> IssueNodeCert(std::string_view id, std::string_view ipv4, std::string_view ipv6) const override {
    VELNOR_ASSIGN_OR_RETURN(auto c, svc_->IssueNodeCertDualStack(id, ipv4, ipv6));
    return Issued{std::move(c.cert_pem), std::move(c.key_pem), std::move(c.ca_cert_pem)};
  }

 private:
  std::shared_ptr<meshca::MeshCAService> svc_;
};

// Maps a QUIC timeout to the API's timeout error and keeps its message, so callers can test
// Is(api::ErrMeshConnTimeout) without knowing the mesh layer. Other errors pass through as they
// are.
Error MeshConnError(const Error& err) {
  return err.Is(mesh::quic::ErrTimeout) ? WrapWith(api::ErrMeshConnTimeout, err.message()) : err;
}

// Owns the stream. Only Read and Write translate errors; Close and the deadline setters forward
// directly, so a Close error keeps its mesh type.
class StreamMeshConn : public api::MeshConn {
 public:
  explicit StreamMeshConn(std::unique_ptr<mesh::StreamConn> c) : c_(std::move(c)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    auto r = c_->Read(buf, n);
    if (!r) return Fail(MeshConnError(r.error()));
    return r;
  }
  Status Write(std::string_view data) override {
    auto st = c_->Write(data);
    if (!st) return Fail(MeshConnError(st.error()));
    return st;
  }
  Status Close() override { return c_->Close(); }
  void SetDeadline(Time t) override { c_->SetDeadline(t); }
  void SetReadDeadline(Time t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(Time t) override { c_->SetWriteDeadline(t); }
  std::optional<std::string> LocalAddr() const override { return c_->LocalAddr(); }
  std::optional<std::string> RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  std::unique_ptr<mesh::StreamConn> c_;
};

class Dialer : public MeshDialer {
 public:
  explicit Dialer(std::shared_ptr<mesh::RemoteSSHMeshDialer> d) : d_(std::move(d)) {}
  void Start(const Context& ctx) override { d_->Start(ctx); }
  Status Close() override { return d_->Close(); }
  Result<std::unique_ptr<api::MeshConn>> Dial(const Context& ctx, const types::Node& node,
                                              std::string_view service_id, std::string_view family) override {
    VELNOR_ASSIGN_OR_RETURN(auto c, d_->Dial(ctx, node, service_id, family));
    return std::unique_ptr<api::MeshConn>(new StreamMeshConn(std::move(c)));
  }

 private:
  std::shared_ptr<mesh::RemoteSSHMeshDialer> d_;
};

}  // namespace

std::shared_ptr<mesh::RemoteSSHMeshDialer> NewStoreMeshDialer(std::shared_ptr<store::HybridStore> s,
                                                              mesh::DialerOptions o, core::StructuredLogger& logger) {
  if (!s) return nullptr;
  o.logger = &logger;
  // A factory already in the options wins, which lets a test put in a CA that fails.
  if (!o.make_ca) {
    // The lambda copies the store pointer, so it can still run after s is moved into StoreNodes
    // below.
    o.make_ca = [s, &logger]() -> Result<std::shared_ptr<mesh::IdentityCA>> {
      // The store's CA hook holds the mesh CA row's key cache.
      auto records = std::dynamic_pointer_cast<meshca::CARecords>(s->hooks().ca);
      // Reached when the hook is unset or is of another type, as the cast gives null for both.
      if (!records) return Fail("the store has no certificate-authority records");
      meshca::MeshCAServiceOptions co;
      // An aliasing pointer with an empty owner: it points at the logger but counts no references
      // and never deletes it.
      co.logger = std::shared_ptr<core::StructuredLogger>(std::shared_ptr<void>(), &logger);
      VELNOR_ASSIGN_OR_RETURN(auto svc,
                              meshca::MeshCAService::New(std::make_shared<meshca::HybridCAStore>(s, records), co));
      return std::shared_ptr<mesh::IdentityCA>(std::make_shared<ServiceCA>(std::move(svc)));
    };
  }
  return mesh::RemoteSSHMeshDialer::New(std::make_shared<StoreNodes>(std::move(s)), std::move(o));
}

std::shared_ptr<MeshDialer> MeshSubsystem::NewDialer(const core::Config& cfg, std::shared_ptr<store::HybridStore> s,
                                                     core::StructuredLogger& logger, metrics::Metrics& metrics) {
  mesh::DialerOptions o;
  o.identity_path = cfg.identity_path;
  o.relay_addrs = cfg.relay_addrs;
  // A pointer to the live counter, not a copy, hence the lifetime rule for metrics.
  o.header_write_failures = &metrics.MeshIngressHandshakeFailuresTotal;
  auto d = NewStoreMeshDialer(std::move(s), std::move(o), logger);
  // Without a store the inner dialer is null; wrapping it would give a non-null Dialer that fails
  // on first use.
  return d ? std::make_shared<Dialer>(std::move(d)) : nullptr;
}

}  // namespace velnor
