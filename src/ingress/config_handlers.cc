// What ingress agents pull: the configuration document, its summary and the
// per-node feed. Each request reads services, nodes, domains and path rules
// once; a failed read answers 503, never a document with services missing.
#include "base/strings.h"
#include "ingress/document.h"
#include "ingress/handler_env.h"

namespace velnor::ingress::internal {
namespace {

using core::http::Request;
using core::http::ResponseWriter;

class ConfigRoutes {
 public:
  explicit ConfigRoutes(std::shared_ptr<const Env> env) : env_(std::move(env)) {}

  void Document(ResponseWriter& w, Request& r) const {
    if (r.method != "GET") return Empty(w, 405);
    auto services = store().ListServices();
    if (!services) return env_->StoreFailure(w, "ListServices", services.error());
    DocumentInputs in;
    in.services = std::move(*services);
    if (!Load(w, in)) return;
    SendJSON(w, 200, BuildIngressConfigDocument(std::move(in), LoadIngressConfig(env_->o.env), Addresses()));
  }

  void Summary(ResponseWriter& w, Request& r) const {
    if (r.method != "GET") return Empty(w, 405);
    SendJSON(w, 200, BuildIngressConfigSummary(LoadIngressConfig(env_->o.env), Addresses()));
  }

  void Agent(ResponseWriter& w, Request& r) const {
    if (r.method != "GET") return Empty(w, 405);
    std::string node;
    if (env_->o.node_caller) {
      NodeCaller caller = env_->o.node_caller(r);
      if (caller.present && !caller.valid) return SendError(w, 403, "invalid node token");
      if (caller.present) node = std::string(TrimSpace(caller.node_id));
    }
    bool admin = env_->o.has_scope && env_->o.has_scope(r, "admin");
    if (std::string peer(TrimSpace(r.QueryValue("peer_id"))); admin && !peer.empty()) node = peer;
    if (node.empty() && !admin) return SendError(w, 400, "peer_id required");
    auto services = node.empty() ? store().ListServices() : store().ListServicesForPeer(node);
    if (!services) return env_->StoreFailure(w, "ListServices", services.error());
    DocumentInputs in;
    in.services = std::move(*services);
    if (!Load(w, in)) return;
    IngressConfigResponse out = BuildAgentFeed(std::move(in));
    if (node.empty()) out.updated_at = env_->Now();
    SendJSON(w, 200, out);
  }

 private:
  Store& store() const { return *env_->o.store; }
  std::string Addresses() const { return env_->Setting(kPublicAddressesSetting); }

  // Nodes, domains and rules for the listed services; false once a store
  // failure has been answered.
  bool Load(ResponseWriter& w, DocumentInputs& in) const {
    if (in.services.empty()) return true;
    auto nodes = store().ListNodes();
    if (!nodes) {
      env_->StoreFailure(w, "ListNodes", nodes.error());
      return false;
    }
    for (types::Node& n : *nodes) {
      std::string id = n.id;
      in.nodes.insert_or_assign(std::move(id), std::move(n));
    }
    bool any_domain = false;
    for (const types::ServiceRecord& s : in.services) any_domain = any_domain || !s.domain_id.empty();
    if (any_domain) {
      auto domains = store().ListDomains();
      if (!domains) {
        env_->StoreFailure(w, "ListDomains", domains.error());
        return false;
      }
      for (types::Domain& d : *domains) {
        std::string id = d.id;
        in.domains.insert_or_assign(std::move(id), std::move(d));
      }
    }
    auto rules = store().ListAllServicePathRules();
    if (!rules) {
      env_->StoreFailure(w, "ListAllServicePathRules", rules.error());
      return false;
    }
    for (auto& [id, list] : *rules) in.rules.insert_or_assign(id, std::move(list));
    return true;
  }

  std::shared_ptr<const Env> env_;
};

}  // namespace

Handlers ConfigHandlers(std::shared_ptr<const Env> env) {
  auto routes = std::make_shared<ConfigRoutes>(std::move(env));
  Handlers h;
  h.IngressConfig = [routes](ResponseWriter& w, Request& r) { routes->Document(w, r); };
  h.IngressConfigSummary = [routes](ResponseWriter& w, Request& r) { routes->Summary(w, r); };
  h.AgentIngressServices = [routes](ResponseWriter& w, Request& r) { routes->Agent(w, r); };
  return h;
}

}  // namespace velnor::ingress::internal
