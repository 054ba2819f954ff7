// What clients and agents send to access policy, cut from the fuzz data at
// NUL bytes: a method, a path and a body for the ACL, team, firewall rule
// and ban handlers over a small memory store, and a port text for the
// port rules. Every rule the store keeps also goes through the access
// document of each node. Checks that no answer is a 5xx and that a
// document never lists its own node or a peer twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_http.h"
#include "policy/access.h"
#include "policy/acl.h"
#include "policy/firewall.h"
#include "policy/handlers.h"
#include "types/lan_policy.h"

namespace {

using namespace velnor;

// Holds nodes, teams, ACL rules and firewall rules in memory and serves both the policy and the
// firewall interface from one object. The entry point makes a new one for each input, so every run
// starts from the same three nodes and one team. Handlers change the maps through the store
// methods, and Inputs then turns the current contents into an access index. Creation is refused
// with ErrStoreUnavailable once a table holds eight entries.
class MemoryPolicy : public policy::Store, public policy::FirewallStore {
 public:
  MemoryPolicy() {
    for (int i = 1; i <= 3; i++) {
      types::Node n;
      n.id = "node-" + std::to_string(i);
      n.name = "n" + std::to_string(i);
      n.dns_name = n.name + ".velnor.mesh";
      n.mesh_ip = "100.64.0." + std::to_string(i);
      n.kind = i == 3 ? "platform" : "peer";
      nodes_.push_back(n);
    }
    types::Team all;
    all.id = "group-1";
    all.name = "All";
    all.peer_ids = std::vector<std::string>{"node-1", "node-2"};
    teams_[all.id] = all;
  }
  Result<std::vector<types::ACLRule>> ListACLs() override {
    std::vector<types::ACLRule> out;
    for (const auto& [id, r] : acls_) out.push_back(r);
    return out;
  }
  Result<std::optional<types::ACLRule>> GetACL(std::string_view id) override {
    auto it = acls_.find(std::string(id));
    if (it == acls_.end()) return std::optional<types::ACLRule>();
    return std::optional<types::ACLRule>(it->second);
  }
  Result<types::ACLRule> CreateACL(const types::ACLRule& rule) override {
    if (acls_.size() >= 8) return Fail(policy::ErrStoreUnavailable);
    types::ACLRule r = rule;
    // The counter is shared by rules, teams and firewall rules and only goes up, so a number is
    // not used again after a deletion: an ACL, then a team, then a firewall rule get acl-1, team-2
    // and fw-3.
    r.id = "acl-" + std::to_string(next_++);
    return acls_[r.id] = r;
  }
  // The id is set again after the copy, because the incoming rule may carry another one and the
  // record would then disagree with its map key.
  Result<std::optional<types::ACLRule>> UpdateACL(std::string_view id, const types::ACLRule& rule) override {
    auto it = acls_.find(std::string(id));
    if (it == acls_.end()) return std::optional<types::ACLRule>();
    it->second = rule;
    it->second.id = std::string(id);
    return std::optional<types::ACLRule>(it->second);
  }
  Result<bool> DeleteACL(std::string_view id) override { return acls_.erase(std::string(id)) > 0; }
  // Builds a new index on each call, so the answer reflects the rules and teams as they are now.
  Result<types::PeerACLSync> BuildPeerACLSync(std::string_view peer_id) override {
    return Inputs().Build(peer_id).sync;
  }
  Result<std::vector<types::Team>> ListTeams() override {
    std::vector<types::Team> out;
    for (const auto& [id, t] : teams_) out.push_back(t);
    return out;
  }
  Result<std::optional<types::Team>> GetTeam(std::string_view id) override {
    auto it = teams_.find(std::string(id));
    if (it == teams_.end()) return std::optional<types::Team>();
    return std::optional<types::Team>(it->second);
  }
  // The name test runs before the size test, so a duplicate name is reported as taken even when
  // the table is full. The built-in team counts towards the eight, which leaves room for seven
  // more.
  Result<types::Team> CreateTeam(const types::Team& team) override {
    for (const auto& [id, t] : teams_) {
      if (t.name == team.name) return Fail(policy::ErrTeamNameTaken);
    }
    if (teams_.size() >= 8) return Fail(policy::ErrStoreUnavailable);
    types::Team t = team;
    t.id = "team-" + std::to_string(next_++);
    return teams_[t.id] = t;
  }
  Result<std::optional<types::Team>> UpdateTeam(std::string_view id, const types::Team& team) override {
    auto it = teams_.find(std::string(id));
    if (it == teams_.end()) return std::optional<types::Team>();
    it->second = team;
    it->second.id = std::string(id);
    return std::optional<types::Team>(it->second);
  }
  // DeleteTeam makes no such test itself, so the default group is kept only if this is asked
  // first.
  Status ValidateTeamDeletion(std::string_view id) override {
    if (id == "group-1") return Fail("the default All group cannot be deleted");
    return Ok();
  }
  Result<bool> DeleteTeam(std::string_view id) override { return teams_.erase(std::string(id)) > 0; }
  Result<std::vector<types::Node>> ListNodes() override { return nodes_; }
  Result<std::vector<types::User>> ListUsers() override { return std::vector<types::User>{}; }
  // The one known reference must stay equal to the id of the resource that Inputs adds, or a rule
  // that is accepted here would point at nothing in the index.
  Result<std::optional<std::string>> ResolveLANResourcePolicyReference(std::string_view ref) override {
    if (ref == "lanres-1") return std::optional<std::string>("lanres-1");
    return std::optional<std::string>();
  }

