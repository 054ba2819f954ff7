// Mesh threat detection through the route table over a real side store:
// the remediation policy settings (a refused write answers 500 and records
// no change), and an automatic quarantine that the firewall cannot carry
// out.
#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "store/parts/credentials_ops.h"
#include "store/parts/mesh_incidents_ops.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/policy_ops.h"

namespace velnor::api {
namespace {

using testing::Answer;
using testing::APIFixture;

// Refuses every containment.
class RefusingQuarantine : public policy::Quarantine {
 public:
  // This text has to turn up in the error of the recorded action, which is how the quarantine test
  // knows that the failure came from here.
  Status Contain(const types::QuarantineEntry&) override { return Fail("quarantine table is full"); }
  std::vector<types::QuarantineEntry> Snapshot(Time) override { return {}; }
  void MarkDelivered(std::string_view, Time) override {}
};

// Runs the handler with a quarantine that always refuses; the tests that never reach a quarantine
// are not affected by it.
class ThreatAPITest : public ::testing::Test {
 protected:
  // The services are handed over when the fixture is constructed, so the refusing quarantine must
  // be in place first. That is why the fixture is held by pointer and made here.
  void SetUp() override {
    HandlerServices extra;
    extra.quarantine = std::make_shared<RefusingQuarantine>();
    f_ = std::make_unique<APIFixture>(false, extra);
    f_->Build();
  }
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = "static-admin") {
    auto r = APIFixture::Req(method, path, body);
    if (!token.empty()) r.header.Set("Authorization", "Bearer " + token);
    return f_->Do(std::move(r));
  }
  // Enrolls a node and stores a token for it under "node:" and its id. Calls made with the
  // returned secret count as that node's own reports, which the observe route ties to the node's
  // mesh address.
  std::pair<types::Node, std::string> Peer(const std::string& name) {
    auto n = store::Enroll(*f_->store, name, "key-" + name, "linux", "");
    EXPECT_TRUE(n) << n.error().message();
    std::string secret = "nt-" + n->id;
    EXPECT_TRUE(store::CreateAPIToken(*f_->store, "node:" + n->id, secret, {"heartbeat", "read"}, Time(), "test"));
    return {*n, secret};
  }
  // Counts the events recorded so far whose type matches exactly; the counts add up over a test
  // and are not reset between steps.
  int Events(std::string_view type) {
    int n = 0;
    for (const auto& e : f_->Events()) n += e.type == type;
    return n;
  }
  std::unique_ptr<APIFixture> f_;
};

// The complete answer when no policy has been set, closing newline included. It is compared whole,
// so a new or reordered field shows up here.
constexpr const char* kDefaults =
    "{\"waf\":{\"default_ban_seconds\":600,\"default_confidence\":\"medium\"},\"mesh\":{\"port_scan_block_seconds\":"
    "900,\"port_scan_confidence\":\"high\",\"lateral_spread_quarantine_seconds\":1800,"
    "\"lateral_spread_fallback_block_seconds\":900,\"lateral_spread_confidence\":\"high\"}}\n";

// A PUT replaces the policy, and fields left out take their defaults, not their stored values. An
// unusable value is corrected with a 200, as LOW becomes medium, but a wrong JSON type, a fraction
// or an empty body is a 400.
TEST_F(ThreatAPITest, RemediationPolicySettings) {
  const std::string path = "/v1/settings/security/remediation";
  EXPECT_EQ(Call("GET", path).body, kDefaults);
  struct Case {
    const char* body;
    int status;
    const char* contains;
  } cases[] = {
      {R"({"waf":{"default_ban_seconds":5400,"default_confidence":"LOW"}})", 200,
       "{\"waf\":{\"default_ban_seconds\":5400,\"default_confidence\":\"medium\"},\"mesh\":{\"port_scan_block_seconds\":900"},
      {R"({"mesh":{"port_scan_block_seconds":-5,"lateral_spread_quarantine_seconds":31536000}})", 200,
       "\"lateral_spread_quarantine_seconds\":31536000"},
      {R"({"waf":{"default_ban_seconds":"600"}})", 400, "Invalid request body"},
      {R"({"waf":{"default_ban_seconds":600.5}})", 400, "Invalid request body"},
      {"", 400, "Invalid request body"},
      {"null", 200, "\"default_ban_seconds\":600"},
  };
  // The cases run in order on one store. The last one, null, sets everything back to the defaults,
  // and the checks after the loop rely on that.
  for (const auto& c : cases) {
    Answer a = Call("PUT", path, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.body;
    EXPECT_NE(a.body.find(c.contains), std::string::npos) << c.body << ": " << a.body;
  }
  // Three of the six cases change the policy: the two accepted objects, and null, which undoes the
  // second. The three refused bodies record nothing.
  EXPECT_EQ(Events("security.remediation_policy_updated"), 3);
  // Nothing changed: the row is written again, no event.
  EXPECT_EQ(Call("PUT", path, "{}").status, 200);
  EXPECT_EQ(Events("security.remediation_policy_updated"), 3);
  EXPECT_EQ(Call("HEAD", path).status, 405);

  // A refused write is no success and no change.
  f_->Exec("CREATE TRIGGER refuse_config BEFORE INSERT ON config BEGIN SELECT RAISE(ABORT, 'refused'); END", {});
  // 1200 differs from the value in force, so this would be a real change if the write went
  // through.
  Answer refused = Call("PUT", path, R"({"waf":{"default_ban_seconds":1200}})");
  EXPECT_EQ(refused.status, 500) << refused.body;
  // The trigger's own message must stay out of the answer.
  EXPECT_EQ(refused.body.find("refused"), std::string::npos) << refused.body;
  EXPECT_EQ(Events("security.remediation_policy_updated"), 3);
  // The policy in force is untouched as well: 1200 is not kept anywhere that a later GET would
  // read.
  EXPECT_EQ(Call("GET", path).body, kDefaults);
}

// A signal the store refuses fails its batch item (and a single
// observation) with the answer's own text, never the database's.
TEST_F(ThreatAPITest, RefusedSignalWriteFailsWithoutTheStoreText) {
  // The token belongs to the node whose address each flow names as destination; without that match
  // the observations would be refused with 403 before any signal arose.
  auto [reporter, token] = Peer("n1");
  f_->Exec("CREATE TRIGGER refuse_incidents BEFORE INSERT ON mesh_incidents BEGIN SELECT RAISE(ABORT, "
           "'refused by trigger'); END",
           {});
  auto flow = [&](const std::string& src) {
    return "{\"source_ip\":\"" + src + "\",\"dest_ip\":\"" + reporter.mesh_ip +
           "\",\"protocol\":\"tcp\",\"port\":22,\"allowed\":false}";
  };
  // The tenth denial of one source within a minute raises a burst.
  std::string batch = "{\"observations\":[";
  // Ten equal denials from one source. Items 0 to 8 stay below the burst limit, so only item 9
  // tries to write an incident and meets the trigger.
  for (int i = 0; i < 10; ++i) batch += (i ? "," : "") + flow("100.64.9.9");
  batch += "]}";
  Answer a = Call("POST", "/v1/firewall/mesh/observe:batch", batch, token);
  // The batch as a whole succeeds; the failure is reported in its own item, with events null.
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("{\"index\":9,\"events\":null,\"error\":\"Failed to persist mesh incident\"}"),
            std::string::npos)
      << a.body;
  EXPECT_EQ(a.body.find("refused by trigger"), std::string::npos) << a.body;
  // Another source address starts a count of its own, so nine denials pass again and the tenth,
  // sent below, is the one that fails.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(Call("POST", "/v1/firewall/mesh/observe", flow("100.64.9.8"), token).status, 200);
  Answer single = Call("POST", "/v1/firewall/mesh/observe", flow("100.64.9.8"), token);
  // With no item to carry the error, the single route reports it as the status of the whole
  // request.
  EXPECT_EQ(single.status, 503) << single.body;
  EXPECT_EQ(single.body.find("refused by trigger"), std::string::npos) << single.body;
}

// Five nodes each report denials from the sixth until it counts as compromised. The automatic
// quarantine is then tried and refused, and the incident must show the attempt without claiming
// success.
TEST_F(ThreatAPITest, FailedAutomaticQuarantineLeavesTheIncidentOpen) {
  std::vector<std::pair<types::Node, std::string>> peers;
  for (const char* n : {"n1", "n2", "n3", "n4", "n5", "n6"}) peers.push_back(Peer(n));
  const std::string bad = peers[5].first.mesh_ip;
  // Raised before each use, so the ten reports name ports 21 to 30 with none repeated.
  int port = 20;
  // Each reporter sends two denials aimed at its own address under its own token. The evidence is
  // therefore spread over five targets, and no single node sees more than two of the ten ports.
  for (int r = 0; r < 5; ++r) {
    for (int i = 0; i < 2; ++i) {
      std::string body = "{\"source_ip\":\"" + bad + "\",\"dest_ip\":\"" + peers[r].first.mesh_ip +
                         "\",\"protocol\":\"tcp\",\"port\":" + std::to_string(++port) + ",\"allowed\":false}";
      Answer a = Call("POST", "/v1/firewall/mesh/observe", body, peers[r].second);
      ASSERT_EQ(a.status, 200) << a.body;
    }
  }
  auto incidents = store::ListMeshIncidents(*f_->store, 10, true);
  ASSERT_TRUE(incidents);
  // The port scan and the compromise are separate events, but they leave a single incident for the
  // peer.
  ASSERT_EQ(incidents->size(), 1u);
  const types::Incident& inc = (*incidents)[0];
  EXPECT_EQ(inc.status, "open");
  EXPECT_EQ(inc.peer_id, peers[5].first.id);
  // Attempted and actioned are kept apart: the first records that the quarantine was tried, the
  // second that it took effect.
  EXPECT_TRUE(inc.auto_action_attempted);
  EXPECT_FALSE(inc.auto_actioned);
  auto detail = store::GetMeshIncidentDetail(*f_->store, inc.id);
  ASSERT_TRUE(detail && *detail);
  // The failed try is kept as an action of its own, with the system as its actor and the cause in
  // its error.
  ASSERT_EQ((*detail)->actions.size(), 1u);
  EXPECT_EQ((*detail)->actions[0].status, "failed");
  EXPECT_EQ((*detail)->actions[0].actor, "system:mesh-firewall");
  EXPECT_EQ((*detail)->actions[0].reason, "mesh_confirmed_compromise");
  EXPECT_NE((*detail)->actions[0].error.find("quarantine table is full"), std::string::npos);
  // Each event is recorded once, although ten reports came in about the same source.
  EXPECT_EQ(Events("mesh_firewall.remediation_failed"), 1);
  EXPECT_EQ(Events("mesh_firewall.confirmed_compromise"), 1);
  EXPECT_EQ(Events("mesh_firewall.port_scan"), 1);
  // The incident is never tried again.
  for (const auto& e : f_->Events()) {
    // The last reporter, peers[4], sent ports 29 and 30, so the limit was crossed by one of its
    // reports. The detail names no executed action, since none was carried out.
    if (e.type == "mesh_firewall.confirmed_compromise") {
      EXPECT_EQ(e.resource, peers[4].first.id);  // the reporting node
      EXPECT_EQ(e.detail.find("executed_action"), std::string::npos) << e.detail;
    }
  }
}

// A node without a mesh IPv4 address is held to its IPv6 one; a node with
// neither can report nothing.
TEST_F(ThreatAPITest, BindingOfANodeWithoutMeshIPv4) {
  auto [a, a_token] = Peer("a");
  auto [b, b_token] = Peer("b");
  auto [c, c_token] = Peer("c");
  // Only the addresses change in these copies. The ids stay as enrolled, so the tokens made above
  // still stand for the rewritten nodes.
  types::Node v6 = a;
  v6.mesh_ip = "";
  v6.mesh_ipv6 = "fd7a:115c:a1e0::a";
  store::testing::PutNode(*f_->store, v6);
  types::Node none = b;
  none.mesh_ip = "";
  none.mesh_ipv6 = "";
  store::testing::PutNode(*f_->store, none);
  // The flows are allowed ones, so no denial is counted and the status depends on the address
  // check alone.
  auto flow = [](const std::string& src, const std::string& dst) {
    return "{\"source_ip\":\"" + src + "\",\"dest_ip\":\"" + dst + "\",\"allowed\":true}";
  };
  struct Case {
    const char* name;
    std::string token, body;
    int status;
  } cases[] = {
      {"two other peers", a_token, flow(c.mesh_ip, "100.64.0.200"), 403},
      {"its IPv6 address", a_token, flow("fd7a:115c:a1e0::c", "fd7a:115c:a1e0:0::a"), 200},
      {"no address at all", b_token, flow(c.mesh_ip, "100.64.0.200"), 403},
      {"an IPv4 node's IPv6 flow", c_token, flow("fd7a:115c:a1e0::c", "fd7a:115c:a1e0::a"), 403},
  };
  // The accepted case spells the node's address with an extra zero group, so addresses are
  // compared by value and not as text. The last case is refused because c has an IPv4 address and
  // the flow names only IPv6 ones.
  for (const auto& k : cases) {
    Answer r = Call("POST", "/v1/firewall/mesh/observe", k.body, k.token);
    EXPECT_EQ(r.status, k.status) << k.name << ": " << r.body;
    // All refusals share one text, whether the node has another address or none at all.
    if (k.status == 403) {
      EXPECT_EQ(r.body, "observation must include the authenticated node mesh IP\n") << k.name;
    }
  }
}

}  // namespace
}  // namespace velnor::api
