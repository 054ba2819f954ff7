// The route table against its rows: every pattern, method and kind of
// credential through the real API object, the subtree redirects, the
// rate limit, the node-token fence, the item dispatchers and the
// remote-SSH approval step.
#include "api/routes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>

#include "api/api_test_util.h"
#include "api/dispatchers.h"
#include "api/guards.h"
#include "api/rate_limiter.h"
#include "base/json.h"
#include "base/strings.h"

namespace velnor::api {
namespace {

using testing::Answer;
using testing::APIFixture;
using Scopes = auth::Scopes;

// Used for passwords and supervisor PINs alike, because a user record stores both as hashes.
std::string Hash(std::string_view s) { return *auth::HashPassword(s, 4); }

// ---------------------------------------------------------------- the rows

// What one request needs to get past its route's guard, as the rows say.
struct Need {
  // kOpen expects no check at all. kBare405 expects the dispatcher to refuse the method before it
  // asks for a credential, so that even a caller without a token sees 405.
  enum Kind { kOpen, kAuth, kSession, kBare405 } kind = kOpen;
  // Alternatives, judged by Allows: one matching scope is enough.
  Scopes scopes;
  Scopes also;                       // a second list that must pass too, empty for none
  // Matters only for a gated credential: Expected then answers "approval", and the main test
  // fetches a token for exactly this action.
  std::string action;                // approval action, "" for none
  std::vector<std::string> aliases;  // further actions whose approval tokens count
  bool agents = false;               // node tokens pass the fence
  bool node_to_handler = false;      // node tokens reach the handler, which refuses them itself
  // Zero stands for none. Otherwise it is the status owed to a caller that has passed everything
  // else, so a refused caller still sees 401 or 403.
  int after = 0;                     // the dispatcher's own answer past the guard
};
using Rule = std::function<Need(const std::string& method)>;

// A pattern that ends in a slash or holds a placeholder cannot be requested as it stands, so a
// sample gives a real path under it together with the rule for that path.
struct Sample {
  std::string path;
  Rule rule;
};
// Exactly one of samples and rule is in use. A row whose sub-paths need different protection lists
// several samples, such as "/v1/nodes/" with five.
struct Row {
  // The row's position counted from one; the main test compares the two, so inserting a row means
  // renumbering those after it.
  int no;
  std::string pattern;
  std::vector<Sample> samples;  // empty: the pattern itself, with rule
  Rule rule;
  bool rate_limited = false;
};

// The scope list a permission stands for: "nodes:read" gives {"nodes:read", "admin", "read"},
// "nodes:write" gives {"nodes:write", "admin"}, and a blank one {"admin"}. It is spelled out here
// and not taken from users::permissionScopes, so a change there shows up as a failing row.
Scopes PS(std::string_view permission) {
  std::string p(TrimSpace(permission));
  if (p.empty()) return {"admin"};
  // "admin" is deliberately not added: a supervisor permission must refuse an admin token.
  if (p == "supervisor") return {"supervisor"};
  Scopes out = {p, "admin"};
  if (p == "read" || p.ends_with(":read")) out.push_back("read");
  return out;
}
// Compares the exact spelling, as the by-method guards do, so "get" is not a read. TRACE is not
// one either.
bool ByMethodRead(const std::string& m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }
// The permission guard's view, which differs from ByMethodRead: the case is folded first and TRACE
// counts as safe. "get" and "TRACE" are therefore safe here and writes there.
bool Unsafe(const std::string& m) {
  std::string u = AsciiUpper(m);
  return u != "GET" && u != "HEAD" && u != "TRACE" && u != "OPTIONS";
}

Rule Open() {
  // The defaults of Need already say open: no scopes, no action, no status of its own.
  return [](const std::string&) { return Need{}; };
}
Rule Auth(Scopes s, bool agents = false) {
  // The method is ignored and the action left empty, so a gated user with the right scopes passes
  // without approval.
  return [=](const std::string&) {
    Need n;
    n.kind = Need::kAuth;
    n.scopes = s;
    n.agents = agents;
    return n;
  };
}
// rule, with node tokens let through to the handler.
Rule NodeTokensToHandler(Rule rule) {
  return [=](const std::string& m) {
    // Works on a copy of what the inner rule returns, so the wrapped rule can be shared with other
    // rows unchanged.
    Need n = rule(m);
    n.node_to_handler = true;
    return n;
  };
}
// Both lists must pass, each by the scope rule.
Rule AuthBoth(Scopes first, Scopes second) {
  return [=](const std::string& m) {
    Need n = Auth(first)(m);
    // Kept apart from the first list on purpose. Joined into one they would become alternatives,
    // and a token with only one of the rights would be expected to pass.
    n.also = second;
    return n;
  };
}
Rule Perm(std::string p, bool agents = false) {
  return [=](const std::string& m) {
    Need n;
    n.kind = Need::kAuth;
    n.scopes = PS(p);
    // The scopes are asked for on each method, the approval only on unsafe ones. With GET on
    // "/v1/nodes" the action stays empty, with POST it is "nodes:read", the route's own
    // permission.
    if (Unsafe(m)) n.action = p;
    n.agents = agents;
    return n;
  };
}
Rule ByMethod(std::string r, std::string w, std::string d, Scopes extras = {}) {
  return [=](const std::string& m) {
    Need n;
    n.kind = Need::kAuth;
    // Reads carry no action, so a gated user reads freely. Everything else names one.
    if (ByMethodRead(m)) {
      n.scopes = PS(r);
      // Appended for reads only, which is how "ingress" gets to list the WAF rules without being
      // expected to write them.
      n.scopes.insert(n.scopes.end(), extras.begin(), extras.end());
    } else {
      // DELETE uses its own permission if there is one and falls back to the write permission if
      // it is blank. The chosen name serves as the approval action and, through PS, as the source
      // of the scopes.
      n.action = m == "DELETE" && !d.empty() ? d : w;
      n.scopes = PS(n.action);
    }
    return n;
  };
}
Rule Custom(std::string r, std::string w, std::string d, std::string a) {
  Rule base = ByMethod(r, w, d);
  return [=](const std::string& m) {
    Need n = base(m);
    // Only POST differs from ByMethod. For "/v1/acls" it asks the scopes of "acls:write" and
    // approval for "add_acl:start", and an approval for "acls:write" must count as well. PUT and
    // DELETE keep their own action.
    if (m == "POST") {
      n.scopes = PS(w);
      n.action = a;
      n.aliases = {w};
    }
    return n;
  };
}
Rule AuthByMethod(Scopes read, Scopes write) {
  // Picks the list, builds the matching Auth rule and calls it at once with the same method.
  return [=](const std::string& m) { return Auth(ByMethodRead(m) ? read : write)(m); };
}
Rule Session() {
  return [](const std::string&) {
    Need n;
    n.kind = Need::kSession;
    return n;
  };
}
// By method: the first entry naming the method, else the fallback.
Rule Methods(std::map<std::string, Rule> by, Rule fallback) {
  return [=](const std::string& m) {
    auto it = by.find(m);
    // The chosen rule is called with the method too, so a Perm inside still decides for itself
    // whether approval is due.
    return it != by.end() ? it->second(m) : fallback(m);
  };
}
Rule Bare405() {
  // No scopes or action are filled in, because Expected answers this kind before it looks at the
  // credential.
  return [](const std::string&) {
    Need n;
    n.kind = Need::kBare405;
    return n;
  };
}
// rule, then the dispatcher's own status for the methods it does not serve.
Rule After(Rule rule, std::set<std::string> served, int status) {
  return [=](const std::string& m) {
    Need n = rule(m);
    // An empty set serves nothing, so each method gets the status: After(relays_rwd, {}, 404)
    // means a relay sub-path that does not exist, yet is still hidden behind the relay
    // permissions.
    if (!served.contains(m)) n.after = status;
    return n;
  };
}

const Scopes kReadAdmin = {"read", "admin"};
const Scopes kHeartbeatAdmin = {"heartbeat", "admin"};
const Scopes kIngressWAF = {"ingress", "waf:write", "admin"};

// own says whether the path names the test token's own node, n1. It opens only the fallback, the
// read: changing or deleting is refused to a node token even for its own node.
Rule NodeItem(bool own) {
  return Methods({{"DELETE", Perm("nodes:delete")}, {"PUT", Perm("nodes:write")}, {"PATCH", Perm("nodes:write")}},
                 Perm("nodes:read", own));
}

// Rows 1 to 149 in registration order.
std::vector<Row> Rows() {
  // Rules that several rows share. A collection and its subtree use the same object, which states
  // that both must be protected alike.
  Rule nodes_rwd = ByMethod("nodes:read", "nodes:write", "nodes:delete");
  Rule nr_rwd = ByMethod("network-resources:read", "network-resources:write", "network-resources:delete");
  Rule fw_rwd = ByMethod("firewall:read", "firewall:write", "firewall:delete");
  Rule ingress_rwd = ByMethod("ingress:read", "ingress:write", "ingress:delete");
  Rule system_rwd = ByMethod("system:read", "system:write", "system:delete");
  Rule relays_rwd = ByMethod("relays:read", "relays:write", "relays:delete");
  Rule users = Custom("users:read", "supervisor", "supervisor", "add_user:start");
  Rule roles = ByMethod("roles:read", "supervisor", "supervisor");
  Rule teams = Custom("teams:read", "teams:write", "teams:delete", "add_team:start");
  Rule zones = Custom("ingress:read", "ingress:write", "ingress:delete", "add_dns_zone:start");
  Rule forwarders = Custom("ingress:read", "ingress:write", "ingress:delete", "add_dns_forwarder:start");
  Rule setup_keys = Custom("system:read", "system:write", "system:delete", "add_setup_key:start");
  Rule acls = Custom("acls:read", "acls:write", "acls:delete", "add_acl:start");
  // Anything but GET falls back to the write permission, so POST, PATCH and DELETE are expected to
  // need it as well, whether or not the handler serves them.
  Rule telemetry_settings = Methods({{"GET", Perm("system:read")}}, Perm("system:write"));
  // The fallback is the strictest reading for methods not named: PUT and PATCH need the delete
  // permission like DELETE.
  Rule mesh_ca = Methods({{"GET", Perm("system:read")}, {"POST", Perm("supervisor")}}, Perm("system:delete"));
  Rule remediation = Methods({{"GET", Perm("firewall:read")}}, Perm("firewall:write"));
  return {
      {1, "/v1/enroll", {}, Open()},
      {2, "/v1/install/start", {}, Open()},
      {3, "/v1/install/ready", {}, Open()},
      {4, "/v1/install/complete", {}, Open()},
      {5, "/v1/install/failed", {}, Open()},
      {6, "/v1/install/pending", {}, Auth({"admin", "read"})},
      {7, "/v1/install/session/", {{"/v1/install/session/s1", Open()}}, {}},
      {8, "/v1/heartbeat", {}, Auth(kHeartbeatAdmin, true)},
      {9, "/v1/nodes", {}, Perm("nodes:read")},
      {10,
       "/v1/nodes/",
       {{"/v1/nodes/n1", NodeItem(true)},
        {"/v1/nodes/n2", NodeItem(false)},
        {"/v1/nodes/n1/telemetry", Perm("nodes:read")},
        {"/v1/nodes/n2/connectivity", Perm("nodes:read")},
        {"/v1/nodes/n1/auto-update", Methods({{"PUT", NodeTokensToHandler(Perm("nodes:write"))}}, Bare405())}},
       {}},
      {11, "/v1/nodes-config/", {{"/v1/nodes-config/n1", Perm("nodes:write")}}, {}},
      {12, "/v1/remote-access/ssh/policy", {}, Auth({"supervisor"})},
      {13, "/v1/remote-access/ssh/gateway-key", {}, Auth({"supervisor"})},
      {14, "/v1/remote-access/ssh/gateway-key/rotate", {}, Auth({"supervisor"})},
      {15, "/v1/remote-access/ssh/nodes/", {{"/v1/remote-access/ssh/nodes/n1", Auth({"supervisor"})}}, {}},
      {16, "/v1/remote-access/ssh/host-keys/", {{"/v1/remote-access/ssh/host-keys/k1", Auth({"supervisor"})}}, {}},
      {17, "/v1/remote-access/ssh/sessions", {}, Auth(PS("remote-access:ssh"))},
      {18, "/v1/remote-access/ssh/sessions/", {{"/v1/remote-access/ssh/sessions/s1/output", Auth(PS("remote-access:ssh"))}}, {}},
      {19, "/v1/exit-routes", {}, nodes_rwd},
      {20, "/v1/exit-routes/", {{"/v1/exit-routes/e1", nodes_rwd}}, {}},
      {21, "/v1/network-resources", {}, Perm("network-resources:read")},
      {22, "/v1/network-resources/gateway-pairings", {}, Perm("network-resources:write")},
      {23, "/v1/network-resources/gateway-pairings/", {{"/v1/network-resources/gateway-pairings/p1", Open()}}, {}},
      {24, "/v1/network-resources/resources", {}, nr_rwd},
      {25, "/v1/network-resources/resources/", {{"/v1/network-resources/resources/r1", nr_rwd}}, {}},
      {26, "/v1/network-resources/gateways/report", {}, Open()},
      {27,
       "/v1/network-resources/gateways/",
       {{"/v1/network-resources/gateways/g1/policy", Open()},
        {"/v1/network-resources/gateways/g1/exit-access",
         Methods({{"GET", Perm("network-resources:read")},
                  {"PUT", Perm("network-resources:write")},
                  {"PATCH", Perm("network-resources:write")}},
                 Bare405())},
        {"/v1/network-resources/gateways/g1/exit-status", Open()},
        {"/v1/network-resources/gateways/g1/status", Open()},
        {"/v1/network-resources/gateways/g1", nr_rwd}},
       {}},
      {28, "/v1/peers", {}, Perm("nodes:read", true)},
      {29,
       "/v1/peers/",
       {{"/v1/peers/n1", Perm("nodes:read", true)},
        {"/v1/peers/n2", Perm("nodes:read")},
        {"/v1/peers/a/b", Perm("nodes:read", true)}},
       {}},
      {30, "/v1/peers/stream", {}, Perm("nodes:read", true)},
      {31, "/v1/peers/stream-updates", {}, Perm("nodes:read")},
      {32, "/v1/auto-update/result", {}, Auth(kHeartbeatAdmin, true)},
      {33, "/v1/update-groups", {}, nodes_rwd},
      {34, "/v1/update-groups/", {{"/v1/update-groups/u1", nodes_rwd}}, {}},
      {35, "/v1/rollouts", {}, nodes_rwd},
      {36, "/v1/rollouts/", {{"/v1/rollouts/r1", nodes_rwd}}, {}},
      {37, "/v1/acls", {}, acls},
      {38, "/v1/acls/", {{"/v1/acls/a1", acls}}, {}},
      {39, "/v1/acls/sync", {}, Perm("acls:read", true)},
      {40, "/v1/firewall-rules", {}, fw_rwd},
      {41, "/v1/firewall-rules/", {{"/v1/firewall-rules/f1", fw_rwd}}, {}},
      {42, "/v1/firewall-rules/sync", {}, Perm("firewall:read", true)},
      {43, "/v1/firewall-bans", {}, fw_rwd},
      {44, "/v1/firewall-bans/", {{"/v1/firewall-bans/b1", fw_rwd}}, {}},
      {45, "/v1/firewall/mesh/observe", {}, Auth(kHeartbeatAdmin, true)},
      {46, "/v1/firewall/mesh/observe:batch", {}, Auth(kHeartbeatAdmin, true)},
      {47, "/v1/firewall/mesh/events", {}, Perm("firewall:read")},
      {48, "/v1/firewall/mesh/summary", {}, Perm("firewall:read")},
      {49, "/v1/firewall/mesh/incidents", {}, Perm("firewall:read")},
      {50, "/v1/firewall/mesh/incidents/", {{"/v1/firewall/mesh/incidents/i1", fw_rwd}}, {}},
      {51, "/v1/firewall/mesh/quarantine", {}, Perm("firewall:read")},
      {52, "/v1/firewall/mesh/quarantine/", {{"/v1/firewall/mesh/quarantine/q1", fw_rwd}}, {}},
      {53, "/v1/security/trust-health", {}, Perm("firewall:read")},
      {54, "/v1/users", {}, users, true},
      {55, "/v1/users/", {{"/v1/users/u-none", users}}, {}, true},
      {56, "/v1/roles", {}, roles, true},
      {57, "/v1/roles/", {{"/v1/roles/r-none", roles}}, {}, true},
      {58, "/v1/teams", {}, teams, true},
      {59, "/v1/teams/", {{"/v1/teams/t1", teams}}, {}, true},
      {60, "/v1/setup-keys", {}, setup_keys},
      {61, "/v1/setup-keys/", {{"/v1/setup-keys/k1", setup_keys}}, {}},
      {62, "/v1/api-tokens", {}, system_rwd},
      {63, "/v1/api-tokens/", {{"/v1/api-tokens/t1", system_rwd}}, {}},
      {64, "/v1/ingress/services", {}, ingress_rwd},
      {65, "/v1/ingress/services/", {{"/v1/ingress/services/s1", ingress_rwd}}, {}},
      {66, "/v1/domains", {}, ingress_rwd, true},
      {67, "/v1/domains/", {{"/v1/domains/d1", ingress_rwd}}, {}, true},
      {68, "/v1/certificates", {}, ingress_rwd},
      {69, "/v1/dns-zones", {}, zones, true},
      {70, "/v1/dns-zones/", {{"/v1/dns-zones/z1/records", zones}}, {}, true},
      {71, "/v1/dns-forwarders", {}, forwarders, true},
      {72, "/v1/dns-forwarders/", {{"/v1/dns-forwarders/f1", forwarders}}, {}, true},
      {73, "/v1/dns/sync", {}, Auth(kHeartbeatAdmin, true)},
      {74, "/v1/ingress/certificates/report", {}, Auth({"ingress", "admin"})},
      {75, "/v1/ingress/protection/state", {}, AuthByMethod({"read", "ingress", "admin"}, {"ingress", "admin"})},
      {76, "/v1/ingress/config/summary", {}, Auth({"read", "ingress", "admin"})},
      {77, "/v1/ingress/config", {}, Auth({"ingress", "admin"})},
      {78, "/v1/ingress/status", {}, AuthByMethod({"read", "ingress", "admin"}, {"ingress", "admin"})},
      {79, "/v1/agent/ingress-services", {}, Auth({"heartbeat", "ingress", "admin"}, true)},
      {80, "/v1/auth/login", {}, Open()},
      {81, "/v1/auth/device", {}, Open()},
      {82, "/v1/auth/device/poll", {}, Open()},
      {83, "/v1/auth/device/approve", {}, Perm("nodes:write")},
      {84, "/v1/auth/device/auth-key", {}, Auth({"admin"})},
      {85, "/v1/auth/device/pending", {}, Auth(kReadAdmin)},
      {86, "/v1/auth/bootstrap-token", {}, Auth({"admin"})},
      {87, "/v1/auth/session", {}, Session()},
      {88, "/v1/auth/session-versions", {}, Auth(kReadAdmin)},
      {89, "/v1/auth/logout", {}, Session()},
      {90, "/v1/auth/supervisor-pin", {}, Auth({"supervisor"}), true},
      {91, "/v1/auth/supervisor-pin/current", {}, Auth({"supervisor"}), true},
      {92, "/v1/auth/supervisor-pin/verify", {}, Auth(kReadAdmin), true},
      {93, "/v1/auth/node-token", {}, AuthBoth({"enroll", "admin"}, PS("nodes:write"))},
      {94, "/v1/auth/node-token/rotate", {}, Auth({"heartbeat", "read"}, true)},
      {95, "/v1/relays", {}, Perm("relays:read", true)},
      {96,
       "/v1/relays/",
       {{"/v1/relays/r1", relays_rwd},
        {"/v1/relays/r1/peers", relays_rwd},
        {"/v1/relays/r1/telemetry", relays_rwd},
        {"/v1/relays/r1/bogus", After(relays_rwd, {}, 404)},
        {"/v1/relays/r1/peers/x", After(relays_rwd, {}, 404)}},
       {}},
      {97, "/v1/relay/register", {}, Open()},
      {98, "/v1/relay/enroll-exchange", {}, Open()},
      {99, "/v1/relay/heartbeat", {}, Open()},
      {100, "/v1/relay/cert-renew", {}, Open()},
      {101, "/v1/relay-tokens", {}, relays_rwd},
      {102, "/v1/mesh-ca", {}, mesh_ca},
      {103, "/v1/monitoring/summary", {}, Auth(kReadAdmin)},
      {104, "/v1/monitoring/series", {}, Auth(kReadAdmin)},
      {105, "/v1/monitoring/events", {}, Auth(kReadAdmin)},
      {106, "/v1/monitoring/live/server", {}, Auth(kReadAdmin)},
      {107, "/v1/monitoring/live/coordinator", {}, Auth(kReadAdmin)},
      {108, "/v1/monitoring/live/ingress", {}, Auth(kReadAdmin)},
      {109, "/v1/monitoring/live/relay", {}, Auth(kReadAdmin)},
      {110, "/v1/telemetry/host", {}, Auth(kReadAdmin)},
      {111, "/v1/telemetry/host/history", {}, Auth(kReadAdmin)},
      {112, "/v1/telemetry/host/network/history", {}, Auth(kReadAdmin)},
      {113, "/v1/telemetry/export", {}, Auth(kReadAdmin)},
      {114, "/v1/telemetry/services/coordinator", {}, Auth(kReadAdmin)},
      {115, "/v1/telemetry/services/ingress", {}, Auth(kReadAdmin)},
      {116, "/v1/telemetry/services/relay", {}, Auth(kReadAdmin)},
      {117, "/v1/settings/telemetry", {}, telemetry_settings},
      {118, "/v1/settings/security/remediation", {}, remediation},
      {119, "/v1/system/update-status", {}, Perm("system:read")},
      {120, "/v1/system/integrity", {}, Perm("system:read")},
      {121, "/v1/system/sshca-pubkey", {}, Auth({"heartbeat", "read", "admin"}, true)},
      {122, "/v1/notifications/ack", {}, Perm("notifications:write")},
      {123, "/v1/notifications/clear", {}, Perm("notifications:delete")},
      {124, "/v1/intelligence/status", {}, Auth(kReadAdmin)},
      {125, "/v1/intelligence/events", {}, Auth(kReadAdmin)},
      {126, "/v1/intelligence/incidents", {}, Auth(kReadAdmin)},
      {127, "/v1/intelligence/compliance", {}, Auth(kReadAdmin)},
      {128, "/v1/snapshot/export", {}, Auth({"admin"})},
      {129, "/v1/snapshot/import", {}, Auth({"admin"})},
      {130, "/v1/database/metrics", {}, Auth(kReadAdmin)},
      {131, "/v1/database/health", {}, Auth(kReadAdmin)},
      {132, "/v1/waf/rules", {}, After(ByMethod("waf:read", "waf:write", "waf:delete", {"ingress"}), {"GET", "POST"}, 405)},
      {133,
       "/v1/waf/rules/{id}",
       {{"/v1/waf/rules/7", After(ByMethod("waf:read", "waf:write", "waf:delete"), {"PUT", "DELETE"}, 405)}},
       {}},
      {134, "/v1/waf/rules/{id}/toggle", {{"/v1/waf/rules/7/toggle", Perm("waf:write")}}, {}},
      {135, "/v1/waf/rules/reload", {}, Perm("waf:write")},
      {136, "/v1/waf/categories", {}, Perm("waf:read")},
      {137, "/v1/waf/blocks", {}, Perm("waf:read")},
      {138, "/v1/waf/blocks/ingest", {}, Auth(kIngressWAF)},
      {139, "/v1/waf/bans", {}, Perm("waf:read")},
      {140, "/v1/waf/bans/unban", {}, Perm("waf:write")},
      {141, "/v1/waf/pressure/events/ingest", {}, Auth(kIngressWAF)},
      {142, "/v1/waf/blocks/stats", {}, Perm("waf:read")},
      {143, "/v1/waf/pressure", {}, Perm("waf:read")},
      {144, "/v1/waf/audit-events", {}, Perm("waf:read")},
      {145, "/v1/waf/audit-events/stats", {}, Perm("waf:read")},
      {146, "/v1/waf/audit-events/top-rules", {}, Perm("waf:read")},
      {147, "/v1/waf/audit-events/ingest", {}, Auth(kIngressWAF)},
      {148, "/v1/waf/intel/asn-reputation", {}, Perm("waf:read")},
      {149, "/v1/waf/intel/asn-reputation/{asn}", {{"/v1/waf/intel/asn-reputation/64500", Perm("waf:read")}}, {}},
  };
}

// ---------------------------------------------------------- credentials

class FakeTokens : public APITokenStore {
 public:
  // Adding a secret a second time replaces its token. Tests may add tokens after SetUp, because
  // the API object shares this very store.
  void Add(std::string secret, std::string id, std::string name, Scopes scopes) {
    types::APIToken t;
    t.id = std::move(id);
    t.name = std::move(name);
    for (auto& s : scopes) t.scopes.push_back(s);
    tokens_[std::move(secret)] = std::move(t);
  }
  // Stands in for the real token store but applies the real scope rule. An unknown secret and too
  // few scopes give the same empty result, which is why the table expects 401, not 403, from a
  // token that lacks a scope.
  std::optional<types::APIToken> ValidateAPIToken(std::string_view token, const Scopes& required) override {
    auto it = tokens_.find(std::string(token));
    if (it == tokens_.end()) return std::nullopt;
    Scopes held(it->second.scopes.begin(), it->second.scopes.end());
    if (!auth::TokenScopesAllow(held, required)) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, types::APIToken> tokens_;
};

// A credential as the test uses it: token is what goes into the request, the other fields are the
// test's own knowledge of it and are read only by Expected and the main test.
struct Cred {
  std::string name;
  std::string token;  // "" for none
  // Has to agree with what the token really grants, otherwise the expectation is wrong and not the
  // route.
  Scopes held;
  bool session = false;
  bool node = false;
  bool gated = false;  // a user whose every action needs approval
};

// The scope rule of authentication, as the rows rely on it.
bool Allows(const Scopes& held, const Scopes& required) {
  // Four questions whose order matters. A supervisor passes everything; a list with "supervisor"
  // then refuses the rest, admins included; "admin" passes any other list; then one common scope
  // decides. So admin passes {"heartbeat", "read"} but not {"supervisor"}, and ingress passes
  // {"read", "ingress", "admin"}.
  auto has = [](const Scopes& s, std::string_view v) { return std::find(s.begin(), s.end(), v) != s.end(); };
  if (has(held, "supervisor")) return true;
  if (has(required, "supervisor")) return false;
  if (has(held, "admin")) return true;
  for (const auto& r : required) {
    if (has(held, r)) return true;
  }
  return false;
}

// "pass" or the refusal the guard owes.
std::string Expected(const Need& n, const Cred& c) {
  // The questions come in the order in which the layers of a route answer, and the first that
  // applies gives the result. Swapping two would expect a different refusal where both apply.
  switch (n.kind) {
    case Need::kOpen:
      return "pass";
    case Need::kBare405:
      return "405";
    case Need::kSession:
      // API tokens get 401 here whatever their scopes, as they carry no login session.
      return c.session ? "pass" : "401";
    case Need::kAuth:
      break;
  }
  if (c.token.empty()) return "401";
  // Asked before the scopes. A node token lacks "nodes:write", yet on a PUT of the auto-update
  // settings it must reach the handler, whose own refusal Classify does not take for the guard's.
  if (c.node && n.node_to_handler) return "pass";
  // Too few scopes read as 401 for a token but as 403 for a logged-in user. The read token on
  // "/v1/snapshot/export" gets 401, the gated session on a supervisor route gets 403.
  if (!Allows(c.held, n.scopes) || (!n.also.empty() && !Allows(c.held, n.also))) return c.session ? "403" : "401";
  // Reached only when the scopes were enough. On GET "/v1/nodes" the node token's "read" passes,
  // and then the fence refuses it with 403.
  if (c.node && !n.agents) return "403";
  // Approval comes after the scopes and the fence, so only a caller who may perform the action at
  // all is asked for it.
  if (c.gated && !n.action.empty()) return "approval";
  return n.after != 0 ? std::to_string(n.after) : "pass";
}

// Recognises the refusals of the guards by status and body together, since a handler may answer
// 401 or 403 for reasons of its own. Whatever is left, a 400 or 500 from the handler included,
// counts as "pass": the question is only whether the guard let the request through.
std::string Classify(const Answer& a) {
  if (a.status == 401 && a.body.find("\"error\":\"unauthorized\"") != std::string::npos) return "401";
  // Compared as a whole, closing newline included, because this exact body is what sets the
  // guard's refusal apart from a handler's.
  if (a.status == 403 && a.body == "{\"error\":\"forbidden\",\"message\":\"forbidden\"}\n") return "403";
  if (a.status == 403 && a.body.find("SUPERVISOR_APPROVAL_REQUIRED") != std::string::npos) return "approval";
  if (a.status == 429) return "429";
  return "pass";
}

// Builds one real API object per test, with one credential of each kind and a supervisor who can
// approve. Call sends requests from ever new client addresses; the rate-limit tests set the
// address themselves.
class RouteTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name "node:n1" is what makes this the token of node n1; the scopes are those an agent
    // holds.
    tokens_->Add("nt_node1", "tok-n1", "node:n1", {"heartbeat", "read"});
    HandlerServices extra;
    extra.api_tokens = tokens_;
    f_ = std::make_unique<APIFixture>(false, extra);
    // The first argument is the admin token, the second a list of scope and token pairs; creds_
    // below repeats the same four secrets.
    f_->Build("static-admin", "read:static-read,supervisor:static-sup,ingress:static-ingress");
    auto store = h().supervisor().store();
    std::string sup_role = h().supervisor().findRoleByName("Supervisor")->id;
    // Approvals need an approver: this user holds the Supervisor role and a PIN, and its id goes
    // into each token that Approval issues.
    sup_id_ = AddUser("sup@example.com", {}, {sup_role}, {}, "246810");
    // The "*" puts each of the user's actions under approval, which is what the gated credential
    // stands for.
    gated_id_ = AddUser("gated@example.com", {"admin"}, {}, {"*"});
    // Each logout ends its session; the other rows keep theirs.
    AddUser("leaving@example.com", {"admin"}, {}, {"*"});
    // The gated session has to stay last, since MethodClassesOfTheGuards takes it with
    // creds_.back(). The first entry has an empty token and stands for a caller without a
    // credential.
    creds_ = {
        {"none", "", {}},
        {"read token", "static-read", {"read"}},
        {"admin token", "static-admin", {"admin"}},
        {"supervisor token", "static-sup", {"supervisor"}},
        {"ingress token", "static-ingress", {"ingress"}},
        {"node token", "nt_node1", {"heartbeat", "read"}, false, true},
        {"gated session", Login("gated@example.com"), {"admin", "read", "write"}, true, false, true},
    };
  }

