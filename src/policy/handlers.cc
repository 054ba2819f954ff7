#include "policy/handlers.h"

#include "auth/identity.h"
#include "base/json.h"
#include "core/http_json.h"

namespace velnor::policy {
namespace {

using core::http::Request;
using core::http::ResponseWriter;
namespace httpjson = core::httpjson;

// The create body also takes the older name of the destination groups.
struct ACLCreateBody {
  types::ACLRequest request;
  json::List<std::string> dest_groups;
};
VELNOR_JSON(ACLCreateBody,
            Inline(&ACLCreateBody::request),
            F("dest_groups", &ACLCreateBody::dest_groups))

void Bare(ResponseWriter& w, int status) { w.WriteHeader(status); }

template <typename T>
void SendJSON(ResponseWriter& w, int status, const T& v) {
  auto body = json::Encode(v);
  if (!body) return httpjson::SendError(w, 500, "failed to encode response");
  // Handed over whole: an access document can be as large as the mesh.
  core::http::WriteOwnedJSONText(w, status, std::move(*body));
}

class Impl {
 public:
  Impl(std::shared_ptr<Service> service, core::StructuredLogger* logger)
      : service_(std::move(service)), logger_(logger) {}

  void ACLs(ResponseWriter& w, Request& r) {
    if (r.method == "GET") {
      auto rules = service_->ListACLs();
      if (!rules) return SendServiceError(w, rules.error(), 400);
      return SendJSON(w, 200, json::List<types::ACLRule>(std::move(*rules)));
    }
    if (r.method != "POST") return Bare(w, 405);
    ACLCreateBody body;
    if (!httpjson::DecodeBody(w, r, body, kMaxBodyBytes)) return;
    if (body.request.dest_groups.empty() && !body.dest_groups.empty()) body.request.dest_groups = body.dest_groups;
    auto rule = service_->CreateACL(std::move(body.request));
    if (!rule) return SendServiceError(w, rule.error(), 400);
    if (logger_) {
      logger_->Info("acl_created", {{"acl_id", rule->id},
                                    {"source", rule->source},
                                    {"dest", rule->destination},
                                    {"protocol", rule->protocol},
                                    {"ports", rule->ports},
                                    {"action", rule->action}});
    }
    SendJSON(w, 201, *rule);
  }

  void ACLItem(ResponseWriter& w, Request& r) {
    std::string id = httpjson::ItemID(r, "/v1/acls/");
    if (id.empty() || id == "sync") return Bare(w, 404);
    if (r.method == "PUT") {
      types::ACLUpdateRequest req;
      if (!httpjson::DecodeBody(w, r, req, kMaxBodyBytes)) return;
      auto rule = service_->UpdateACL(id, req);
      if (!rule) return SendServiceError(w, rule.error(), 400);
      if (!*rule) return Bare(w, 404);
      return SendJSON(w, 200, **rule);
    }
    if (r.method != "DELETE") return Bare(w, 405);
    auto deleted = service_->DeleteACL(id);
    if (!deleted) return SendServiceError(w, deleted.error(), 400);
    if (!*deleted) return Bare(w, 404);
    if (logger_) logger_->Info("acl_deleted", {{"acl_id", id}});
    Bare(w, 204);
  }

  void ACLSync(ResponseWriter& w, Request& r) {
    if (r.method != "GET") return Bare(w, 405);
    auth::NodeIdentity node = auth::NodeIDFromContext(r.context());
    if (node.present) {
      if (!node.valid) return httpjson::SendError(w, 403, "invalid node token");
      auto doc = service_->EncodedPeerACLSync(node.node_id);
      if (!doc) return SendServiceError(w, doc.error(), 400);
      return core::http::WriteOwnedJSONText(w, 200, std::move(*doc));
    }
    auto sync = service_->ACLSyncResponse();
    if (!sync) return SendServiceError(w, sync.error(), 400);
    SendJSON(w, 200, *sync);
  }

  void Teams(ResponseWriter& w, Request& r) {
    if (r.method == "GET") {
      auto teams = service_->ListTeams();
      if (!teams) return SendServiceError(w, teams.error(), 400);
      return SendJSON(w, 200, json::List<types::Team>(std::move(*teams)));
    }
    if (r.method != "POST") return Bare(w, 405);
    types::TeamRequest req;
    if (!httpjson::DecodeBody(w, r, req, kMaxBodyBytes)) return;
    auto team = service_->CreateTeam(req);
    if (!team) return SendServiceError(w, team.error(), 400);
    SendJSON(w, 201, *team);
  }

  void TeamItem(ResponseWriter& w, Request& r) {
    std::string id = httpjson::ItemID(r, "/v1/teams/");
    if (id.empty()) return Bare(w, 404);
    if (r.method == "GET") {
      auto team = service_->GetTeam(id);
      if (!team) return SendServiceError(w, team.error(), 400);
      if (!*team) return Bare(w, 404);
      return SendJSON(w, 200, **team);
    }
    if (r.method == "PUT") {
      types::TeamRequest req;
      if (!httpjson::DecodeBody(w, r, req, kMaxBodyBytes)) return;
      auto team = service_->UpdateTeam(id, req);
      if (!team) return SendServiceError(w, team.error(), 400);
      if (!*team) return Bare(w, 404);
      return SendJSON(w, 200, **team);
    }
    if (r.method != "DELETE") return Bare(w, 405);
    auto deleted = service_->DeleteTeam(id);
    if (!deleted) return SendServiceError(w, deleted.error(), 409);
    if (!*deleted) return Bare(w, 404);
    Bare(w, 204);
  }

 private:
  std::shared_ptr<Service> service_;
  core::StructuredLogger* logger_;
};

}  // namespace

void SendServiceError(ResponseWriter& w, const Error& err, int status) {
  if (Is(err, ErrStoreUnavailable)) return httpjson::SendError(w, 503, "store unavailable");
  if (Is(err, ErrStoreFailure)) return httpjson::SendError(w, 500, "internal server error");
  httpjson::SendError(w, status, err.message());
}

Handlers NewHandlers(std::shared_ptr<Service> service, core::StructuredLogger* logger) {
  auto impl = std::make_shared<Impl>(std::move(service), logger);
  auto bind = [impl](void (Impl::*m)(ResponseWriter&, Request&)) {
    return httpjson::Guarded([impl, m](ResponseWriter& w, Request& r) { (impl.get()->*m)(w, r); });
  };
  return Handlers{bind(&Impl::ACLs), bind(&Impl::ACLItem), bind(&Impl::ACLSync), bind(&Impl::Teams),
                  bind(&Impl::TeamItem)};
}

}  // namespace velnor::policy
