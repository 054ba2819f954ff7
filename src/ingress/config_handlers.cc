// What ingress agents pull: the configuration document, its summary and the
// per-node feed. The document and the feed's records are kept between
// changes (ConfigFeed, AgentFeed). A failed read answers 503, never a
// document with services missing.
#include "base/strings.h"
#include "ingress/config_feed.h"
#include "ingress/document.h"
#include "ingress/handler_env.h"

namespace velnor::ingress::internal {
namespace {

using core::http::Request;
using core::http::ResponseWriter;

// What the at-once checks found kept.
const ContextKey<std::shared_ptr<const std::string>> kKeptDocumentKey("ingress_kept_document");
// Holds the snapshot itself, so what AgentAtOnce found stays alive until Agent builds from it,
// even when the feed has moved on to a newer one.
const ContextKey<AgentFeed::Snapshot> kKeptAgentFeedKey("ingress_kept_agent_feed");

// One instance serves all the handlers, so they share the two feeds. Each AtOnce method leaves
// what it found in the request's context, and the matching full handler picks it up there.
class ConfigRoutes {
 public:
  explicit ConfigRoutes(std::shared_ptr<const Env> env)
      : env_(std::move(env)),
        feed_(std::make_shared<ConfigFeed>(env_->o.store, env_->o.clock, env_->o.run_slow)),
        agent_(std::make_shared<AgentFeed>(env_->o.store, env_->o.clock)) {}

  // True means the context now carries the body. False leaves the context untouched, and Document
  // then does the read or answers 405.
  bool DocumentAtOnce(const Request& r, Context& ctx) const {
    if (r.method != "GET") return false;
    std::shared_ptr<const std::string> kept = feed_->KeptBody(LoadIngressConfig(env_->o.env), Addresses());
    if (!kept) return false;
    ctx = ctx.WithValue(kKeptDocumentKey, std::move(kept));
    return true;
  }

  void Document(ResponseWriter& w, Request& r) const {
    if (r.method != "GET") return Empty(w, 405);
    std::expected<std::shared_ptr<const std::string>, DocumentFault> body;
    if (const auto* kept = r.context().Value(kKeptDocumentKey)) {
      body = *kept;
    } else {
      body = feed_->Body(LoadIngressConfig(env_->o.env), Addresses());
    }
    if (!body) {
      // Records that JSON cannot carry are no store failure, so they get a 500 instead of the
      // store's answer.
      if (body.error().encoding) return SendError(w, 500, "internal server error");
      return env_->StoreFailure(w, body.error().op, body.error().error);
    }
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    // The kept bytes are shared by other requests, so the response gets its own copy to own.
    w.WriteOwned(std::string(**body));
  }

  // Holds settings only, so it touches neither feed and is built anew for each request.
  void Summary(ResponseWriter& w, Request& r) const {
    if (r.method != "GET") return Empty(w, 405);
    SendJSON(w, 200, BuildIngressConfigSummary(LoadIngressConfig(env_->o.env), Addresses()));
  }

  // Looks only at the method and at what is kept. The caller's token and scope are checked in
  // Agent, on this path too.
  bool AgentAtOnce(const Request& r, Context& ctx) const {
    if (r.method != "GET") return false;
    AgentFeed::Snapshot kept = agent_->KeptSnapshot();
    if (!kept) return false;
    ctx = ctx.WithValue(kKeptAgentFeedKey, std::move(kept));
    return true;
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
    // Only an admin's peer_id counts, and it wins over the token's node: with a token for "a" and
    // peer_id=b, an admin gets b's feed and anyone else a's.
    if (std::string peer(TrimSpace(r.QueryValue("peer_id"))); admin && !peer.empty()) node = peer;
    // An empty node makes Feed return every service, so only an admin may go on with one.
    if (node.empty() && !admin) return SendError(w, 400, "peer_id required");
    const AgentFeed::Snapshot* kept = r.context().Value(kKeptAgentFeedKey);
    auto out = agent_->Feed(node, kept != nullptr ? *kept : nullptr);
    if (!out) return env_->StoreFailure(w, out.error().op, out.error().error);
    SendJSON(w, 200, *out);
  }

 private:
  std::string Addresses() const { return env_->Setting(kPublicAddressesSetting); }

  std::shared_ptr<const Env> env_;
  std::shared_ptr<ConfigFeed> feed_;
  std::shared_ptr<AgentFeed> agent_;
};

}  // namespace

Handlers ConfigHandlers(std::shared_ptr<const Env> env) {
  // Each handler holds the routes, so the feeds live as long as the last of them.
  auto routes = std::make_shared<ConfigRoutes>(std::move(env));
  Handlers h;
  h.IngressConfig = [routes](ResponseWriter& w, Request& r) { routes->Document(w, r); };
  h.IngressConfigSummary = [routes](ResponseWriter& w, Request& r) { routes->Summary(w, r); };
  h.AgentIngressServices = [routes](ResponseWriter& w, Request& r) { routes->Agent(w, r); };
  h.IngressConfigAtOnce = [routes](const Request& r, Context& ctx) { return routes->DocumentAtOnce(r, ctx); };
  h.AgentIngressServicesAtOnce = [routes](const Request& r, Context& ctx) { return routes->AgentAtOnce(r, ctx); };
  return h;
}

}  // namespace velnor::ingress::internal