  Handler& h() { return *f_->handler; }
  // The lists are permissions, roles and actions under approval, in this order and all of one
  // type. Without a PIN the user cannot approve anything.
  std::string AddUser(std::string email, users::Strings perms, users::Strings roles, users::Strings approvals, std::string pin = "") {
    types::User u;
    u.email = std::move(email);
    u.name = "N";
    u.password = Hash("password1");
    u.permissions = perms;
    u.role_ids = roles;
    u.approval_required = approvals;
    if (!pin.empty()) {
      u.supervisor_pin_hash = Hash(pin);
      // Uses the fixture's clock, so the PIN's age is measured on the same time line as the rest
      // of the test.
      u.supervisor_pin_at = f_->clock.Now();
    }
    auto got = h().supervisor().store()->CreateUser(u);
    EXPECT_TRUE(got) << (got ? "" : got.error().message());
    // A failed creation is reported by the check above and gives an empty id, so the test goes on
    // to a readable failure and does not read an absent value.
    return got ? got->id : "";
  }
  std::string Login(const std::string& email) {
    // Each login comes from a new address, so that a long run of them is not held against one
    // client.
    Answer a = f_->Login(email, "password1", NextPeer());
    auto v = json::Parse(a.body);
    EXPECT_EQ(a.status, 200) << a.body;
    // Guards the access below: an error answer has no token, and at() would throw on it.
    if (!v || !v->is_object() || !v->as_object().contains("token")) return "";
    return std::string(v->as_object().at("token").as_string());
  }
  // A fresh loopback client for every request keeps the shared rate limit
  // out of the way.
  std::string NextPeer() {
    ++peer_;
    return fmt::format("127.{}.{}.{}:40000", (peer_ >> 16) & 255, (peer_ >> 8) & 255, peer_ & 255);
  }
  Answer Call(const std::string& method, const std::string& path, const std::string& token,
              const std::string& approval = "") {
    auto r = APIFixture::Req(method, path);
    r.remote_addr = NextPeer();
    // An empty token sends no header at all, which is the case of a caller without a credential
    // and not that of a malformed one.
    if (!token.empty()) r.header.Set("Authorization", "Bearer " + token);
    if (!approval.empty()) r.header.Set("X-Supervisor-Approval", approval);
    return f_->Do(std::move(r));
  }
  std::string Approval(const std::string& action, const std::string& method, const std::string& path) {
    // A token is bound to the user, the action and one method and path, here written as "POST
    // /v1/acls". Each request therefore needs its own. If issuing fails the result is empty, and
    // Call then sends no approval header.
    auto t = h().supervisor().issueSupervisorApprovalToken(gated_id_, action, method + " " + path, sup_id_);
    return t ? t->token : "";
  }

