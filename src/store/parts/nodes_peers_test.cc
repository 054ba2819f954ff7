// The peer list, configuration changes, deletion and install sessions,
// against both storage modes.
#include <gtest/gtest.h>

#include "metrics/relay_scrape.h"
#include "store/parts/config_part.h"
#include "store/parts/nodes_test_util.h"
#include "types/addressing.h"

namespace velnor::store::testing {
namespace {

// Exercises the node store's free functions in both storage modes, with pg() choosing the branch
// wherever the modes differ in set-up or in what they can hold. Records with a chosen last-seen
// time are built by Stored and written with Put, while tests of configuration and deletion start
// from Enrolled nodes. Each test then changes state through the store functions and reads it back
// with Get, ListPeers or direct access, so that it checks what was stored as well as what was
// returned. Times are taken from the fixture clock or fixed dates, which lets a status limit be
// tested exactly.
class PeerOpsTest : public NodeStoreTest {
 protected:
  // The id feeds the name, DNS name and key, so different ids satisfy the unique DNS name of
  // PostgreSQL: "node-a" becomes "node-a.velnor.mesh" with key "key-node-a". The address is the
  // caller's to keep unique in that mode.
  types::Node Stored(std::string id, std::string ip, Time last_seen, std::string kind = "peer") {
    types::Node n;
    n.id = id;
    n.name = id;
    n.mesh_ip = ip;
    n.mesh_ipv6 = types::MeshIPv6FromMeshIP(ip);
    n.dns_name = id + ".velnor.mesh";
    n.e2e_public_key = "key-" + id;
    n.kind = kind;
    n.registered_at = Time::Date(2026, 1, 1);
    n.last_seen = last_seen;
    // Only the kind "peer" is eligible as an exit node here; "core" and "platform" records are
    // not.
    n.can_be_exit_node = kind == "peer";
    return n;
  }
  // A failed read is reported and yields an empty map. Indexing that map with a missing id would
  // quietly create a blank peer, so check its size before looking at entries.
  std::map<std::string, types::PeerStatus> Peers() {
    auto list = ListPeers(store());
    EXPECT_TRUE(list) << list.error().message();
    std::map<std::string, types::PeerStatus> out;
    if (list) {
      for (auto& p : *list) out[p.id] = p;
    }
    return out;
  }
  // A store error fails the test here, so a false that a caller expects stands for a refused
  // configuration and not for a broken call.
  bool Config(const std::string& id, bool exit, std::string selected, std::string mode = "") {
    auto r = UpdateNodeConfig(store(), id, exit, selected, mode);
    EXPECT_TRUE(r) << r.error().message();
    return r && *r;
  }
};

TEST_P(PeerOpsTest, ListPeersStatusEndpointsAndAddressMarks) {
  Time now = clock_.Now();
  auto a = Stored("node-a", "100.64.0.1", now.Add(Duration::Seconds(-120)));
  a.endpoints = json::List<std::string>(std::vector<std::string>{"198.51.100.1:51820"});
  Put(a);
  // One step past the 120 second limit. A PostgreSQL timestamp holds microseconds, so the step
  // there is 1000 ns; a single nanosecond would be lost and the node would land on the limit,
  // still online.
  Put(Stored("node-b", "100.64.0.2", now.Add(Duration::Seconds(-120) - Duration::Nanoseconds(pg() ? 1000 : 1))));
  // The zero time gives the status "unknown", and the kind "platform" keeps this node out of the
  // counts checked below.
  Put(Stored("node-c", "100.64.0.3", Time{}, "platform"));
  // PostgreSQL's unique index keeps shared addresses out of its rows; the
  // memory registry can hold them (a restored snapshot), and the list marks
  // them.
  Put(Stored("node-d", pg() ? "100.64.0.4" : "100.64.0.3", now.Add(Duration::Seconds(30)), "core"));

  auto peers = Peers();
  ASSERT_EQ(peers.size(), 4u);
  EXPECT_EQ(peers["node-a"].status, "online");  // exactly 120 seconds
  EXPECT_EQ(peers["node-b"].status, "offline");
  EXPECT_EQ(peers["node-c"].status, "unknown");
  EXPECT_EQ(peers["node-d"].status, "online");  // seen "in the future"
  EXPECT_EQ(peers["node-c"].kind, "platform");
  EXPECT_EQ(std::vector<std::string>(peers["node-a"].endpoints), std::vector<std::string>{"198.51.100.1:51820"});
  // PeerEntry sets the endpoints only when the node has some, so a node without them keeps a null
  // list, which is distinct from an empty one.
  EXPECT_TRUE(peers["node-b"].endpoints.IsNull());
  EXPECT_EQ(peers["node-a"].mesh_ipv6, types::MeshIPv6FromMeshIP("100.64.0.1"));
  if (!pg()) {
    EXPECT_TRUE(peers["node-c"].address_issue);
    EXPECT_EQ(std::vector<std::string>(peers["node-c"].conflicting_peer_ids), std::vector<std::string>{"node-d"});
  }
  EXPECT_FALSE(peers["node-a"].address_issue);
  // The gauges' count, read without the list, is the list's.
  std::vector<types::PeerStatus> list;
  for (auto& [id, p] : peers) list.push_back(p);
  auto counted = CountPeers(store());
  ASSERT_TRUE(counted) << counted.error().message();
  metrics::PeerCounts want = metrics::CountPeerStatuses(list);
  EXPECT_EQ(counted->counted, want.counted);
  EXPECT_EQ(counted->online, want.online);
  // The fixed numbers keep the comparison above from passing on two equally wrong counts. Of four
  // nodes, a, b and d are a peer or core kind, which makes 3, and of those a and d are online,
  // which makes 2.
  EXPECT_EQ(want.counted, 3);
  EXPECT_EQ(want.online, 2);
}

TEST_P(PeerOpsTest, ConfigurationRules) {
  auto exit1 = Enrolled("exit1");
  auto exit2 = Enrolled("exit2");
  auto client = Enrolled("client");
  auto mac = Enrolled("mac", "", "darwin", "desktop");  // not eligible
  auto core = Enrolled("core", "", "linux", "server", "core");
  // Both nodes must be exit nodes before the table runs, because selecting a node that is not one
  // is refused.
  ASSERT_TRUE(Config(exit1.id, true, ""));
  ASSERT_TRUE(Config(exit2.id, true, ""));

  struct Case {
    std::string name;
    std::string id;
    bool exit;
    std::string selected;
    std::string mode;
    bool want;
  };
  // The cases run in order on the same stored nodes. One of them is accepted, the selection of
  // exit1 with "mesh_only", and the checks after the loop depend on it; the refused cases before
  // and after it must leave no trace on the client.
  std::vector<Case> cases = {
      {"ineligible exit node", mac.id, true, "", "", false},
      {"selects a core node", client.id, false, core.id, "", false},
      {"selects itself", client.id, false, client.id, "", false},
      {"selects a non-exit node", client.id, false, mac.id, "", false},
      {"selects a missing node", client.id, false, "node-missing", "", false},
      {"strict without selection", client.id, false, "", "strict_mesh_only", false},
      {"strict and exit flag", exit1.id, true, "", "strict", false},
      {"selection with mesh only", client.id, false, exit1.id, "mesh_only", true},
      {"missing node", "node-missing", false, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Config(c.id, c.exit, c.selected, c.mode), c.want);
  }
  auto n = Get(client.id);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->selected_exit_node_id, exit1.id);
  // The mode was given as "mesh_only" and is stored under its full spelling, so the accepted
  // aliases do not reach the record.
  EXPECT_EQ(n->exposure_mode, "strict_mesh_only");

