// The route table, in registration order.
#include "api/routes.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/dispatchers.h"
#include "api/guards.h"
#include "api/handler.h"
#include "auth/handlers.h"
#include "sshca/service.h"
#include "users/permissions.h"

namespace velnor::api {

namespace {

using core::http::Request;
using core::http::ResponseWriter;
using Guard = std::function<core::http::Handler(core::http::Handler)>;

// Who a guarded route serves: operators only (node tokens are fenced off
// even where their scopes pass), or also the agents' node tokens.
enum class Who { kOperators, kAgents };

// A failure inside a handler is answered, never passed to the server.
core::http::Handler Guarded(core::http::Handler h) {
  // The returned wrapper owns the handler it was given, so the route goes on working after the
  // local variables of RegisterRoutes are gone.
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    // Catching everything, not just std::exception, keeps an odd throw from a handler inside the
    // request that caused it. The client gets one fixed JSON error, without the exception's text.
    try {
      h(w, r);
    } catch (...) {
      sendCoordinatorJSONError(w, 500, "internal server error", "INTERNAL_ERROR");
    }
  };
}

// The update-result route admits "heartbeat" for the agents' node tokens,
// which report only for their own node; any other credential may report
// for every peer, so it must hold "admin". It runs behind the route's
// authentication: a caller it let through without "admin" is known and
// refused as forbidden.
core::http::Handler AdminUnlessNodeToken(const Handler& h, core::http::Handler next) {
  // A plain pointer is kept, so the auth service has to outlive the mux. The middleware is asked
  // again on each request, because the credential differs from call to call.
  const auth::AuthMiddleware* mw = &h.auth_service().middleware();
  return [mw, next = std::move(next)](ResponseWriter& w, Request& r) {
    // The node check comes first and settles the matter alone: a token of node n1 passes without
    // "admin". A plain API token holding just "heartbeat" got through the route's guard too, but
    // has no node, fails Holds and ends at the 403 below.
    if (auth::NodeIDFromContext(r.context()).present || mw->Holds(r, "admin")) return next(w, r);
    auth::SendJSONError(w, 403, "forbidden");
  };
}

// Answers that carry a credential (a token, a key, a PIN, a session's
// CSRF token, a snapshot of them all): no cache may keep them.
core::http::Handler NoStore(core::http::Handler h) {
  // An empty handler is returned as it came. Wrapped, it would turn into a non-empty function, and
  // Built could no longer see that the route has no handler.
  if (!h) return h;
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    // Set before the handler runs, since headers have to be in place when it writes its status.
    // The handler's own error answers carry the header as well; refusals by the route's guard do
    // not pass through here.
    w.header().Set("Cache-Control", "no-store");
    h(w, r);
  };
}

// Turns the rows of RegisterRoutes into mux entries. A guard method does not guard anything yet:
// it returns a Guard, a function that wraps a handler, and Open, Add or Dispatcher applies it at
// once while registering. That timing matters, as the guards capture this table, which is a local
// of RegisterRoutes; what stays in the mux is the wrapped handler, not the Guard.
class Table {
 public:
  Table(const Handler& h, core::http::Mux& mux) : h_(h), mux_(mux) {}

  // --- guards, as the rows name them
  Guard None() const {
    // Returns the handler unchanged. The rows pass it to Dispatcher where the protection depends
    // on the sub-path or method and so has to be chosen inside.
    return [](core::http::Handler n) { return n; };
  }
  // The list is alternatives, not a sum: for {"read", "admin"} either scope is enough. No approval
  // action is attached, unlike with the permission guards below.
  Guard Auth(auth::Scopes scopes) const {
    return [this, scopes](core::http::Handler n) { return requireAuth(h_, scopes, std::move(n)); };
  }
  // One permission for whatever method arrives, so a path that is both read and changed usually
  // wants ByMethod instead. A user whose actions need approval is asked for it on unsafe methods,
  // with the permission as the action's name.
  Guard Perm(std::string p) const {
    return [this, p](core::http::Handler n) { return requirePermission(h_, p, std::move(n)); };
  }
  // The order is read, write, delete. All three are plain strings, so a swapped pair compiles and
  // shows up only in the route tests. The strings are copied into the guard because the parameters
  // end with this call.
  Guard ByMethod(std::string r, std::string w, std::string d) const {
    return [=, this](core::http::Handler n) { return requirePermissionByMethod(h_, r, w, d, std::move(n)); };
  }
  // The extras widen reads alone. On "/v1/waf/rules" with {"ingress"}, an ingress token may list
  // the rules, but creating one still takes "waf:write".
  Guard ByMethodWithReadExtras(std::string r, auth::Scopes extras, std::string w, std::string d) const {
    return [=, this](core::http::Handler n) {
      return requirePermissionByMethodWithReadExtras(h_, r, extras, w, d, std::move(n));
    };
  }
  // The action replaces the write permission as the name of the approval a POST needs, for example
  // "add_acl:start"; the scopes asked for stay those of the write permission. The empty list
  // passed on is the read extras.
  Guard ByMethodWithCustomAction(std::string r, std::string w, std::string d, std::string action) const {
    return [=, this](core::http::Handler n) {
      return requirePermissionByMethodWithCustomAction(h_, r, {}, w, d, action, std::move(n));
    };
  }
  // Scope lists by method without a permission name, hence without an approval action: read
  // methods use the first list, the others the second.
  Guard AuthByMethod(auth::Scopes read, auth::Scopes write) const {
    return [=, this](core::http::Handler n) { return requireAuthByMethod(h_, read, write, std::move(n)); };
  }
  // For routes that act on the login itself. An API token has no session and is refused whatever
  // its scopes.
  Guard Session() const {
    return [this](core::http::Handler n) { return requireSession(h_, std::move(n)); };
  }
  // Authentication, then the remote-SSH approval step.
  Guard AuthThenSSHApproval(auth::Scopes scopes) const {
    return [this, scopes](core::http::Handler n) {
      // Authentication is the outer layer, so the approval step runs with the caller's identity
      // already in the request; approval tokens are issued to one user id and could not be matched
      // without it.
      return requireAuth(h_, scopes, requireSupervisorForSSH(h_, std::move(n)));
    };
  }
  // Both guards, outer first.
  Guard Both(Guard outer, Guard inner) const {
    // Needed where two lists must both pass, because a single list is alternatives. For minting a
    // node token, {"enroll", "admin"} and the scopes of "nodes:write" are asked one after the
    // other, so a token with "enroll" alone passes the first and fails the second.
    return [outer = std::move(outer), inner = std::move(inner)](core::http::Handler n) {
      // The inner guard wraps first, which makes the outer one run first on a request.
      return outer(inner(std::move(n)));
    };
  }
  Guard Limited(Guard inner) const {
    // The limiter goes around the finished guard, so it counts a request before the credential is
    // looked at. Calls that authentication refuses use up the client's allowance too.
    return [this, inner = std::move(inner)](core::http::Handler n) { return adminRateLimit(h_, inner(std::move(n))); };
  }