  // Shared with the API object, which receives it in SetUp; a token added later in a test takes
  // effect at once.
  std::shared_ptr<FakeTokens> tokens_ = std::make_shared<FakeTokens>();
  std::unique_ptr<APIFixture> f_;
  std::string sup_id_, gated_id_;
  std::vector<Cred> creds_;
  uint32_t peer_ = 0;
};

// Every row, method and credential gets the class of answer its row owes:
// 401, 403, approval, the dispatcher's own 405/404, or past the guard.
// Approvals are checked to be for
// the row's action: a token for it (or an alias) lets the request pass.
TEST_F(RouteTableTest, EveryRowMethodAndCredential) {
  std::vector<Row> rows = Rows();
  // Stops the test here if a row was added or lost, before the numbering checks blame each row
  // after it.
  ASSERT_EQ(rows.size(), 149u);
  std::set<std::string> patterns;
  // Numbers must run without a gap, and the set shows afterwards that no pattern was listed twice.
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].no, static_cast<int>(i + 1));
    patterns.insert(rows[i].pattern);
  }
  EXPECT_EQ(patterns.size(), 149u);
  const std::vector<std::string> methods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  int checked = 0;
  for (const Row& row : rows) {
    std::vector<Sample> samples = row.samples;
    // A row without samples has a pattern that is itself a path, so it becomes its own single
    // sample.
    if (samples.empty()) samples.push_back({row.pattern, row.rule});
    for (const Sample& s : samples) {
      // Makes sure the path belongs to this row's pattern. Otherwise a neighbouring pattern with
      // the same guard could answer and the row would seem to hold.
      EXPECT_EQ(h().Mux()->Lookup("GET", s.path).second, row.pattern) << s.path;
      for (const std::string& m : methods) {
        Need need = s.rule(m);
        for (const Cred& c : creds_) {
          std::string token = c.token;
          // Logging out ends the session, and the gated one is still needed by later rows. A
          // separate user signs in anew for each of these calls.
          if (row.pattern == "/v1/auth/logout" && c.session) token = Login("leaving@example.com");
          SCOPED_TRACE(fmt::format("row {} {} {} as {}", row.no, m, s.path, c.name));
          std::string want = Expected(need, c);
          Answer a = Call(m, s.path, token);
          ++checked;
          // Compared by status alone, because Classify counts the dispatcher's own answers as
          // "pass".
          if (want == "405" || want == "404") {
            EXPECT_EQ(a.status, std::stoi(want)) << a.body;
            continue;
          }
          std::string got = Classify(a);
          EXPECT_EQ(got, want) << a.status << " " << a.body;
          // Goes on only if approval was really asked for; without that, the checks below would
          // add failures that say nothing new.
          if (want == "approval" && got == "approval") {
            std::vector<std::string> actions = {need.action};
            // Each accepted action is tried by itself with a token of its own. A POST to
            // "/v1/acls" is sent once with "add_acl:start" and once with "acls:write".
            actions.insert(actions.end(), need.aliases.begin(), need.aliases.end());
            for (const auto& action : actions) {
              Answer ok = Call(m, s.path, token, Approval(action, m, s.path));
              EXPECT_EQ(Classify(ok), "pass") << "approval for " << action << ": " << ok.status << " " << ok.body;
              if (need.after != 0) {
                // With the approval in hand the request gets as far as the dispatcher, which still
                // refuses the method or sub-path itself.
                EXPECT_EQ(ok.status, need.after);
              }
            }
            // A token for some other action is no approval.
            Answer wrong = Call(m, s.path, token, Approval("other:action", m, s.path));
            // The user, method and path of this token are right and only the action differs, so it
            // is the action that is being checked.
            EXPECT_EQ(Classify(wrong), "approval");
          }
        }
      }
    }
  }
  // Guards against loops that quietly run empty. The 149 rows hold 163 samples; times 5 methods
  // and 7 credentials that makes 5705 requests.
  EXPECT_GT(checked, 5000);
}