  // client -> exit1: exit1 choosing client would loop.
  EXPECT_TRUE(IsCircularRouting(store(), exit1.id, client.id));  // client -> exit1
  // exit2 has no selection of its own, so the chain from client ends there and closes no loop.
  EXPECT_FALSE(IsCircularRouting(store(), client.id, exit2.id));

  // An exit node last seen an hour ago is no usable selection.
  auto stale = Stored("node-stale", "100.64.0.90", clock_.Now().Add(Duration::Hours(-1)));
  // The flag is written straight into the record, and a "peer" is eligible too, so the age of
  // last_seen is what is left to cause the refusal.
  stale.is_exit_node = true;
  Put(stale);
  EXPECT_FALSE(Config(client.id, false, stale.id, ""));
}

// Follows one client through two losses: exit1 stops serving and the client moves to exit2, then
// exit2 is deleted and the selection becomes empty.
TEST_P(PeerOpsTest, ExitNodeThatStopsServingMovesItsClients) {
  auto exit1 = Enrolled("exit1");
  auto exit2 = Enrolled("exit2");
  auto client = Enrolled("client");
  ASSERT_TRUE(Config(exit1.id, true, ""));
  ASSERT_TRUE(Config(exit2.id, true, ""));
  ASSERT_TRUE(Config(client.id, false, exit1.id, ""));
  // The default route names exit2 as a provider.
  ASSERT_TRUE(SetSQLiteConfig(store(), "exit_route.default",
                              "{\"router_peer_ids\":[\"" + exit1.id + "\",\"" + exit2.id + "\"]}"));
  ASSERT_TRUE(Config(exit1.id, false, ""));
  // The default route lists exit1 first, but it has just stopped being an exit node, so the client
  // gets the next provider in the list.
  EXPECT_EQ(Get(client.id)->selected_exit_node_id, exit2.id);
  // Deleting the last provider leaves the client without an exit node.
  auto del = DeleteNode(store(), exit2.id);
  ASSERT_TRUE(del) << del.error().message();
  EXPECT_TRUE(*del);
  EXPECT_EQ(Get(client.id)->selected_exit_node_id, "");
}

// A token belongs to a node through its name, "node:" followed by the node id. Deleting alpha must
// therefore revoke t1 and leave t2, which carries beta's id, as it was.
TEST_P(PeerOpsTest, DeletionRevokesTokensAndLeavesGroups) {
  auto a = Enrolled("alpha");
  auto b = Enrolled("beta");
  Time then = Time::Date(2026, 2, 1);
  if (pg()) {
    Exec("INSERT INTO api_tokens (id, name, secret_hash, expires_at) VALUES ('t1', $1, 'sha256:1', $2)",
         {"node:" + a.id, then.AddDate(1, 0, 0)});
    Exec("INSERT INTO api_tokens (id, name, secret_hash, expires_at) VALUES ('t2', $1, 'sha256:2', $2)",
         {"node:" + b.id, then.AddDate(1, 0, 0)});
  } else {
    store::StoreWriteLock lock(store().mu());
    types::APIToken t1, t2;
    t1.id = "t1";
    t1.name = "node:" + a.id;
    t2.id = "t2";
    t2.name = "node:" + b.id;
    store().MemoryLocked().api_tokens["t1"] = t1;
    store().MemoryLocked().api_tokens["t2"] = t2;
  }
  auto del = DeleteNode(store(), a.id);
  ASSERT_TRUE(del) << del.error().message();
  EXPECT_TRUE(*del);
  EXPECT_FALSE(Get(a.id));
  EXPECT_TRUE(Get(b.id));
  // Deleting a node that is already gone succeeds with false; it is not an error.
  auto again = DeleteNode(store(), a.id);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  {
    // The list holds one id after two calls to DeleteNode, so the second call, which removed
    // nothing, did not report a removal to the groups again.
    std::lock_guard lock(mu_);
    EXPECT_EQ(removed_from_groups_, std::vector<std::string>{a.id});
  }
  auto revoked = [&](const std::string& id) {
    if (pg()) {
      auto r = store().DB()->Exec(Context::Background(), "SELECT revoked_at IS NOT NULL FROM api_tokens WHERE id = $1",
                                  {id});
      EXPECT_TRUE(r);
      bool v = false;
      if (r) {
        EXPECT_TRUE(r->At(0).ScanAll(&v));
      }
      return v;
    }
    store::StoreReadLock lock(store().mu());
    return !store().MemoryLocked().api_tokens[id].revoked_at.IsZero();
  };
  EXPECT_TRUE(revoked("t1"));
  EXPECT_FALSE(revoked("t2"));
  auto peers = ListPeers(store());
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].id, b.id);
}