  // A route with no guard of its own: the handler checks its caller, or
  // the caller has no credential yet.
  void Open(std::string_view pattern, core::http::Handler handler) {
    // Neither a guard nor the node-token fence is put around the handler here; only its presence
    // is checked.
    mux_.Handle(pattern, Built(pattern, std::move(handler)));
  }
  // A guarded route.
  void Add(std::string_view pattern, core::http::Handler handler, const Guard& guard, Who who = Who::kOperators) {
    // The check has to see the bare handler, since the wrappers added next are never empty.
    handler = Built(pattern, std::move(handler));
    // The fence sits inside the guard. A caller without a valid credential therefore gets the
    // guard's refusal first, and the fence sees an identity that has been established. Leaving out
    // the last argument of Add means operators only, so a new route is closed to node tokens
    // unless it asks for them.
    if (who == Who::kOperators) handler = refuseNodeTokens(std::move(handler));
    mux_.Handle(pattern, guard(std::move(handler)));
  }
  // A dispatcher: complete when every branch has its handler. Its branches
  // carry their own node-token fences.
  void Dispatcher(std::string_view pattern, core::http::Handler dispatcher, bool complete, const Guard& guard) {
    // The dispatcher is a function of its own and is not empty even when one of its branches is,
    // so the caller has to say whether the branches are filled.
    if (!complete) Fail(pattern, "has a branch without a handler");
    mux_.Handle(pattern, guard(std::move(dispatcher)));
  }

  const Handler& h() const { return h_; }

 private:
  core::http::Handler Built(std::string_view pattern, core::http::Handler handler) {
    // Called on the start-up path, so an unset handler stops the program before it serves and not
    // at the first request for that path.
    if (!handler) Fail(pattern, "has no handler");
    return handler;
  }
  [[noreturn]] static void Fail(std::string_view pattern, const char* why) {
    // The pattern is a string_view and need not end in a null byte, so its length is passed along,
    // as the int that the precision argument requires.
    std::fprintf(stderr, "route table: \"%.*s\" %s\n", static_cast<int>(pattern.size()), pattern.data(), why);
    // Aborting instead of throwing means that no caller can catch the fault and serve a partial
    // table.
    std::abort();
  }

  // Both references are borrowed. Handlers and guards built from h_ stay in the mux, so the API
  // object must live at least as long as the mux does.
  const Handler& h_;
  core::http::Mux& mux_;
};

}  // namespace