TEST_F(RouteTableTest, SubtreeRootsRedirectAndUnknownPathsAre404) {
  // These roots have no pattern without the slash, so the mux answers for them. The calls carry no
  // token: the redirect comes before the guard, and it has to keep the query.
  for (std::string root : {"/v1/install/session", "/v1/nodes-config", "/v1/remote-access/ssh/nodes",
                           "/v1/remote-access/ssh/host-keys", "/v1/network-resources/gateways"}) {
    Answer a = Call("GET", root + "?x=1", "");
    EXPECT_EQ(a.status, 301) << root;
    EXPECT_EQ(a.header.Get("Location"), root + "/?x=1");
  }
  // The admin token rules out a refusal, so a 404 here can only mean that no pattern matches. A
  // placeholder takes neither an empty segment nor two of them.
  for (std::string path : {"/v1/waf/rules/", "/v1/waf/intel/asn-reputation/", "/v1/waf/rules/7/x", "/v1/nope"}) {
    EXPECT_EQ(Call("GET", path, "static-admin").status, 404) << path;
  }
  // Paths of their own beat the subtree and the wildcard next to them.
  EXPECT_EQ(h().Mux()->Lookup("POST", "/v1/waf/rules/reload").second, "/v1/waf/rules/reload");
  // Both patterns match this path. If the subtree won, agents would meet the operators' guard of
  // the items.
  EXPECT_EQ(h().Mux()->Lookup("GET", "/v1/acls/sync").second, "/v1/acls/sync");
  EXPECT_EQ(h().Mux()->Lookup("GET", "/v1/peers/stream-updates").second, "/v1/peers/stream-updates");
  EXPECT_EQ(h().Mux()->Lookup("GET", "/v1/network-resources/gateways/report").second,
            "/v1/network-resources/gateways/report");
}

