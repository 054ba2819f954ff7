// Node address integrity: the checks, the peer marks, the sequence state
// and the report.
#include <gtest/gtest.h>

#include <algorithm>

#include "store/parts/nodes_integrity.h"
#include "store/parts/nodes_test_util.h"

namespace velnor::store {
namespace {

// Builds a node that passes the name check by default: a blank dns becomes the id plus
// ".velnor.mesh", so nodes with different ids get different names. A blank ipv6 stays blank, which
// leaves the checks to derive the address from the IPv4 one. The default name reads n.id, not id,
// because id has been moved from by then.
types::Node N(std::string id, std::string ip, std::string ipv6 = "", std::string dns = "", std::string key = "") {
  types::Node n;
  n.id = std::move(id);
  n.name = "name-" + n.id;
  n.mesh_ip = std::move(ip);
  n.mesh_ipv6 = std::move(ipv6);
  n.dns_name = dns.empty() ? n.id + ".velnor.mesh" : std::move(dns);
  n.e2e_public_key = std::move(key);
  return n;
}

// The map key is given apart from the node's own id, so a case can store a node with a blank id
// under a usable key. With a repeated key, emplace keeps the first entry.
NodeMap Map(std::vector<std::pair<std::string, types::Node>> entries) {
  NodeMap m;
  for (auto& [k, n] : entries) m.emplace(k, SharedNode(std::move(n)));
  return m;
}

std::string Summary(const std::vector<types::NodeAddressIssue>& issues) {
  std::string out;
  for (const auto& i : issues) {
    out += i.type + "(" + i.value + ":" + Join(i.node_ids, ",") + ") ";
  }
  return out;
}

TEST(NodeAddressChecksTest, FindsEveryKindOfIssue) {
  // The issues member holds the expected Summary text, trailing blank included; an empty text
  // means no issue at all.
  struct Case {
    std::string what;
    NodeMap nodes;
    std::string issues;
  } cases[] = {
      {"none", {}, ""},
      {"valid node without IPv6", Map({{"a", N("a", "100.64.0.1")}}), ""},
      {"invalid IPv4, no IPv6", Map({{"a", N("a", "10.0.0.1")}}), "invalid_mesh_ip(10.0.0.1:a) "},
      {"invalid IPv4, valid IPv6: no drift",
       Map({{"a", N("a", " bad ", "fd76:656c:6e6f::5")}, {"b", N("b", "100.64.0.5")}}),
       "duplicate_mesh_ipv6(fd76:656c:6e6f::5:a,b) invalid_mesh_ip(bad:a) "},
      {"invalid IPv6", Map({{"a", N("a", "100.64.0.1", "2001:db8::1")}}), "invalid_mesh_ipv6(2001:db8::1:a) "},
      {"drift", Map({{"a", N("a", "100.64.0.1", "fd76:656c:6e6f::2")}}),
       "mesh_ipv6_sequence_drift(fd76:656c:6e6f::2:a) "},
      {"IPv6 written forms are one address",
       Map({{"a", N("a", "100.64.0.7", "FD76:656C:6E6F:0000::7")}, {"b", N("b", "100.64.0.8", "fd76:656c:6e6f::7")}}),
       "duplicate_mesh_ipv6(fd76:656c:6e6f::7:a,b) mesh_ipv6_sequence_drift(fd76:656c:6e6f::7:b) "},
      {"three owners of one IPv4",
       Map({{"c", N("c", "100.64.0.3")}, {"a", N("a", "100.64.0.3")}, {"b", N("b", "100.64.0.3")}}),
       "duplicate_mesh_ip(100.64.0.3:a,b,c) duplicate_mesh_ipv6(fd76:656c:6e6f::3:a,b,c) "},
      {"names differ by case and dot",
       Map({{"a", N("a", "100.64.0.1", "", "DB.velnor.mesh")}, {"b", N("b", "100.64.0.2", "", "db.velnor.mesh.")}}),
       "duplicate_dns_name(db.velnor.mesh:a,b) "},
      {"invalid name", Map({{"a", N("a", "100.64.0.1", "", " host.example.com ")}}),
       "invalid_dns_name(host.example.com:a) "},
      {"keys differ by blanks",
       Map({{"a", N("a", "100.64.0.1", "", "", " k ")}, {"b", N("b", "100.64.0.2", "", "", "k")}}),
       "duplicate_e2e_public_key(" + PublicKeyFingerprint("k") + ":a,b) "},
      {"every check of one node fails",
       Map({{"a", N("a", "10.0.0.1", "2001:db8::1", "bad name")}, {"b", N("b", "100.64.0.9")}}),
       "invalid_dns_name(bad name:a) invalid_mesh_ip(10.0.0.1:a) invalid_mesh_ipv6(2001:db8::1:a) "},
      {"blank ids use the key, then <missing>",
       Map({{" k1 ", N("", "1.2.3.4", "", "k1.velnor.mesh")}, {" ", N(" ", "100.64.0.2", "", "x.velnor.mesh")}}),
       "invalid_mesh_ip(1.2.3.4:k1) "},
  };
  for (const auto& c : cases) {
    auto issues = NodeAddressIssuesFromMap(c.nodes);
    EXPECT_EQ(Summary(issues), c.issues) << c.what;
    // The count without the issues agrees, with and without key duplicates.
    size_t keys = std::count_if(issues.begin(), issues.end(),
                                [](const auto& i) { return i.type == "duplicate_e2e_public_key"; });
    // Passing true counts duplicate keys too, and false leaves them out. For the case whose keys
    // differ by blanks the two counts are 1 and 0.
    EXPECT_EQ(CountNodeAddressIssues(c.nodes, true), issues.size()) << c.what;
    EXPECT_EQ(CountNodeAddressIssues(c.nodes, false), issues.size() - keys) << c.what;
  }

  auto issues = NodeAddressIssuesFromMap(Map({{"a", N("a", "100.64.0.1", "fd76:656c:6e6f::2")}}));
  ASSERT_EQ(issues.size(), 1u);
  const auto& drift = issues[0];
  EXPECT_EQ(drift.severity, "error");
  EXPECT_EQ(drift.message, "peer mesh IPv6 does not match its deterministic mesh IPv4 allocation sequence");
  // The whole map is compared, so a detail that is added, dropped or renamed fails here.
  EXPECT_EQ(drift.details, (std::map<std::string, std::string>{{"configured_mesh_ipv6", "fd76:656c:6e6f::2"},
                                                                {"expected_mesh_ipv6", "fd76:656c:6e6f::1"},
                                                                {"mesh_ip", "100.64.0.1"},
                                                                {"mesh_ip_sequence", "1"},
                                                                {"mesh_ipv6_sequence", "2"}}));
  ASSERT_EQ(drift.nodes.size(), 1u);
  EXPECT_EQ(drift.nodes[0].mesh_ipv6, "fd76:656c:6e6f::2");
  // A node shows its derived IPv6 when it stores none.
  auto dup = NodeAddressIssuesFromMap(Map({{"a", N("a", "100.64.0.3")}, {"b", N("b", "100.64.0.3")}}));
  ASSERT_EQ(dup.size(), 2u);
  // Node b stores no IPv6, so the value shown comes from its sequence 3.
  EXPECT_EQ(dup[0].nodes[1].mesh_ipv6, "fd76:656c:6e6f::3");
  // A fingerprint is 23 characters long in total, whatever the key.
  EXPECT_EQ(PublicKeyFingerprint("k").size(), 7u + 16u);
  EXPECT_EQ(PublicKeyFingerprint(" k\n"), PublicKeyFingerprint("k"));
  // The list holds two issues, but the error text names only the first.
  EXPECT_EQ(NodeAddressValidationError(dup).message(),
            "node address validation failed: duplicate_mesh_ip \"100.64.0.3\" on nodes a,b");
}

// Nodes a, b and c share one address, d has a bad name and e has no problem of its own. Peers with
// the same five ids are then marked from the issue list.
TEST(NodeAddressChecksTest, PeerMarksNameTypesAndOtherOwners) {
  auto issues = NodeAddressIssuesFromMap(Map({{"a", N("a", "100.64.0.3")},
                                              {"b", N("b", "100.64.0.3")},
                                              {"c", N("c", "100.64.0.3")},
                                              {"d", N("d", "100.64.0.4", "", "bad name")},
                                              {"e", N("e", "100.64.0.5")}}));
  // This issue is made by hand to pair e with ids that stand for no peer. It must mark e without
  // giving it a conflicting peer.
  types::NodeAddressIssue odd;
  odd.type = "duplicate_dns_name";
  odd.node_ids = std::vector<std::string>{"<missing>", "e", ""};
  issues.push_back(odd);
  std::vector<types::PeerStatus> peers(5);
  // Gives the peers the ids a to e, matching the nodes above.
  for (size_t i = 0; i < peers.size(); i++) peers[i].id = std::string(1, static_cast<char>('a' + i));
  AnnotatePeerAddressIssues(peers, issues);
  EXPECT_TRUE(peers[0].address_issue);
  EXPECT_EQ(peers[0].address_issue_types, (std::vector<std::string>{"duplicate_mesh_ip", "duplicate_mesh_ipv6"}));
  // Peers b and c share two issues with a, yet each is listed once, and a is not listed as its own
  // conflict.
  EXPECT_EQ(peers[0].conflicting_peer_ids, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(peers[3].address_issue_types, std::vector<std::string>{"invalid_dns_name"});
  // With nobody else involved the list stays null, not merely empty.
  EXPECT_TRUE(peers[3].conflicting_peer_ids.IsNull());
  EXPECT_EQ(peers[4].address_issue_types, std::vector<std::string>{"duplicate_dns_name"});
  EXPECT_TRUE(peers[4].conflicting_peer_ids.IsNull()) << "<missing> and blank ids are never peers";
  // A peer that no issue names must stay unmarked.
  std::vector<types::PeerStatus> none(1);
  none[0].id = "z";
  AnnotatePeerAddressIssues(none, issues);
  EXPECT_FALSE(none[0].address_issue);
}

// The next value is last when the sequence has not been called, otherwise last + 1. It is behind
// when it does not exceed the highest sequence in use: 41 uncalled against 41 gives 41, which is
// taken, while 41 called gives 42. The last usable value is 4194302, so a next value of 4194303 is
// exhausted even with no node stored.
TEST(NodeAddressChecksTest, SequenceStates) {
  struct Case {
    int64_t last;
    bool called;
    int64_t max;
    std::string status;
    int64_t next;
  } cases[] = {
      {41, false, 41, "behind", 41}, {41, true, 41, "ok", 42},          {1, false, 0, "ok", 1},
      {4194302, true, 0, "exhausted", 4194303}, {4194301, true, 4194302, "behind", 4194302},
  };
  for (const auto& c : cases) {
    auto seq = EvaluatePostgresIPSequence(c.last, c.called, c.max);
    EXPECT_EQ(seq.status, c.status) << c.last << c.called;
    EXPECT_EQ(seq.next_value, c.next);
  }
  auto behind = EvaluatePostgresIPSequence(41, false, 41);
  EXPECT_EQ(behind.next_mesh_ip, "100.64.0.41");
  EXPECT_EQ(behind.max_node_mesh_ip, "100.64.0.41");
  auto issue = PostgresIPSequenceIssue(behind);
  // Stops the test here if there is no issue, since the next lines dereference it.
  ASSERT_TRUE(issue);
  EXPECT_EQ(issue->type, "postgres_ip_sequence_drift");
  EXPECT_EQ(issue->value, "coordinator_ip_seq");
  EXPECT_EQ(issue->details.at("next_mesh_ip"), "100.64.0.41");
  auto exhausted = PostgresIPSequenceIssue(EvaluatePostgresIPSequence(4194302, true, 0));
  ASSERT_TRUE(exhausted);
  EXPECT_EQ(exhausted->type, "mesh_ip_pool_exhausted");
  // Sequence 4194303 has no mesh address, so the detail is left out instead of holding an unusable
  // one.
  EXPECT_FALSE(exhausted->details.contains("next_mesh_ip"));
  // A healthy sequence gives no issue.
  EXPECT_FALSE(PostgresIPSequenceIssue(EvaluatePostgresIPSequence(41, true, 41)));
}

// A null store is a reported state for the inspection, which returns one issue and one
// recommendation. The plain address check returns an empty list for it instead.
TEST(NodeIntegrityReportTest, WithoutAStore) {
  auto report = InspectNodeIntegrity(nullptr);
  EXPECT_EQ(report.status, "error");
  ASSERT_EQ(report.issues.size(), 1u);
  EXPECT_EQ(report.issues[0].type, "store_unavailable");
  EXPECT_EQ(report.recommendations,
            std::vector<std::string>{"Restart the coordinator and inspect startup logs before continuing live tests."});
  EXPECT_TRUE(CheckNodeAddressIssues(nullptr).empty());
}

using testing::NodeStoreTest;

// Runs against either backend, with pg() choosing the expectations. The steps build on each other:
// an empty store, then a duplicate address, then with PostgreSQL a sequence set back, a sequence
// dropped and a table renamed.
TEST_P(NodeStoreTest, IntegrityReport) {
  auto report = InspectNodeIntegrity(&store());
  // The time differs on every run, so the expected JSON takes it from the report itself.
  std::string checked = json::Encode(report.checked_at).value();
  if (!pg()) {
    // Fixes the exact encoding of an empty store: issues is null, recommendations are absent, and
    // both postgres flags are true although PostgreSQL is not configured.
    EXPECT_EQ(json::Encode(report).value(),
              "{\"checked_at\":" + checked +
                  ",\"status\":\"ok\",\"backend\":\"sqlite\",\"summary\":{\"node_count\":0,\"issue_count\":0,"
                  "\"duplicate_mesh_ip_count\":0,\"duplicate_mesh_ipv6_count\":0,\"duplicate_dns_name_count\":0,"
                  "\"duplicate_e2e_public_key_count\":0,\"invalid_mesh_ip_count\":0,\"invalid_mesh_ipv6_count\":0,"
                  "\"mesh_ipv6_sequence_drift_count\":0,\"invalid_dns_name_count\":0,\"postgres_index_ok\":true,"
                  "\"postgres_sequence_ok\":true},\"issues\":null,\"postgresql\":{\"configured\":false}}");
  } else {
    EXPECT_EQ(report.status, "ok") << json::Encode(report).value();
    EXPECT_EQ(report.backend, "postgresql");
    EXPECT_EQ(report.postgresql.unique_indexes,
              (std::map<std::string, bool>{{"dns_name", true}, {"mesh_ip", true}, {"mesh_ipv6", true}}));
    ASSERT_TRUE(report.postgresql.ip_sequence);
    EXPECT_EQ(report.postgresql.ip_sequence->status, "ok");
  }

  Enrolled("a");
  types::Node dup = testing::TestNode("node-dup", "100.64.0.1");  // the enrolled node's address
  // A name of its own keeps a duplicate DNS name out of the expected issues.
  dup.dns_name = "dup.velnor.mesh";
  if (pg()) {
    // The unique index refuses a second holder: take it away first.
    Exec("DROP INDEX uq_nodes_mesh_ip");
    // A table constraint guards mesh_ip as well as the index, so both must go before the duplicate
    // can be stored.
    Exec("ALTER TABLE nodes DROP CONSTRAINT nodes_mesh_ip_key");
    Exec("DROP INDEX uq_nodes_mesh_ipv6");
  }
  Put(dup);
  report = InspectNodeIntegrity(&store());
  EXPECT_EQ(report.status, "error");
  EXPECT_EQ(report.summary.node_count, 2);
  // Counts are per shared address, not per node: two holders of one address make 1.
  EXPECT_EQ(report.summary.duplicate_mesh_ip_count, 1);
  EXPECT_EQ(report.summary.duplicate_mesh_ipv6_count, 1);
  ASSERT_EQ(report.node_issues.size(), 2u);
  EXPECT_EQ(CheckNodeAddressIssues(&store()).size(), 2u);
  std::vector<std::string> types;
  for (const auto& i : report.issues) types.push_back(i.type + ":" + i.value);
  if (pg()) {
    // Database issues first, in column order, then the address issues.
    EXPECT_EQ(types, (std::vector<std::string>{"postgres_unique_index_missing:mesh_ip",
                                               "postgres_unique_index_missing:mesh_ipv6",
                                               "duplicate_mesh_ip:100.64.0.1",
                                               "duplicate_mesh_ipv6:fd76:656c:6e6f::1"}));
    EXPECT_EQ(report.issues[0].message, "PostgreSQL nodes.mesh_ip is missing a valid single-column unique index");
    EXPECT_FALSE(report.summary.postgres_index_ok);
    // Two missing indexes and two duplicate addresses make 4.
    EXPECT_EQ(report.summary.issue_count, 4);
    // The next value of the sequence is held already.
    Exec("SELECT setval('coordinator_ip_seq', 1, false)");
    report = InspectNodeIntegrity(&store());
    EXPECT_FALSE(report.summary.postgres_sequence_ok);
    EXPECT_EQ(report.postgresql.ip_sequence->status, "behind");
    Exec("DROP SEQUENCE coordinator_ip_seq");
    report = InspectNodeIntegrity(&store());
    // The flag turns false for drift, not for a check that could not run. That failure shows as an
    // issue and as an absent ip_sequence.
    EXPECT_TRUE(report.summary.postgres_sequence_ok);
    EXPECT_FALSE(report.postgresql.ip_sequence);
    // Index 2 follows the two missing-index issues and comes before the address issues.
    EXPECT_EQ(report.issues[2].type, "postgres_ip_sequence_check_failed");
    // Renaming the table makes the node query itself fail, which must surface as an issue and not
    // as an empty, healthy-looking list.
    Exec("ALTER TABLE nodes RENAME TO nodes_away");
    auto failed = CheckNodeAddressIssues(&store());
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].type, "node_address_query_failed");
    EXPECT_TRUE(failed[0].severity.empty());
    report = InspectNodeIntegrity(&store());
    // The full report uses its own type for this failure and puts it first.
    EXPECT_EQ(report.issues[0].type, "node_integrity_query_failed");
    Exec("ALTER TABLE nodes_away RENAME TO nodes");
  } else {
    EXPECT_EQ(types, (std::vector<std::string>{"duplicate_mesh_ip:100.64.0.1",
                                               "duplicate_mesh_ipv6:fd76:656c:6e6f::1"}));
    // Two issues lead to a single recommendation here.
    EXPECT_EQ(report.recommendations.size(), 1u);
  }
}

}  // namespace
}  // namespace velnor::store