// Collects the services once, then writes one row per pattern. Closures hold a shared pointer
// where the service hands one out and a plain pointer or reference into h elsewhere, so h must
// outlive mux.
void RegisterRoutes(const Handler& h, core::http::Mux& mux, const RouteConditions& conditions) {
  Table t(h, mux);
  auth::AuthService* svc = &h.auth_service();
  auth::AuthHandlers* ah = &svc->handlers();
  const users::Handlers& uh = h.userHandlers();
  const system::Handlers& sh = h.systemHandlers();
  // The closures below copy this pointer and so share ownership of the service. The service must
  // already be held by a shared_ptr here, or shared_from_this throws.
  std::shared_ptr<SupervisorService> sup = h.supervisor().shared_from_this();
  auto read_admin = auth::Scopes{"read", "admin"};
  auto heartbeat_admin = auth::Scopes{"heartbeat", "admin"};
  auto ingress_waf_admin = auth::Scopes{"ingress", "waf:write", "admin"};
  // The permission is turned into a scope list for use with Auth. With Perm the routes would also
  // ask the general approval for unsafe methods, while opening an SSH session has an approval step
  // of its own.
  auto remote_ssh = users::permissionScopes("remote-access:ssh");
  const NodeAPI& na = h.nodeAPI();

  // Nodes, remote access, network resources, updates.
  std::shared_ptr<const agent::EnrollHandler> enroll = h.enrollHandler();
  std::shared_ptr<const agent::HeartbeatHandler> heartbeat = h.heartbeatHandler();
  // Open because a machine that enrols has no credential yet, and not cacheable because the answer
  // hands it one.
  t.Open("/v1/enroll", NoStore([enroll](ResponseWriter& w, Request& r) { enroll->Handle(w, r); }));
  // When the flag is off, these six patterns are absent from the mux altogether. Of the family,
  // the pending list alone needs a credential from the caller up front.
  if (conditions.install_handlers) {
    t.Open("/v1/install/start", na.install.start);
    t.Open("/v1/install/ready", na.install.ready);
    t.Open("/v1/install/complete", na.install.complete);
    t.Open("/v1/install/failed", na.install.failed);
    t.Add("/v1/install/pending", na.install.pending, t.Auth({"admin", "read"}));
    t.Open("/v1/install/session/", na.install.session_status);
  }
  // Marked for agents: without the last argument the fence would refuse each node's own heartbeat,
  // even though its scopes pass.
  t.Add("/v1/heartbeat", [heartbeat](ResponseWriter& w, Request& r) { heartbeat->Handle(w, r); },
        t.Auth(heartbeat_admin), Who::kAgents);
  t.Add("/v1/nodes", na.nodes.list, t.Perm("nodes:read"));
  const RolloutHandlers& ro = h.rollouts();
  // No guard around the whole, as reading, changing and removing a node take different permissions
  // and some sub-paths have rules of their own. The branches are given by position, so their order
  // has to follow the fields of NodeBranches.
  t.Dispatcher("/v1/nodes/",
               NodeDispatcher(h, NodeBranches{[&h](ResponseWriter& w, Request& r) { h.handlePeerTelemetry(w, r); },
                                              na.nodes.connectivity, ro.nodes.AutoUpdateConfig, na.nodes.remove,
                                              na.nodes.update_metadata, na.nodes.get}),
               true, t.None());
  // Even a GET takes the write permission on this path, since Perm does not look at the method.
  t.Add("/v1/nodes-config/", na.nodes.config, t.Perm("nodes:write"));
  std::shared_ptr<const remotessh::RemoteSSHAPI> rssh = h.remoteSSHAPI().shared_from_this();
  // Turns a member function into a handler. Each closure keeps its own shared pointer, so the API
  // object stays alive as long as a route refers to it.
  auto rssh_route = [rssh](void (remotessh::RemoteSSHAPI::*m)(ResponseWriter&, Request&) const) {
    return [rssh, m](ResponseWriter& w, Request& r) { ((*rssh).*m)(w, r); };
  };
  t.Add("/v1/remote-access/ssh/policy", rssh_route(&remotessh::RemoteSSHAPI::handleRemoteSSHPolicy),
        t.Auth({"supervisor"}));
  t.Add("/v1/remote-access/ssh/gateway-key", rssh_route(&remotessh::RemoteSSHAPI::handleRemoteSSHGatewayKey),
        t.Auth({"supervisor"}));
  t.Add("/v1/remote-access/ssh/gateway-key/rotate", rssh_route(&remotessh::RemoteSSHAPI::handleRemoteSSHGatewayKey),
        t.Auth({"supervisor"}));
  t.Add("/v1/remote-access/ssh/nodes/", rssh_route(&remotessh::RemoteSSHAPI::handleRemoteSSHNodeAccess),
        t.Auth({"supervisor"}));
  t.Add("/v1/remote-access/ssh/host-keys/", rssh_route(&remotessh::RemoteSSHAPI::handleRemoteSSHHostKeyItem),
        t.Auth({"supervisor"}));
  // Only opening a session goes through the approval step. The item paths below serve a session
  // that exists already and would otherwise need a new approval for each call.
  t.Add("/v1/remote-access/ssh/sessions", rssh_route(&remotessh::RemoteSSHAPI::handleRemoteSSHSessions),
        t.AuthThenSSHApproval(remote_ssh));
  t.Add("/v1/remote-access/ssh/sessions/", rssh_route(&remotessh::RemoteSSHAPI::handleRemoteSSHSessionItem),
        t.Auth(remote_ssh));
  const dns::Handlers& dnsh = h.dnsHandlers();
  // Exact path and subtree are separate patterns: the one without the slash matches only itself,
  // the one with it what lies below. Both must carry the same guard, or one would be a way round
  // the other.
  t.Add("/v1/exit-routes", dnsh.ExitRoutes, t.ByMethod("nodes:read", "nodes:write", "nodes:delete"));
  t.Add("/v1/exit-routes/", dnsh.ExitRoutes, t.ByMethod("nodes:read", "nodes:write", "nodes:delete"));
  const gateways::Handlers& gw = h.gatewayHandlers();
  t.Add("/v1/network-resources", gw.Overview, t.Perm("network-resources:read"));
  t.Add("/v1/network-resources/gateway-pairings", NoStore(gw.Pairings), t.Perm("network-resources:write"));
  // Unlike the collection above, an item is reached without a route guard, and its handler has to
  // check the caller itself.
  t.Open("/v1/network-resources/gateway-pairings/", NoStore(gw.PairingItem));
  t.Add("/v1/network-resources/resources", gw.Resources,
        t.ByMethod("network-resources:read", "network-resources:write", "network-resources:delete"));
  t.Add("/v1/network-resources/resources/", gw.ResourceItem,
        t.ByMethod("network-resources:read", "network-resources:write", "network-resources:delete"));
  t.Open("/v1/network-resources/gateways/report", gw.Report);
  // Policy, status and report paths do not share one permission with the gateway item, so the
  // branches bring their own protection. The field names here tie each handler to its branch.
  t.Dispatcher("/v1/network-resources/gateways/",
               GatewayDispatcher(h, {.policy = gw.Policy,
                                     .exit_access = gw.ExitAccess,
                                     .exit_status = gw.ExitStatus,
                                     .status = gw.Status,
                                     .item = gw.Item}),
               true, t.None());
  // The exact path and the stream are marked for agents. The dispatcher between them decides by
  // node id: a token of n1 may read n1 but not n2.
  t.Add("/v1/peers", na.peers, t.Perm("nodes:read"), Who::kAgents);
  t.Dispatcher("/v1/peers/", PeerDispatcher(na.nodes.get, na.peers), true, t.Perm("nodes:read"));
  t.Add("/v1/peers/stream", na.stream, t.Perm("nodes:read"), Who::kAgents);
  // Not marked for agents, unlike the stream above it: a node token is refused here although its
  // "read" scope passes.
  t.Add("/v1/peers/stream-updates", ro.nodes.UpdateEvents, t.Perm("nodes:read"));
  // Two checks in a row: the guard asks for "heartbeat" or "admin", then the inner wrapper asks
  // "admin" of a caller that is not a node.
  t.Add("/v1/auto-update/result", AdminUnlessNodeToken(h, ro.nodes.UpdateResult),
        t.Auth(heartbeat_admin), Who::kAgents);
  // One handler serves the collection and the item paths, so it is built once and copied into both
  // rows.
  auto groups = Guarded([api = ro.api](ResponseWriter& w, Request& r) { api->handleUpdateGroupsCollection(w, r); });
  auto rollouts = Guarded([api = ro.api](ResponseWriter& w, Request& r) { api->handleRolloutsCollection(w, r); });
  t.Add("/v1/update-groups", groups, t.ByMethod("nodes:read", "nodes:write", "nodes:delete"));
  t.Add("/v1/update-groups/", groups, t.ByMethod("nodes:read", "nodes:write", "nodes:delete"));
  t.Add("/v1/rollouts", rollouts, t.ByMethod("nodes:read", "nodes:write", "nodes:delete"));
  t.Add("/v1/rollouts/", rollouts, t.ByMethod("nodes:read", "nodes:write", "nodes:delete"));

  // Access policy, users, keys, publishing.
  const policy::Handlers& ph = h.policyHandlers();
  t.Add("/v1/acls", ph.ACLs, t.ByMethodWithCustomAction("acls:read", "acls:write", "acls:delete", "add_acl:start"));
  t.Add("/v1/acls/", ph.ACLItem, t.ByMethodWithCustomAction("acls:read", "acls:write", "acls:delete", "add_acl:start"));
  // The mux prefers this exact pattern to the subtree "/v1/acls/" above it, wherever it stands in
  // the table. That lets agents fetch the list while the items stay with operators.
  t.Add("/v1/acls/sync", ph.ACLSync, t.Perm("acls:read"), Who::kAgents);
  // Both the flag and the service are needed. The pointer is used only while registering; the rows
  // take copies of the handlers.
  if (const policy::FirewallHandlers* fh = h.firewallHandlers(); conditions.firewall_handlers && fh != nullptr) {
    t.Add("/v1/firewall-rules", fh->Rules, t.ByMethod("firewall:read", "firewall:write", "firewall:delete"));
    t.Add("/v1/firewall-rules/", fh->RuleItem, t.ByMethod("firewall:read", "firewall:write", "firewall:delete"));
    t.Add("/v1/firewall-rules/sync", fh->RulesSync, t.Perm("firewall:read"), Who::kAgents);
    t.Add("/v1/firewall-bans", fh->Bans, t.ByMethod("firewall:read", "firewall:write", "firewall:delete"));
    t.Add("/v1/firewall-bans/", fh->BanItem, t.ByMethod("firewall:read", "firewall:write", "firewall:delete"));
  } else {
    // Logged once per table. The remaining routes are still registered, so the coordinator serves
    // without these five.
    h.logger().Warn("firewall_routes_disabled", {{"reason", "firewall service initialization failed"}});
  }
  std::shared_ptr<const threat::ObservationAPI> mesh_threat = h.threatAPI();
  t.Add("/v1/firewall/mesh/observe", Guarded([mesh_threat](ResponseWriter& w, Request& r) { mesh_threat->Observe(w, r); }),
        t.Auth(heartbeat_admin), Who::kAgents);
  t.Add("/v1/firewall/mesh/observe:batch",
        Guarded([mesh_threat](ResponseWriter& w, Request& r) { mesh_threat->ObserveBatch(w, r); }), t.Auth(heartbeat_admin),
        Who::kAgents);
  std::shared_ptr<const threat::IncidentsAPI> incidents = h.incidentsAPI();
  // Same adapter as for remote SSH, with Guarded added so that a throw becomes the JSON error.
  auto mesh_route = [incidents](void (threat::IncidentsAPI::*m)(ResponseWriter&, Request&) const) {
    return Guarded([incidents, m](ResponseWriter& w, Request& r) { ((*incidents).*m)(w, r); });
  };
  t.Add("/v1/firewall/mesh/events", mesh_route(&threat::IncidentsAPI::Events), t.Perm("firewall:read"));
  t.Add("/v1/firewall/mesh/summary", mesh_route(&threat::IncidentsAPI::Summary), t.Perm("firewall:read"));
  t.Add("/v1/firewall/mesh/incidents", mesh_route(&threat::IncidentsAPI::Incidents), t.Perm("firewall:read"));
  t.Add("/v1/firewall/mesh/incidents/", mesh_route(&threat::IncidentsAPI::IncidentItem),
        t.ByMethod("firewall:read", "firewall:write", "firewall:delete"));
  t.Add("/v1/firewall/mesh/quarantine", mesh_route(&threat::IncidentsAPI::Quarantine), t.Perm("firewall:read"));
  t.Add("/v1/firewall/mesh/quarantine/", mesh_route(&threat::IncidentsAPI::QuarantineItem),
        t.ByMethod("firewall:read", "firewall:write", "firewall:delete"));
  t.Add("/v1/security/trust-health",
        [th = &h.trustHealth()](ResponseWriter& w, Request& r) { th->HandleTrustHealth(w, r); },
        t.Perm("firewall:read"));
  // From the outside in: rate limit, guard, node-token fence, no-store, handler. Changes ask for
  // "supervisor", which "admin" does not cover, so an admin token can list users but not alter
  // them.
  t.Add("/v1/users", NoStore(uh.Users),
        t.Limited(t.ByMethodWithCustomAction("users:read", "supervisor", "supervisor", "add_user:start")));
  t.Add("/v1/users/", NoStore(uh.UserItem),
        t.Limited(t.ByMethodWithCustomAction("users:read", "supervisor", "supervisor", "add_user:start")));
  t.Add("/v1/roles", uh.Roles, t.Limited(t.ByMethod("roles:read", "supervisor", "supervisor")));
  t.Add("/v1/roles/", uh.RoleItem, t.Limited(t.ByMethod("roles:read", "supervisor", "supervisor")));
  t.Add("/v1/teams", ph.Teams,
        t.Limited(t.ByMethodWithCustomAction("teams:read", "teams:write", "teams:delete", "add_team:start")));
  t.Add("/v1/teams/", ph.TeamItem,
        t.Limited(t.ByMethodWithCustomAction("teams:read", "teams:write", "teams:delete", "add_team:start")));
  t.Add("/v1/setup-keys", NoStore(sh.SetupKeys),
        t.ByMethodWithCustomAction("system:read", "system:write", "system:delete", "add_setup_key:start"));
  t.Add("/v1/setup-keys/", NoStore(sh.SetupKeyItem),
        t.ByMethodWithCustomAction("system:read", "system:write", "system:delete", "add_setup_key:start"));
  t.Add("/v1/api-tokens", NoStore(sh.APITokens), t.ByMethod("system:read", "system:write", "system:delete"));
  t.Add("/v1/api-tokens/", NoStore(sh.APITokenItem), t.ByMethod("system:read", "system:write", "system:delete"));
  const ingress::Handlers& ih = h.ingressHandlers();
  t.Add("/v1/ingress/services", ih.Services, t.ByMethod("ingress:read", "ingress:write", "ingress:delete"));
  t.Add("/v1/ingress/services/", ih.ServiceItem, t.ByMethod("ingress:read", "ingress:write", "ingress:delete"));
  t.Add("/v1/domains", ih.Domains, t.Limited(t.ByMethod("ingress:read", "ingress:write", "ingress:delete")));
  t.Add("/v1/domains/", ih.DomainItem, t.Limited(t.ByMethod("ingress:read", "ingress:write", "ingress:delete")));
  t.Add("/v1/certificates", ih.Certificates, t.ByMethod("ingress:read", "ingress:write", "ingress:delete"));

  // DNS, ingress agents, authentication, relays.
  t.Add("/v1/dns-zones", dnsh.Zones,
        t.Limited(t.ByMethodWithCustomAction("ingress:read", "ingress:write", "ingress:delete", "add_dns_zone:start")));
  // DNS rows have no permissions of their own and use those of ingress; only the approval action
  // for POST tells zones from forwarders.
  t.Add("/v1/dns-zones/", dnsh.ZonesSub,
        t.Limited(t.ByMethodWithCustomAction("ingress:read", "ingress:write", "ingress:delete", "add_dns_zone:start")));
  t.Add("/v1/dns-forwarders", dnsh.Forwarders,
        t.Limited(
            t.ByMethodWithCustomAction("ingress:read", "ingress:write", "ingress:delete", "add_dns_forwarder:start")));
  t.Add("/v1/dns-forwarders/", dnsh.ForwarderItem,
        t.Limited(
            t.ByMethodWithCustomAction("ingress:read", "ingress:write", "ingress:delete", "add_dns_forwarder:start")));
  t.Add("/v1/dns/sync", dnsh.Sync, t.Auth(heartbeat_admin), Who::kAgents);
  t.Add("/v1/ingress/certificates/report", ih.IngressCertificateReport, t.Auth({"ingress", "admin"}));
  // A token with only "read" may look at the state but not change it, as the second list leaves
  // "read" out.
  t.Add("/v1/ingress/protection/state", ih.IngressProtectionState,
        t.AuthByMethod({"read", "ingress", "admin"}, {"ingress", "admin"}));
  t.Add("/v1/ingress/config/summary", ih.IngressConfigSummary, t.Auth({"read", "ingress", "admin"}));
  t.Add("/v1/ingress/config", ih.IngressConfig, t.Auth({"ingress", "admin"}));
  t.Add("/v1/ingress/status", ih.IngressStatus, t.AuthByMethod({"read", "ingress", "admin"}, {"ingress", "admin"}));
  t.Add("/v1/agent/ingress-services", ih.AgentIngressServices, t.Auth({"heartbeat", "ingress", "admin"}),
        Who::kAgents);
  t.Open("/v1/auth/login", NoStore([ah](ResponseWriter& w, Request& r) { ah->HandleLogin(w, r); }));
  auth::DeviceAuthHandlers* dh = &svc->device_handlers();
  t.Open("/v1/auth/device", [dh](ResponseWriter& w, Request& r) { dh->HandleDeviceRequest(w, r); });
  // Polling can return the new credential, so it must not be cached; the first request of the flow
  // is not wrapped.
  t.Open("/v1/auth/device/poll", NoStore([dh](ResponseWriter& w, Request& r) { dh->HandleDevicePoll(w, r); }));
  // Asking and polling are open to a device without credentials, but approving it takes the right
  // to change nodes.
  t.Add("/v1/auth/device/approve", [dh](ResponseWriter& w, Request& r) { dh->HandleDeviceApprove(w, r); },
        t.Perm("nodes:write"));
  const Handler* hp = &h;
  t.Add("/v1/auth/device/auth-key", NoStore([hp](ResponseWriter& w, Request& r) { hp->authAuthKeyMint(w, r); }),
        t.Auth({"admin"}));
  t.Add("/v1/auth/device/pending", [dh](ResponseWriter& w, Request& r) { dh->HandleDevicePending(w, r); },
        t.Auth(read_admin));
  t.Add("/v1/auth/bootstrap-token",
        NoStore([svc](ResponseWriter& w, Request& r) { svc->bootstrap().HandleRequest(w, r); }),
        t.Auth({"admin"}));
  t.Add("/v1/auth/session", NoStore([ah](ResponseWriter& w, Request& r) { ah->HandleSession(w, r); }), t.Session());
  t.Add("/v1/auth/session-versions", [ah](ResponseWriter& w, Request& r) { ah->HandleSessionVersions(w, r); },
        t.Auth(read_admin));
  t.Add("/v1/auth/logout", [ah](ResponseWriter& w, Request& r) { ah->HandleLogout(w, r); }, t.Session());
  // The limiter stands in front of the three PIN routes, which bounds how fast PINs can be tried
  // from one address, failed authentications included.
  t.Add("/v1/auth/supervisor-pin",
        Guarded([sup](ResponseWriter& w, Request& r) { sup->handleChangeSupervisorPIN(w, r); }),
        t.Limited(t.Auth({"supervisor"})));
  t.Add("/v1/auth/supervisor-pin/current",
        Guarded([sup](ResponseWriter& w, Request& r) { sup->handleVerifyOwnSupervisorPIN(w, r); }),
        t.Limited(t.Auth({"supervisor"})));
  // NoStore is outside Guarded, so the 500 answer for a throw is marked as not cacheable too.
  t.Add("/v1/auth/supervisor-pin/verify",
        NoStore(Guarded([sup](ResponseWriter& w, Request& r) { sup->handleVerifySupervisorPIN(w, r); })),
        t.Limited(t.Auth(read_admin)));
  auth::NodeTokenHandlers* nt = &svc->node_token_handlers();
  // A new token for an existing node is that node's identity: minting it
  // takes the right to enrol and the right to administer nodes.
  t.Add("/v1/auth/node-token", NoStore([nt](ResponseWriter& w, Request& r) { nt->HandleNodeToken(w, r); }),
        t.Both(t.Auth({"enroll", "admin"}), t.Auth(users::permissionScopes("nodes:write"))));
  t.Add("/v1/auth/node-token/rotate",
        NoStore([nt](ResponseWriter& w, Request& r) { nt->HandleNodeTokenRotate(w, r); }),
        t.Auth({"heartbeat", "read"}), Who::kAgents);
  const relays::Handlers& rh = h.relayHandlers();
  t.Add("/v1/relays", rh.List, t.Perm("relays:read"), Who::kAgents);
  // Dispatcher adds no fence, and these branches have none, so the whole dispatcher is wrapped by
  // hand. Node tokens can read the list one row up but none of the paths below it.
  t.Dispatcher("/v1/relays/",
               refuseNodeTokens(RelayDispatcher(
                   RelayBranches{rh.Update, rh.Delete, rh.Peers, rh.ListAgents, rh.History, rh.Telemetry, rh.Rebalance})),
               true, t.ByMethod("relays:read", "relays:write", "relays:delete"));
  t.Open("/v1/relay/register", rh.Register);
  // The dispatcher gets a function that looks the handler up on each request, not the handler
  // itself. When there is none it answers 503, so an absent exchange is no wiring fault and the
  // row counts as complete.
  t.Dispatcher("/v1/relay/enroll-exchange",
               RelayEnrollExchangeDispatcher([hp] { return hp->relayHandlers().EnrollExchange; }), true, t.None());
  t.Open("/v1/relay/heartbeat", rh.Heartbeat);
  t.Open("/v1/relay/cert-renew", rh.RenewCert);
  t.Add("/v1/relay-tokens", rh.Tokens, t.ByMethod("relays:read", "relays:write", "relays:delete"));

  // Mesh CA, monitoring, settings, system, snapshots.
  t.Dispatcher("/v1/mesh-ca",
               MeshCADispatcher(h, [mca = h.meshCAHandlersPtr()](ResponseWriter& w, Request& r) {
                 // The closure holds the pointer it was built with. Which permission applies
                 // depends on the method and is settled in the dispatcher around it.
                 mca->HandleMeshCA(w, r);
               }),
               true, t.None());
  const monitoring::Handlers& mh = h.monitoringHandlers();
  t.Add("/v1/monitoring/summary", mh.Summary, t.Auth(read_admin));
  t.Add("/v1/monitoring/series", mh.Series, t.Auth(read_admin));
  t.Add("/v1/monitoring/events", mh.Events, t.Auth(read_admin));
  t.Add("/v1/monitoring/live/server", mh.ServerLive, t.Auth(read_admin));
  t.Add("/v1/monitoring/live/coordinator", mh.CoordinatorLive, t.Auth(read_admin));
  t.Add("/v1/monitoring/live/ingress", mh.IngressLive, t.Auth(read_admin));
  t.Add("/v1/monitoring/live/relay", mh.RelayLive, t.Auth(read_admin));
  // Adapter for methods of the API object itself. It captures a reference, so these routes depend
  // on h staying alive.
  auto method = [&h](void (Handler::*m)(ResponseWriter&, Request&) const) {
    return [&h, m](ResponseWriter& w, Request& r) { (h.*m)(w, r); };
  };
  t.Add("/v1/telemetry/host", method(&Handler::handleHostTelemetry), t.Auth(read_admin));
  t.Add("/v1/telemetry/host/history", method(&Handler::handleHostTelemetryHistory), t.Auth(read_admin));
  t.Add("/v1/telemetry/host/network/history", method(&Handler::handleHostNetworkHistory), t.Auth(read_admin));
  t.Add("/v1/telemetry/export", method(&Handler::handleTelemetryExport), t.Auth(read_admin));
  // The three service paths are second names for the live views above and share their handlers.
  t.Add("/v1/telemetry/services/coordinator", mh.CoordinatorLive, t.Auth(read_admin));
  t.Add("/v1/telemetry/services/ingress", mh.IngressLive, t.Auth(read_admin));
  t.Add("/v1/telemetry/services/relay", mh.RelayLive, t.Auth(read_admin));
  // The one dispatcher whose completeness is worked out here: an unset telemetry settings handler
  // makes the flag false and stops start-up. The cast is needed because a std::function converts
  // to bool only explicitly.
  t.Dispatcher("/v1/settings/telemetry",
               SettingsDispatcher(h, "system:read", "system:write", h.telemetrySettingsHandler()),
               static_cast<bool>(h.telemetrySettingsHandler()), t.None());
  t.Dispatcher("/v1/settings/security/remediation",
               SettingsDispatcher(h, "firewall:read", "firewall:write",
                                  Guarded([mesh_threat](ResponseWriter& w, Request& r) { mesh_threat->RemediationSettings(w, r); })),
               true, t.None());
  t.Add("/v1/system/update-status", Guarded(h.rollouts().update_status), t.Perm("system:read"));
  t.Add("/v1/system/integrity", [&h](ResponseWriter& w, Request& r) { h.handleSystemIntegrity(w, r); },
        t.Perm("system:read"));
  // The closure copies the smart pointer to the CA and passes the bare pointer for the length of a
  // call.
  t.Add("/v1/system/sshca-pubkey",
        [ca = h.sshca().ca](ResponseWriter& w, Request& r) { sshca::HandleSSHCAPubkey(ca.get(), w, r); },
        t.Auth({"heartbeat", "read", "admin"}), Who::kAgents);
  t.Add("/v1/notifications/ack", mh.NotificationsAck, t.Perm("notifications:write"));
  t.Add("/v1/notifications/clear", mh.NotificationsClear, t.Perm("notifications:delete"));
  t.Add("/v1/intelligence/status", mh.IntStatus, t.Auth(read_admin));
  t.Add("/v1/intelligence/events", mh.IntEvents, t.Auth(read_admin));
  t.Add("/v1/intelligence/incidents", mh.IntIncidents, t.Auth(read_admin));
  t.Add("/v1/intelligence/compliance", mh.IntCompliance, t.Auth(read_admin));
  // An export contains the credentials along with the rest of the data, hence "admin" and no
  // caching.
  t.Add("/v1/snapshot/export", NoStore(sh.SnapshotExport), t.Auth({"admin"}));
  t.Add("/v1/snapshot/import", sh.SnapshotImport, t.Auth({"admin"}));
  t.Add("/v1/database/metrics", [&h](ResponseWriter& w, Request& r) { h.handleDatabaseMetrics(w, r); },
        t.Auth(read_admin));
  t.Add("/v1/database/health", [&h](ResponseWriter& w, Request& r) { h.handleDatabaseHealth(w, r); },
        t.Auth(read_admin));

  // WAF.
  std::shared_ptr<const wafmgmt::WAFManagement> wm = h.wafManagement();
  auto waf_route = [wm](void (wafmgmt::WAFManagement::*m)(ResponseWriter&, Request&) const) {
    return Guarded([wm, m](ResponseWriter& w, Request& r) { ((*wm).*m)(w, r); });
  };
  // Fenced by hand like the relay dispatcher. The guard decides by method before the dispatcher
  // does, so a method it does not serve is still refused first for lack of a credential.
  t.Dispatcher("/v1/waf/rules",
               refuseNodeTokens(WAFRulesDispatcher(waf_route(&wafmgmt::WAFManagement::ListRules),
                                                   waf_route(&wafmgmt::WAFManagement::CreateRule))),
               true, t.ByMethodWithReadExtras("waf:read", {"ingress"}, "waf:write", "waf:delete"));
  // The placeholder stands for exactly one non-empty path segment: "/v1/waf/rules/7" matches,
  // "/v1/waf/rules/" and "/v1/waf/rules/7/x" do not.
  t.Dispatcher("/v1/waf/rules/{id}",
               refuseNodeTokens(WAFRuleItemDispatcher(waf_route(&wafmgmt::WAFManagement::UpdateRule),
                                                      waf_route(&wafmgmt::WAFManagement::DeleteRule))),
               true, t.ByMethod("waf:read", "waf:write", "waf:delete"));
  t.Add("/v1/waf/rules/{id}/toggle", waf_route(&wafmgmt::WAFManagement::ToggleRule), t.Perm("waf:write"));
  // The literal path wins over "{id}", so "reload" is never taken for a rule's id.
  t.Add("/v1/waf/rules/reload", waf_route(&wafmgmt::WAFManagement::ReloadRules), t.Perm("waf:write"));
  t.Add("/v1/waf/categories", waf_route(&wafmgmt::WAFManagement::ListCategories), t.Perm("waf:read"));
  std::shared_ptr<const wafmgmt::WAFViews> wv = h.wafViews();
  auto view = [wv](void (wafmgmt::WAFViews::*m)(ResponseWriter&, Request&) const) {
    return Guarded([wv, m](ResponseWriter& w, Request& r) { ((*wv).*m)(w, r); });
  };
  t.Add("/v1/waf/blocks", view(&wafmgmt::WAFViews::ListBlocks), t.Perm("waf:read"));
  // The ingest paths are written by machines: scopes without a permission name, so no approval is
  // asked.
  t.Add("/v1/waf/blocks/ingest", waf_route(&wafmgmt::WAFManagement::IngestBlock), t.Auth(ingress_waf_admin));
  t.Add("/v1/waf/bans", view(&wafmgmt::WAFViews::ListBans), t.Perm("waf:read"));
  t.Add("/v1/waf/bans/unban", view(&wafmgmt::WAFViews::Unban), t.Perm("waf:write"));
  t.Add("/v1/waf/pressure/events/ingest", view(&wafmgmt::WAFViews::IngestPressureEvent), t.Auth(ingress_waf_admin));
  t.Add("/v1/waf/blocks/stats", view(&wafmgmt::WAFViews::BlockStats), t.Perm("waf:read"));
  t.Add("/v1/waf/pressure", view(&wafmgmt::WAFViews::PressureSnapshot), t.Perm("waf:read"));
  t.Add("/v1/waf/audit-events", view(&wafmgmt::WAFViews::ListAuditEvents), t.Perm("waf:read"));
  t.Add("/v1/waf/audit-events/stats", view(&wafmgmt::WAFViews::AuditEventStats), t.Perm("waf:read"));
  t.Add("/v1/waf/audit-events/top-rules", view(&wafmgmt::WAFViews::TopAuditEventRules), t.Perm("waf:read"));
  t.Add("/v1/waf/audit-events/ingest", view(&wafmgmt::WAFViews::IngestAuditEvents), t.Auth(ingress_waf_admin));
  t.Add("/v1/waf/intel/asn-reputation", view(&wafmgmt::WAFViews::ListASNReputation), t.Perm("waf:read"));
  t.Add("/v1/waf/intel/asn-reputation/{asn}", view(&wafmgmt::WAFViews::GetASNReputation), t.Perm("waf:read"));
}

}  // namespace velnor::api