// Without the firewall service its five routes are missing, one warning
// says so, and the mesh-firewall routes stay.
TEST(RouteConditionsTest, MissingFirewallHandlers) {
  APIFixture f;
  Handler& h = f.Build();
  // A second table goes into a mux of its own, while the API object keeps the full one it was
  // built with.
  core::http::Mux mux;
  RouteConditions c;
  c.firewall_handlers = false;
  RegisterRoutes(h, mux, c);
  for (std::string path : {"/v1/firewall-rules", "/v1/firewall-rules/sync", "/v1/firewall-bans/b1"}) {
    // Lookup reports an empty pattern when nothing matches, so this asks for the route's absence
    // without sending a request.
    EXPECT_EQ(mux.Lookup("GET", path).second, "") << path;
  }
  EXPECT_EQ(mux.Lookup("GET", "/v1/firewall/mesh/summary").second, "/v1/firewall/mesh/summary");
  int warnings = 0;
  for (const auto& line : f.sink.Lines()) {
    if (line.find("\"firewall_routes_disabled\"") != std::string::npos) {
      ++warnings;
      EXPECT_NE(line.find("\"reason\":\"firewall service initialization failed\""), std::string::npos) << line;
    }
  }
  // The log also holds whatever building the fixture wrote, so exactly one means that the full
  // table gave no warning and the reduced one gave a single one.
  EXPECT_EQ(warnings, 1);
}