  Result<types::FirewallRule> CreateFirewallRule(const types::FirewallRule& rule) override {
    if (fw_.size() >= 8) return Fail(policy::ErrStoreUnavailable);
    types::FirewallRule r = rule;
    r.id = "fw-" + std::to_string(next_++);
    return fw_[r.id] = r;
  }
  Result<bool> DeleteFirewallRule(std::string_view id) override { return fw_.erase(std::string(id)) > 0; }
  // A constant time, so rule changes do not show in it.
  Result<Time> FirewallUpdatedAt() override { return Time(); }
  Result<std::optional<types::FirewallRule>> GetFirewallRule(std::string_view id) override {
    auto it = fw_.find(std::string(id));
    if (it == fw_.end()) return std::optional<types::FirewallRule>();
    return std::optional<types::FirewallRule>(it->second);
  }
  Result<std::vector<types::FirewallRule>> ListEnabledFirewallRules() override { return ListFirewallRules(); }
  Result<std::vector<types::FirewallRule>> ListFirewallRules() override {
    std::vector<types::FirewallRule> out;
    for (const auto& [id, r] : fw_) out.push_back(r);
    return out;
  }
  Result<std::optional<types::FirewallRule>> UpdateFirewallRule(std::string_view id,
                                                                const types::FirewallRule& rule) override {
    auto it = fw_.find(std::string(id));
    if (it == fw_.end()) return std::optional<types::FirewallRule>();
    it->second = rule;
    return std::optional<types::FirewallRule>(it->second);
  }

  // Adds fixed surroundings to the stored rules and teams. node-2 is at once a member of the All
  // team, the router of lanres-1, part of the exit entry of node-1 and quarantined, so several
  // inputs name the same peer, which is where a double listing could arise.
  policy::AccessIndex Inputs() {
    policy::AccessInputs in;
    in.nodes = nodes_;
    for (const auto& [id, t] : teams_) in.groups[id] = std::vector<std::string>(t.peer_ids.begin(), t.peer_ids.end());
    // Dereferenced without a test because ListACLs above has no failing path; if it gains one,
    // this line needs a check.
    in.rules = *ListACLs();
    types::LANResourceSummary res;
    res.id = "lanres-1";
    res.address = "192.168.1.9";
    res.router_peer_id = "node-2";
    res.enabled = true;
    res.status = "active";
    in.lan_resources = {res};
    in.router_exits["node-1"] = {"gw-1", {"node-2"}};
    types::QuarantineEntry q;
    q.peer_id = "node-2";
    in.quarantine = {q};
    return policy::AccessIndex(std::move(in));
  }
  const std::vector<types::Node>& nodes() const { return nodes_; }

