/*
 * Chooses a handler for a request from its method and the tail of its path. Each factory checks
 * its fixed handlers with Need, adds the guards that belong to single branches, and returns a
 * closure owning the finished chains; at request time the closure only picks one and calls it.
 * Those guards therefore run after the choice, and a refusal made by the closure itself comes
 * before them. Where a path suffix and a method could both match, the order of the tests decides.
 * The relay exchange is the exception: its handler is fetched at each request and may be missing.
 */
#include "api/dispatchers.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "api/guards.h"
#include "api/handler.h"
#include "auth/identity.h"
#include "auth/middleware.h"
#include "base/strings.h"

namespace velnor::api {

namespace {

using core::http::Request;
using core::http::ResponseWriter;

// A branch without a handler is a wiring fault: found when the table is
// built, not by the first request that reaches it.
core::http::Handler Need(core::http::Handler h) {
  if (!h) {
    std::fputs("route table: a dispatcher branch has no handler\n", stderr);
    std::abort();
  }
  return h;
}

void Bare(ResponseWriter& w, int status) { w.WriteHeader(status); }

// The comparison is case-sensitive, so an unusual spelling such as "get" is not a read and falls
// to a non-read permission.
bool IsReadMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

}  // namespace

// In the chains below refuseNodeTokens sits inside requirePermission, so it is reached only after
// the permission check has let the request through. The closure keeps a pointer to h's middleware,
// so h must outlive the returned handler.
core::http::Handler NodeDispatcher(const Handler& h, NodeBranches b) {
  core::http::Handler telemetry = requirePermission(h, "nodes:read", refuseNodeTokens(Need(b.telemetry)));
  core::http::Handler connectivity =
      requirePermission(h, "nodes:read", refuseNodeTokens(Need(b.connectivity)));
  core::http::Handler auto_update_operators =
      requirePermission(h, "nodes:write", refuseNodeTokens(Need(b.auto_update)));
  // A node token holds no write permission: the handler refuses it in its
  // own words (403), where the permission check would take it for unknown.
  core::http::Handler auto_update = [mw = &h.auth_service().middleware(), handler = Need(b.auto_update),
                                     operators = std::move(auto_update_operators)](ResponseWriter& w, Request& r) {
    std::string node = mw->NodeTokenID(r);
    // No node token: the operators' chain does its own authentication and permission check.
    if (node.empty()) return operators(w, r);
    // The node id is visible only while the handler runs. The destructor restores the caller's
    // context on return or on an exception.
    struct Restore {
      Request& r;
      Context saved;
      ~Restore() { r.ctx = std::move(saved); }
    } restore{r, std::exchange(r.ctx, auth::WithAuthNodeID(r.ctx, std::move(node)))};
    handler(w, r);
  };
  core::http::Handler remove = requirePermission(h, "nodes:delete", refuseNodeTokens(Need(b.remove)));
  core::http::Handler update =
      requirePermission(h, "nodes:write", refuseNodeTokens(Need(b.update_metadata)));
  // The one branch here that admits node tokens. The guard is given the path prefix after which
  // the node id stands, and compares that id with the token's node.
  core::http::Handler get = requirePermission(h, "nodes:read", nodeTokenOwnNodeOnly("/v1/nodes/", Need(b.get)));
  return [=](ResponseWriter& w, Request& r) {
    // Trimming affects only the matching; the handlers get r.path unchanged. The suffixes are
    // tested before the methods, so DELETE on "/v1/nodes/n1/telemetry" goes to the telemetry
    // branch and not to remove.
    std::string_view path = TrimSpace(r.path);
    if (path.ends_with("/telemetry")) return telemetry(w, r);
    if (path.ends_with("/connectivity")) return connectivity(w, r);
    if (path.ends_with("/auto-update")) {
      if (r.method == "PUT") return auto_update(w, r);
      return Bare(w, 405);
    }
    if (r.method == "DELETE") return remove(w, r);
    if (r.method == "PUT" || r.method == "PATCH") return update(w, r);
    get(w, r);
  };
}

core::http::Handler GatewayDispatcher(const Handler& h, GatewayBranches b) {
  core::http::Handler policy = Need(b.policy);
  core::http::Handler exit_access = Need(b.exit_access);
  core::http::Handler exit_status = Need(b.exit_status);
  core::http::Handler status = Need(b.status);
  core::http::Handler item = requirePermissionByMethod(h, "network-resources:read", "network-resources:write",
                                                       "network-resources:delete", refuseNodeTokens(Need(b.item)));
  return [=](ResponseWriter& w, Request& r) {
    std::string_view path = TrimSpace(r.path);
    // The order of these four tests does not matter: "/exit-status" does not end in "/status",
    // because a hyphen and not a slash precedes its last word.
    if (path.ends_with("/policy")) return policy(w, r);
    if (path.ends_with("/exit-access")) return exit_access(w, r);
    if (path.ends_with("/exit-status")) return exit_status(w, r);
    if (path.ends_with("/status")) return status(w, r);
    item(w, r);
  };
}

core::http::Handler PeerDispatcher(core::http::Handler get, core::http::Handler peers) {
  get = nodeTokenOwnNodeOnly("/v1/nodes/", Need(std::move(get)));
  peers = Need(std::move(peers));
  return [get = std::move(get), peers = std::move(peers)](ResponseWriter& w, Request& r) {
    constexpr std::string_view kPrefix = "/v1/peers/";
    // A path without the prefix gives an empty rest, which is served as the peer list.
    std::string_view rest = std::string_view(r.path).starts_with(kPrefix)
                                ? std::string_view(r.path).substr(kPrefix.size())
                                : std::string_view();
    // "/v1/peers/n1" leaves "n1" and becomes a node read; "/v1/peers/" and "/v1/peers/n1/x" go to
    // the peer list.
    if (rest.empty() || rest.find('/') != std::string_view::npos) return peers(w, r);
    // The node read takes its id from the path; the copy keeps the context,
    // and with it the identity authentication stored.
    Request node = r;
    // The own-node guard around get looks for "/v1/nodes/", so the path must be rewritten before
    // the call. rest points into r.path and not into the copy, so this assignment cannot
    // invalidate it. raw_path is rebuilt to agree with the new path.
    node.path = "/v1/nodes/" + std::string(rest);
    node.raw_path = core::http::EscapePath(node.path);
    get(w, node);
  };
}

core::http::Handler RelayDispatcher(RelayBranches b) {
  b.update = Need(std::move(b.update));
  b.remove = Need(std::move(b.remove));
  b.peers = Need(std::move(b.peers));
  b.agents = Need(std::move(b.agents));
  b.history = Need(std::move(b.history));
  b.telemetry = Need(std::move(b.telemetry));
  b.rebalance = Need(std::move(b.rebalance));
  return [b = std::move(b)](ResponseWriter& w, Request& r) {
    constexpr std::string_view kPrefix = "/v1/relays/";
    std::string_view rest = std::string_view(r.path).starts_with(kPrefix)
                                ? std::string_view(r.path).substr(kPrefix.size())
                                : std::string_view();
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
      if (r.method == "PUT") return b.update(w, r);
      return b.remove(w, r);
    }
    // Everything after the first slash is compared as a whole: "r1/peers" gives "peers", while
    // "r1/" and "r1/peers/x" match nothing and end in the 404.
    std::string_view sub = rest.substr(slash + 1);
    if (sub == "peers") return b.peers(w, r);
    if (sub == "agents") return b.agents(w, r);
    if (sub == "history") return b.history(w, r);
    if (sub == "telemetry") return b.telemetry(w, r);
    if (sub == "rebalance") return b.rebalance(w, r);
    Bare(w, 404);
  };
}