// ------------------------------------------------------------ rate limit

// One allowance per client across every rate-limited route: 20 at once,
// then one per 100 ms; refusals are plain text and logged.
TEST_F(RouteTableTest, RateLimitBurstRefillAndSharedAllowance) {
  // Unlike Call, this keeps the client address it is given. The supervisor token passes the guards
  // of the routes used here, so what varies is the limit alone.
  auto from = [&](std::string method, std::string path, std::string peer) {
    auto r = APIFixture::Req(std::move(method), std::move(path));
    r.remote_addr = std::move(peer);
    r.header.Set("Authorization", "Bearer static-sup");
    return f_->Do(std::move(r));
  };
  // The fixture's clock stands still during the loop, so nothing is refilled and these 20 calls
  // use up the whole burst.
  for (int i = 0; i < 20; ++i) EXPECT_NE(from("GET", "/v1/users", "203.0.113.5:1000").status, 429) << i;
  Answer refused = from("GET", "/v1/users", "203.0.113.5:1000");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "Rate limit exceeded\n");
  EXPECT_EQ(refused.header.Get("Content-Type"), "text/plain; charset=utf-8");
  // Another route with the same client: the allowance belongs to the address, not to the path.
  EXPECT_EQ(from("GET", "/v1/dns-zones", "203.0.113.5:1000").status, 429);
  EXPECT_EQ(from("POST", "/v1/auth/supervisor-pin/verify", "203.0.113.5:1000").status, 429);
  EXPECT_NE(from("GET", "/v1/users", "203.0.113.6:1000").status, 429);
  // Routes without the limit are not counted against it.
  EXPECT_NE(from("GET", "/v1/auth/session-versions", "203.0.113.5:1000").status, 429);
  // A tenth of a second earns one request back: the first call after it passes, and the next is
  // refused again.
  f_->clock.Advance(Duration::Milliseconds(100));
  EXPECT_NE(from("GET", "/v1/roles", "203.0.113.5:1000").status, 429);
  EXPECT_EQ(from("GET", "/v1/roles", "203.0.113.5:1000").status, 429);
  std::vector<std::string> logged;
  for (const auto& line : f_->sink.Lines()) {
    if (line.find("\"http_rate_limit_exceeded\"") != std::string::npos) logged.push_back(line);
  }
  // The four refusals above: two on their own routes, users and zones, then the PIN check and the
  // last call on roles. Requests that passed leave no such line.
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_NE(logged[0].find("\"ip\":\"203.0.113.5\""), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("\"method\":\"GET\""), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("\"path\":\"/v1/users\""), std::string::npos) << logged[0];
}

// The client is the peer's address without its port; "X-Forwarded-For"
// names it only when the peer is a listed proxy (loopback by default). So
// neither a new port nor a made-up header buys a fresh allowance.
TEST_F(RouteTableTest, RateLimitKeysByTheClientAddress) {
  // Sends no credential, so authentication would refuse these calls anyway. They count all the
  // same, as the limiter stands in front of it.
  auto spend = [&](std::string peer, std::string xff) {
    auto r = APIFixture::Req("GET", "/v1/roles");
    r.remote_addr = std::move(peer);
    if (!xff.empty()) r.header.Set("X-Forwarded-For", xff);
    return f_->Do(std::move(r)).status;
  };
  // Twenty different ports of one address empty a single allowance; were the port part of the key,
  // each call would start with a full one.
  for (int i = 0; i < 20; ++i) spend("198.51.100.20:" + std::to_string(1000 + i), "");
  struct Case {
    std::string peer, xff;
    bool refused;
  } cases[] = {
      {"198.51.100.20:5555", "", true},                     // another port of the same address
      {"198.51.100.20:5556", "203.0.113.77", true},         // a public peer's header is not believed
      {"[::ffff:198.51.100.20]:7", "", true},               // the same address written as IPv6
      {"198.51.100.21:5555", "", false},                    // another address
      {"127.0.0.1:4000", "198.51.100.20", true},            // a trusted proxy names the spent client
      {"127.0.0.1:4001", "198.51.100.22", false},           // and another one
      {"10.0.0.2:4002", "198.51.100.20", false},            // a private peer is no proxy: it is the client
  };
  for (const auto& c : cases) {
    // Asks only whether the limiter refused. The calls that get past it end in an authentication
    // refusal, which is a different status. The clock does not move, so no case profits from a
    // refill.
    EXPECT_EQ(spend(c.peer, c.xff) == 429, c.refused) << c.peer << " " << c.xff;
  }
}

