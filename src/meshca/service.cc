#include "meshca/service.h"

#include "meshca/validate.h"
#include "metrics/recorders.h"
#include "types/addressing.h"

namespace velnor::meshca {

namespace {

const Error& NotInitialized() {
  static const Error e("ca not initialized");
  return e;
}

}  // namespace

Result<std::shared_ptr<MeshCAService>> MeshCAService::New(std::shared_ptr<CAStore> store,
                                                          MeshCAServiceOptions options) {
  auto log_error = [&](std::string_view event, const Error& err) {
    if (options.logger) options.logger->Error(event, {{"error", err}});
  };
  StoredMeshCA stored;
  if (store) {
    auto got = store->GetMeshCA();
    if (!got) {
      // A stored authority that cannot be read is never replaced.
      log_error("mesh_ca_load_failed", got.error());
      return Fail(Wrap(got.error(), "load mesh ca"));
    }
    stored = std::move(*got);
  }
  std::shared_ptr<const MeshCA> ca;
  if (!stored.cert.empty() && !stored.key.empty()) {
    auto loaded = LoadMeshCA(stored.cert, stored.key, *options.clock);
    if (!loaded) {
      log_error("mesh_ca_load_failed", loaded.error());
      return Fail(Wrap(loaded.error(), "load mesh ca"));
    }
    ca = std::move(*loaded);
  } else {
    auto generated = GenerateMeshCA(*options.clock);
    if (!generated) {
      log_error("mesh_ca_generate_failed", generated.error());
      return Fail(generated.error());
    }
    ca = std::move(*generated);
    if (store) {
      if (auto st = store->SaveMeshCA(ca->ca_cert_pem(), ca->ca_key_pem()); !st) {
        log_error("mesh_ca_save_failed", st.error());
        return Fail(Wrap(st.error(), "save mesh ca"));
      }
    }
  }
  return std::make_shared<MeshCAService>(std::move(ca), std::move(store), std::move(options));
}

MeshCAService::MeshCAService(std::shared_ptr<const MeshCA> ca, std::shared_ptr<CAStore> store,
                             MeshCAServiceOptions options)
    : ca_(std::move(ca)), store_(std::move(store)), options_(std::move(options)) {
  if (options_.clock == nullptr) options_.clock = &SystemClock();
}

Result<NodeCertResponse> MeshCAService::GetCACertResponse() const {
  if (!ca_) return Fail(NotInitialized());
  NodeCertResponse r;
  r.ca_cert = ca_->ca_cert_pem();
  return r;
}

Result<CertRenewBundle> MeshCAService::GetCertRenewResponseWithPrev() const {
  if (!ca_) return Fail(NotInitialized());
  CertRenewBundle b;
  b.ca_cert = ca_->ca_cert_pem();
  if (store_) {
    PreviousMeshCA prev = store_->GetMeshCAPrev();
    if (prev.found && !prev.cert.empty() && options_.clock->Now().Before(prev.grace_until)) {
      b.ca_cert_prev = std::move(prev.cert);
      b.grace_until = prev.grace_until;
    }
  }
  return b;
}

void MeshCAService::Record(std::string_view kind, int64_t start_ns, bool ok, std::string_view reason) const {
  Duration d = Duration::Nanoseconds(MonotonicNanos() - start_ns);
  if (options_.metrics != nullptr) {
    metrics::RecordCertMetrics(options_.metrics, kind, "issue", d, ok, reason);
  } else {
    metrics::RecordCertMetrics(kind, "issue", d, ok, reason);
  }
}

Result<IssuedNodeCert> MeshCAService::IssueNodeCertDualStack(std::string_view node_id, std::string_view ipv4,
                                                             std::string_view ipv6) const {
  if (!ca_) return Fail(NotInitialized());
  int64_t start = MonotonicNanos();
  if (auto st = types::ValidateNodeID(node_id); !st) {
    Record("node", start, false, "invalid_node_id");
    return Fail(Wrap(st.error(), "invalid node name"));
  }
  if (!ipv4.empty()) {
    if (auto st = types::ValidateMeshIP(ipv4); !st) {
      Record("node", start, false, "invalid_ip");
      return Fail(Wrap(st.error(), "invalid IP"));
    }
  }
  if (!ipv6.empty()) {
    if (auto st = ValidateMeshIPv6(ipv6); !st) {
      Record("node", start, false, "invalid_ipv6");
      return Fail(Wrap(st.error(), "invalid IPv6"));
    }
  }
  auto issued = ca_->IssueCertDualStack(node_id, ipv4, ipv6);
  if (!issued) {
    Record("node", start, false, "issuance_failed");
    return Fail(issued.error());
  }
  Record("node", start, true, "");
  return IssuedNodeCert{std::move(issued->cert_pem), std::move(issued->key_pem), ca_->ca_cert_pem()};
}

Result<IssuedNodeCert> MeshCAService::IssueCertForPublicIP(std::string_view relay_id,
                                                           std::string_view public_ip) const {
  if (!ca_) return Fail(NotInitialized());
  int64_t start = MonotonicNanos();
  if (auto st = types::ValidateNodeID(relay_id); !st) {
    Record("relay", start, false, "invalid_node_id");
    return Fail(Wrap(st.error(), "invalid node name"));
  }
  auto issued = ca_->IssueCertForPublicIP(relay_id, public_ip);
  if (!issued) {
    Record("relay", start, false, "issuance_failed");
    return Fail(issued.error());
  }
  Record("relay", start, true, "");
  return IssuedNodeCert{std::move(issued->cert_pem), std::move(issued->key_pem), ca_->ca_cert_pem()};
}

Result<NodeCertResponse> MeshCAService::IssueCert(const CertRequest& req) const {
  Result<IssuedNodeCert> issued =
      req.public_ip ? IssueCertForPublicIP(req.name, req.ip)
                    : IssueNodeCertDualStack(req.name, req.ip, req.mesh_ipv6.empty() ? req.ipv6 : req.mesh_ipv6);
  if (!issued) return Fail(issued.error());
  NodeCertResponse r;
  r.ca_cert = std::move(issued->ca_cert_pem);
  r.cert = std::move(issued->cert_pem);
  r.key = std::move(issued->key_pem);
  return r;
}

}  // namespace velnor::meshca