// Install sessions exist only with PostgreSQL. In memory mode starting, marking and reading one
// fail, yet listing the ready ones succeeds with an empty list, so a caller that only lists needs
// no special case.
TEST_P(PeerOpsTest, InstallSessionsThroughTheirStates) {
  if (!pg()) {
    EXPECT_FALSE(StartInstall(store(), "s1", "host", "add_peer_modal"));
    EXPECT_FALSE(MarkInstallReady(store(), "s1"));
    EXPECT_FALSE(GetInstall(store(), "s1"));
    auto list = ListReadyInstalls(store());
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    return;
  }
  ASSERT_TRUE(StartInstall(store(), "s1", "host-1", "add_peer_modal"));
  ASSERT_TRUE(StartInstall(store(), "s1", "host-2", "elsewhere"));  // only the host name changes
  auto s = GetInstall(store(), "s1");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->hostname, "host-2");
  EXPECT_EQ(s->created_via, "add_peer_modal");
  EXPECT_FALSE(s->ready_at);
  ASSERT_TRUE(MarkInstallReady(store(), "s1"));
  ASSERT_TRUE(StartInstall(store(), "s2", "h", "x"));
  ASSERT_TRUE(MarkInstallReady(store(), "s2"));
  auto ready = ListReadyInstalls(store());
  ASSERT_TRUE(ready);
  // Both sessions are ready and neither is complete, so both are listed, s1 ahead of s2.
  ASSERT_EQ(ready->size(), 2u);
  EXPECT_EQ((*ready)[0].session_id, "s1");
  ASSERT_TRUE(MarkInstallComplete(store(), "s1", "node-9"));
  ASSERT_TRUE(MarkInstallComplete(store(), "s1", ""));  // keeps the node id
  ASSERT_TRUE(MarkInstallReady(store(), "s1"));        // stays completed
  s = GetInstall(store(), "s1");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->completed_at);
  EXPECT_EQ(s->node_id, "node-9");
  ready = ListReadyInstalls(store());
  ASSERT_TRUE(ready);
  // Completing s1 took it off the ready list, and marking it ready once more did not put it back.
  // Only s2 remains.
  ASSERT_EQ(ready->size(), 1u);
  ASSERT_TRUE(MarkInstallFailed(store(), "s2"));
  // The first failure mark removes the session, so a repeat finds nothing and reports
  // ErrPendingInstallNotFound, as does a later read. Marking an unknown session ready is more
  // lenient and succeeds.
  auto gone = MarkInstallFailed(store(), "s2");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), types::ErrPendingInstallNotFound));
  auto missing = GetInstall(store(), "s2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), types::ErrPendingInstallNotFound));
  EXPECT_TRUE(MarkInstallReady(store(), "nobody"));  // no row is no error
}

// Each of the five test bodies runs once per mode, which makes ten tests.
INSTANTIATE_TEST_SUITE_P(Modes, PeerOpsTest, ::testing::Values(Mode::kMemory, Mode::kPostgres), ModeName);

}  // namespace
}  // namespace velnor::store::testing