// ------------------------------------------------------- node-token fence

// A node token (scopes "heartbeat" and "read") reaches the routes an agent
// uses for itself and nothing of the operators' data, whatever "read"
// would admit.
TEST_F(RouteTableTest, NodeTokensReachOnlyTheirAgentRoutes) {
  // Named after a node but holding "admin", to tell whether the fence goes by the token's identity
  // or by its scopes.
  tokens_->Add("nt_admin9", "tok-n9", "node:n9", {"admin"});
  struct Case {
    std::string method, path;
    bool reaches;
  } cases[] = {
      {"POST", "/v1/heartbeat", true},
      {"GET", "/v1/peers", true},
      {"GET", "/v1/peers/n1", true},
      {"GET", "/v1/peers/stream", true},
      {"GET", "/v1/nodes/n1", true},
      {"GET", "/v1/dns/sync", true},
      {"GET", "/v1/acls/sync", true},
      {"GET", "/v1/firewall-rules/sync", true},
      {"GET", "/v1/agent/ingress-services", true},
      {"GET", "/v1/relays", true},
      {"GET", "/v1/system/sshca-pubkey", true},
      {"POST", "/v1/auth/node-token/rotate", true},
      {"POST", "/v1/auto-update/result", true},
      {"POST", "/v1/firewall/mesh/observe", true},
      {"POST", "/v1/firewall/mesh/observe:batch", true},
      {"GET", "/v1/users", false},
      {"GET", "/v1/users/u1", false},
      {"GET", "/v1/roles", false},
      {"GET", "/v1/setup-keys", false},
      {"GET", "/v1/api-tokens", false},
      {"GET", "/v1/waf/audit-events", false},
      {"GET", "/v1/waf/blocks", false},
      {"GET", "/v1/monitoring/events", false},
      {"GET", "/v1/nodes", false},
      {"GET", "/v1/nodes/n2", false},
      {"GET", "/v1/peers/n2", false},
      {"GET", "/v1/nodes/n1/connectivity", false},
      {"GET", "/v1/relays/r1/peers", false},
      {"GET", "/v1/security/trust-health", false},
      {"GET", "/v1/mesh-ca", false},
      {"GET", "/v1/system/integrity", false},
      {"GET", "/v1/auth/session-versions", false},
      {"GET", "/v1/ingress/config/summary", false},
  };
  for (const auto& c : cases) {
    Answer a = Call(c.method, c.path, "nt_node1");
    // A true entry means only that the guard and the fence let the call through; the handler may
    // still find fault with an empty request.
    EXPECT_EQ(Classify(a) == "pass", c.reaches) << c.method << " " << c.path << ": " << a.status << " " << a.body;
    if (!c.reaches) {
      // The status has to be 403, not 401: the scope "read" would have admitted each of these
      // calls, so the refusal comes from the fence.
      EXPECT_EQ(a.status, 403) << c.path;
    }
  }
  // A token named after a node is an agent's even with wider scopes.
  EXPECT_EQ(Call("GET", "/v1/users", "nt_admin9").status, 403);
  // The counterpart: an ordinary token with "read" gets the list, so the node token was not
  // refused for its scopes.
  EXPECT_EQ(Call("GET", "/v1/users", "static-read").status, 200);
}

// --------------------------------------------------------- method classes

// The by-method guards read only "GET", "HEAD" and "OPTIONS" as reads, so
// "get" and "TRACE" need the write scopes and approval; the permission
// guard treats them as safe.
TEST_F(RouteTableTest, MethodClassesOfTheGuards) {
  // A handler that always succeeds, so that each other answer below comes from the guard under
  // test.
  core::http::Handler ok = [](core::http::ResponseWriter& w, core::http::Request&) { w.WriteHeader(200); };
  // The guards are built and called directly, without the mux, so methods like "get" reach them
  // exactly as spelled. The delete permission is left blank for the check further down.
  core::http::Handler by_method = requirePermissionByMethod(h(), "nodes:read", "nodes:write", "", ok);
  core::http::Handler perm = requirePermission(h(), "nodes:read", ok);
  auto run = [&](const core::http::Handler& g, std::string method, std::string token, std::string approval = "") {
    auto r = APIFixture::Req(method, "/x");
    r.remote_addr = NextPeer();
    r.header.Set("Authorization", "Bearer " + token);
    if (!approval.empty()) r.header.Set("X-Supervisor-Approval", approval);
    core::http::testing::ResponseRecorder w;
    g(w, r);
    Answer a;
    a.status = w.code;
    a.body = w.body;
    return Classify(a);
  };
  // The last credential is the gated session, by the order fixed in SetUp.
  std::string gated = creds_.back().token;
  for (std::string m : {"get", "TRACE"}) {
    // Taken as a write, the call needs "nodes:write", which a token with "read" does not hold.
    EXPECT_EQ(run(by_method, m, "static-read"), "401") << m;  // the write scopes
    EXPECT_EQ(run(by_method, m, gated), "approval") << m;
    EXPECT_EQ(run(by_method, m, gated, Approval("nodes:write", m, "/x")), "pass") << m;
    // The same token and method pass here, since the permission guard asks for "nodes:read" on
    // each method. The gated user passes as well, because a safe method needs no approval.
    EXPECT_EQ(run(perm, m, "static-read"), "pass") << m;
    EXPECT_EQ(run(perm, m, gated), "pass") << m;
  }
  // A blank delete permission makes DELETE a write.
  EXPECT_EQ(run(by_method, "DELETE", gated, Approval("nodes:write", "DELETE", "/x")), "pass");
  // A blank custom action asks no approval for POST.
  core::http::Handler custom = requirePermissionByMethodWithCustomAction(h(), "acls:read", {}, "acls:write",
                                                                         "acls:delete", "", ok);
  // The blank action applies to POST alone; PUT goes on using "acls:write" as its action and so
  // still asks for approval.
  EXPECT_EQ(run(custom, "POST", gated), "pass");
  EXPECT_EQ(run(custom, "PUT", gated), "approval");
}

// ------------------------------------------------------------ dispatchers

TEST_F(RouteTableTest, DispatcherAnswers) {
  // The admin token passes the guard, so the 405 is the dispatcher's: a single rule can be changed
  // or deleted there, but not read.
  Answer item = Call("GET", "/v1/waf/rules/7", "static-admin");
  EXPECT_EQ(item.status, 405);
  EXPECT_EQ(item.body, "Method not allowed\n");
  // Refused without a token, and with an empty body, unlike the WAF dispatcher above. Status and
  // credentials are covered by the row test; here it is the body.
  EXPECT_EQ(Call("POST", "/v1/nodes/n1/auto-update", "").body, "");
  EXPECT_EQ(Call("GET", "/v1/relays/r1/x", "static-admin").body, "");
  // The exchange of the API object's store, and the dispatcher's own
  // answer without one.
  EXPECT_EQ(Call("GET", "/v1/relay/enroll-exchange", "").status, 405);
  {
    // An empty lookup function stands for an API object that has no exchange to offer.
    core::http::Handler none = RelayEnrollExchangeDispatcher({});
    auto r = APIFixture::Req("POST", "/v1/relay/enroll-exchange");
    core::http::testing::ResponseRecorder w;
    none(w, r);
    EXPECT_EQ(w.code, 503);
    EXPECT_EQ(w.body, "relay enrollment is not configured\n");
  }
  // The peer read of one node goes to the node read with that node's path.
  core::http::Handler dispatcher = PeerDispatcher(
      [](core::http::ResponseWriter& w, core::http::Request& r) {
        w.WriteHeader(200);
        // Writes out the path and the user it was given, so one comparison shows both that the
        // path was rewritten and that the caller's identity came along.
        w.Write("node " + r.path + " " + auth::SessionUserID(r));
      },
      [](core::http::ResponseWriter& w, core::http::Request& r) {
        w.WriteHeader(200);
        w.Write("list " + r.path);
      });
  // One id goes to the node read under "/v1/nodes/". No id, or more than one segment, is left to
  // the list handler with the path untouched.
  for (auto [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"/v1/peers/n7", "node /v1/nodes/n7 op"}, {"/v1/peers/", "list /v1/peers/"}, {"/v1/peers/a/b", "list /v1/peers/a/b"}}) {
    auto r = APIFixture::Req("GET", path);
    // The user is put into the request by hand, as no authentication runs in front of the
    // dispatcher here.
    r.ctx = auth::WithSessionUserID(r.ctx, "op");
    core::http::testing::ResponseRecorder w;
    dispatcher(w, r);
    EXPECT_EQ(w.body, want);
  }
}