core::http::Handler MeshCADispatcher(const Handler& h, core::http::Handler mesh_ca) {
  // Wrapped once and then copied into all three chains, so node tokens are refused whichever
  // permission the method asks for.
  mesh_ca = refuseNodeTokens(Need(std::move(mesh_ca)));
  core::http::Handler read = requirePermission(h, "system:read", mesh_ca);
  core::http::Handler issue = requirePermission(h, "supervisor", mesh_ca);
  core::http::Handler other = requirePermission(h, "system:delete", mesh_ca);
  return [=](ResponseWriter& w, Request& r) {
    if (IsReadMethod(r.method)) return read(w, r);
    if (r.method == "POST") return issue(w, r);
    other(w, r);
  };
}

core::http::Handler SettingsDispatcher(const Handler& h, std::string read_permission, std::string write_permission,
                                       core::http::Handler handler) {
  // Both permissions lead to the same handler, which has to tell the methods apart itself; the
  // dispatcher decides only which permission is asked.
  handler = refuseNodeTokens(Need(std::move(handler)));
  core::http::Handler read = requirePermission(h, std::move(read_permission), handler);
  core::http::Handler write = requirePermission(h, std::move(write_permission), handler);
  return [=](ResponseWriter& w, Request& r) {
    if (IsReadMethod(r.method)) return read(w, r);
    write(w, r);
  };
}

core::http::Handler WAFRulesDispatcher(core::http::Handler list, core::http::Handler create) {
  list = Need(std::move(list));
  create = Need(std::move(create));
  return [=](ResponseWriter& w, Request& r) {
    if (r.method == "GET") return list(w, r);
    if (r.method == "POST") return create(w, r);
    // HEAD and OPTIONS end here too, unlike in the dispatchers that use IsReadMethod.
    core::http::Error(w, "Method not allowed", 405);
  };
}

core::http::Handler WAFRuleItemDispatcher(core::http::Handler update, core::http::Handler remove) {
  update = Need(std::move(update));
  remove = Need(std::move(remove));
  return [=](ResponseWriter& w, Request& r) {
    if (r.method == "PUT") return update(w, r);
    if (r.method == "DELETE") return remove(w, r);
    core::http::Error(w, "Method not allowed", 405);
  };
}

core::http::Handler RelayEnrollExchangeDispatcher(EnrollExchangeSource exchange) {
  return [exchange = std::move(exchange)](ResponseWriter& w, Request& r) {
    // Need is not used, because an empty source and a source that returns no handler are both
    // expected and give the 503. Asking at each request lets an exchange set after the table was
    // built take effect. The local copy keeps the handler alive for the whole call.
    core::http::Handler h = exchange ? exchange() : core::http::Handler();
    if (!h) {
      core::http::Error(w, "relay enrollment is not configured", 503);
      return;
    }
    h(w, r);
  };
}

}  // namespace velnor::api