 private:
  std::vector<types::Node> nodes_;
  std::map<std::string, types::ACLRule> acls_;
  std::map<std::string, types::Team> teams_;
  std::map<std::string, types::FirewallRule> fw_;
  int next_ = 1;
};

}  // namespace

// Runs the port and address rules on the fourth field, sends one request to the handlers, then
// builds the document of every node from what the store holds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> p = fuzz::Fields(std::string_view(reinterpret_cast<const char*>(data), size), 4);
  // The same text goes through the port rules and the address rule, and a refusal is a normal
  // result, so nothing is compared.
  policy::ValidPorts(p[3]);
  types::LANResourcePolicyProtocolPorts("tcp", p[3]);
  policy::ValidateFirewallPorts(p[3]).IgnoreError("fuzzing the port rule");
  policy::ValidateFirewallAddress(p[3]).IgnoreError("fuzzing the address rule");

  // Both services share this store, so whatever the request saves is there when the index is built
  // below. A new store per input also lets a failing input be replayed alone.
  auto store = std::make_shared<MemoryPolicy>();
  policy::Handlers h = policy::NewHandlers(std::make_shared<policy::Service>(store), nullptr);
  policy::FirewallServiceOptions o;
  o.store = store;
  auto fw = policy::FirewallService::New(std::move(o));
  // Construction does not depend on the input, so a failure here is a broken setup and must stop
  // the run before fw is dereferenced.
  if (!fw) std::abort();
  policy::FirewallHandlers fh = policy::NewFirewallHandlers(*fw, nullptr);
  core::http::Request r;
  r.method = p[0];
  r.path = "/" + p[1];
  r.body = std::make_shared<fuzz::StringBody>(p[2]);
  fuzz::StatusRecorder w;
  // The sync route is compared before the "/v1/acls/" prefix, which would otherwise catch it as an
  // item. Collection routes need an exact match, and every path left over goes to BanItem.
  if (r.path == "/v1/acls") h.ACLs(w, r);
  else if (r.path == "/v1/acls/sync") h.ACLSync(w, r);
  else if (r.path.starts_with("/v1/acls/")) h.ACLItem(w, r);
  else if (r.path == "/v1/teams") h.Teams(w, r);
  else if (r.path.starts_with("/v1/teams/")) h.TeamItem(w, r);
  else if (r.path == "/v1/firewall-rules") fh.Rules(w, r);
  else if (r.path.starts_with("/v1/firewall-rules/")) fh.RuleItem(w, r);
  else if (r.path == "/v1/firewall-bans") fh.Bans(w, r);
  else fh.BanItem(w, r);
  // The memory store's outage (a full table) is the one 5xx; input never
  // is one.
  if (w.code >= 500 && w.code != 503) std::abort();

  // Whatever a rule says, documents list neither their node nor a peer twice.
  policy::AccessIndex index = store->Inputs();
  // The index was built after the request, so a rule it created or changed is already included.
  for (const auto& n : store->nodes()) {
    policy::AccessDocument d = index.Build(n.id);
    std::set<std::string> seen;
    for (const auto& a : d.sync.allowed_peers) {
      // insert reports false in second for an id already in the set. For node-1, the list node-2,
      // node-3 passes, while node-2, node-2 aborts at its second entry and node-1 aborts at once.
      if (a.id == n.id || !seen.insert(a.id).second) std::abort();
    }
  }
  return 0;
}