// --------------------------------------------------------- remote SSH step

// The approval step of opening a browser SSH session: every caller needs a
// token or a PIN; a header PIN is never rescued by the body's; the
// handler reads the whole body, and a body past the route's limit is
// answered 413 instead of being cut short.
TEST(RemoteSSHApprovalTest, ProofsBodiesAndLimits) {
  APIFixture f;
  HandlerOptions opts;
  opts.remote_ssh_require_supervisor_approval = true;
  // Replaces the fixture's API object by one with the approval step switched on, before anything
  // takes a reference to it.
  f.handler = NewHandlerWithOptions(f.store, "static-admin", "", {}, f.metrics.get(), f.logger.get(),
                                    Duration::Hours(24), opts, f.services);
  Handler& h = *f.handler;
  std::string seen;
  bool served = false;
  // The step is wrapped around a handler that records whether it ran and which body it could read,
  // so a refusal can be told from a handler that ran on a damaged body.
  core::http::Handler guard = requireSupervisorForSSH(h, [&](core::http::ResponseWriter& w, core::http::Request& r) {
    served = true;
    // The step has already read the body in search of the PIN. The handler must find it complete
    // again, from the first byte.
    seen = *core::http::ReadAll(r.body.get());
    w.WriteHeader(201);
  });
  auto run = [&](std::string body, std::map<std::string, std::string> headers = {}) {
    auto r = APIFixture::Req("POST", "/v1/remote-access/ssh/sessions", std::move(body));
    // Stands in for authentication, which sets the caller's id on the real route. The approval
    // token further down is issued to this same id.
    r.ctx = auth::WithSessionUserID(r.ctx, "api_token:static");
    for (auto& [k, v] : headers) r.header.Set(k, v);
    // Cleared before each run, or a success from an earlier run could hide a refusal in this one.
    served = false;
    seen.clear();
    core::http::testing::ResponseRecorder w;
    guard(w, r);
    return std::pair<int, std::string>(w.code, w.body);
  };
  // No supervisor yet: nobody passes, supervisors included.
  auto [missing, missing_body] = run(R"({"pin":"246810"})");
  // The PIN cannot be compared with anyone's yet. That is answered as a service not ready, not as
  // a wrong PIN.
  EXPECT_EQ(missing, 503);
  EXPECT_NE(missing_body.find("SUPERVISOR_USER_MISSING"), std::string::npos);

  types::User sup;
  sup.email = "sup@example.com";
  sup.name = "S";
  sup.password = Hash("password1");
  sup.role_ids = {h.supervisor().findRoleByName("Supervisor")->id};
  sup.supervisor_pin_hash = Hash("246810");
  sup.supervisor_pin_at = f.clock.Now();
  // From here on the same PIN has an owner, so the runs below test the proof and no longer the
  // absence of a supervisor.
  std::string sup_id = h.supervisor().store()->CreateUser(sup)->id;

  std::string body = R"({"node_id":"n1","pin":"246810"})";
  EXPECT_EQ(run(R"({"node_id":"n1"})").first, 403);
  EXPECT_FALSE(served);
  // The header PIN is wrong and the body PIN right. Once a header is given it alone decides, so
  // the handler must not run.
  EXPECT_EQ(run(body, {{"X-Supervisor-Pin", "111111"}}).first, 403);  // the body's PIN is not consulted
  EXPECT_FALSE(served);
  EXPECT_EQ(run(body).first, 201);
  // The handler sees the bytes as they were sent, PIN included.
  EXPECT_EQ(seen, body);
  // The binding names the same user, method and path as the request that run builds, and the
  // action of this step. A difference in one of them would make the token useless here.
  std::string token = h.supervisor()
                          .issueSupervisorApprovalToken("api_token:static", "remote_ssh:start",
                                                        "POST /v1/remote-access/ssh/sessions", sup_id)
                          ->token;
  // A token replaces the PIN altogether: the body has none. The header's name differs from the one
  // used by the other tests.
  EXPECT_EQ(run(R"({"node_id":"n1"})", {{"X-Velnor-Supervisor-Approval", token}}).first, 201);

  // The whole body up to the limit reaches the handler...
  std::string full = R"({"pin":"246810","pad":")";
  // The size is taken before anything is appended. The start is 23 bytes long, the filler is the
  // limit less 25, and the closing quote and brace add the last 2, so the sum is exactly the
  // limit.
  full += std::string(kRemoteSSHSessionMaxBodyBytes - full.size() - 2, 'x') + "\"}";
  ASSERT_EQ(full.size(), static_cast<size_t>(kRemoteSSHSessionMaxBodyBytes));
  EXPECT_EQ(run(full).first, 201);
  // Compared in full, so a body cut short on its way through the step would be noticed and not
  // just a wrong status.
  EXPECT_EQ(seen, full);
  // ...and one byte more is refused, even when the JSON ended long before.
  auto [big, big_body] = run(std::string(R"({"pin":"246810"})") + std::string(kRemoteSSHSessionMaxBodyBytes, ' '));
  // The spaces alone fill the limit, so the short JSON in front takes the body past it. The PIN in
  // it is right, which shows that the size is refused even with a valid proof.
  EXPECT_EQ(big, 413);
  EXPECT_NE(big_body.find("REQUEST_TOO_LARGE"), std::string::npos);
  EXPECT_FALSE(served);

  // Through the table: opening needs the step, the session's item paths not.
  auto call = [&](std::string method, std::string path) {
    // Goes through the fixture's API object with a real token, so authentication and route table
    // take part, unlike in run.
    auto r = APIFixture::Req(std::move(method), std::move(path));
    r.header.Set("Authorization", "Bearer static-admin");
    return f.Do(std::move(r));
  };
  Answer open = call("POST", "/v1/remote-access/ssh/sessions");
  // The admin token satisfies the route's scopes; what it lacks is the approval, and the error
  // code below says so.
  EXPECT_EQ(open.status, 403);
  EXPECT_NE(open.body.find("SUPERVISOR_APPROVAL_REQUIRED"), std::string::npos);
  Answer item = call("GET", "/v1/remote-access/ssh/sessions/s1/output");
  EXPECT_EQ(item.body.find("SUPERVISOR_APPROVAL_REQUIRED"), std::string::npos) << item.body;
  // The error has to come from the SSH handler itself. That shows the call really arrived there
  // and was not stopped earlier by some other refusal.
  EXPECT_NE(item.body.find("REMOTE_SSH_"), std::string::npos) << item.body;
}

}  // namespace
}  // namespace velnor::api
