// The DNS-name plan and the allocators' view of taken names.
#include <gtest/gtest.h>

#include "store/parts/nodes_dns.h"
#include "store/parts/nodes_test_util.h"

namespace velnor::store {
namespace {

// Checks how names under velnor.mesh are repaired, reserved and allocated. A table of node sets
// goes through PlanNodeDNSRepairs, and each plan is then applied and planned again to show that it
// settles. The reservation test works on a bare name set. The allocator test puts nodes straight
// into a store's memory map and asks for names while it holds the write lock.
NodeDNSAssignment A(std::string id, std::string name, std::string dns, int64_t registered) {
  return {std::move(id), std::move(name), std::move(dns), Time::FromUnix(registered)};
}

TEST(NodeDNSPlanTest, EarliestHolderKeepsAndOthersGetTheirOwnName) {
  // Registration time ranks the nodes, not their place in the list: "late" comes first in its case
  // and still loses. Ids compare as text, so "node-10" is smaller than "node-2" and keeps the
  // name. The 64-letter label is one over the DNS limit of 63.
  struct Case {
    std::string what;
    std::vector<NodeDNSAssignment> nodes;
    // Node id to new name, only for nodes that must change; an empty map means that every node
    // keeps its name.
    std::map<std::string, std::string> plan;
  } cases[] = {
      {"empty", {}, {}},
      {"valid names stay", {A("n1", "x", "a.velnor.mesh", 1), A("n2", "y", "b.velnor.mesh", 2)}, {}},
      {"canonical form", {A("n1", "web", "Web.VELNOR.mesh.", 1)}, {{"n1", "web.velnor.mesh"}}},
      {"refused names",
       {A("n1", "Other Zone", "x.example.com", 1), A("n2", "two", "two.labels.velnor.mesh", 2),
        A("n3", "u", "under_score.velnor.mesh", 3), A("n4", "", "", 4),
        A("n5", "long", std::string(64, 'a') + ".velnor.mesh", 5)},
       {{"n1", "other-zone.velnor.mesh"}, {"n2", "two.velnor.mesh"}, {"n3", "u.velnor.mesh"},
        {"n4", "node.velnor.mesh"}, {"n5", "long.velnor.mesh"}}},
      {"contested: earlier registration wins",
       {A("late", "later", "db.velnor.mesh", 2), A("early", "first", "db.velnor.mesh", 1)},
       {{"late", "later.velnor.mesh"}}},
      {"contested: equal times, smaller id wins",
       {A("node-2", "two", "db.velnor.mesh", 1), A("node-10", "ten", "db.velnor.mesh", 1)},
       {{"node-2", "two.velnor.mesh"}}},
      {"loser's own name taken too", {A("a", "db", "db.velnor.mesh", 1), A("b", "db", "db.velnor.mesh", 2)},
       {{"b", "db-2.velnor.mesh"}}},
      {"a refused name takes what its node name asks for",
       {A("a", "db", "bad_name", 1), A("b", "bee", "db.velnor.mesh", 2)},
       {{"a", "db.velnor.mesh"}, {"b", "bee.velnor.mesh"}}},
      {"names move between nodes",
       {A("A", "b", "bad_name", 1), A("B", "a", "b.velnor.mesh", 2), A("C", "c", "a.velnor.mesh", 3)},
       {{"A", "b.velnor.mesh"}, {"B", "a.velnor.mesh"}, {"C", "c.velnor.mesh"}}},
      {"blank ids are skipped", {A("  ", "x", "bad", 1)}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlanNodeDNSRepairs(c.nodes), c.plan) << c.what;
    // A repaired set plans nothing the second time.
    std::vector<NodeDNSAssignment> after = c.nodes;
    for (auto& n : after) {
      if (auto it = c.plan.find(n.id); it != c.plan.end()) n.dns_name = it->second;
    }
    EXPECT_TRUE(PlanNodeDNSRepairs(after).empty()) << c.what;
  }
  EXPECT_EQ(NodeDNSRepairStagingName(1700000000123, 2), "repair-1700000000123-2.velnor.mesh");
}

TEST(NodeDNSPlanTest, ReservingCountsEachCanonicalNameOnce) {
  UsedDNSNames used;
  // Spaces, capitals and the trailing dot go before the name is stored, so the next call meets the
  // same entry and reports nothing new.
  EXPECT_EQ(ReserveExistingMagicDNS(used, " DB.velnor.mesh. "), std::make_pair(std::string("db.velnor.mesh"), true));
  EXPECT_EQ(ReserveExistingMagicDNS(used, "db.velnor.mesh"), std::make_pair(std::string(), false));
  EXPECT_EQ(ReserveExistingMagicDNS(used, "db"), std::make_pair(std::string(), false));
  EXPECT_EQ(used.size(), 1u);
}

TEST(NodeDNSAllocatorTest, NodesWithoutAUsableNameHoldTheNameTheirNodeNameAsksFor) {
  testing::TempDir dir;
  core::MemorySink sink;
  // Declared after dir and sink, so it is destroyed before them; the configuration holds a pointer
  // to the sink.
  auto store = *NewHybridStore(testing::TestConfig(dir, &sink));
  // Writes to the map directly, because the cases need refused and duplicate names. The lock ends
  // with each call, which lets the test take its own afterwards.
  auto put = [&](std::string id, std::string name, std::string dns) {
    types::Node n = testing::TestNode(id, "100.64.0.9");
    n.name = std::move(name);
    n.dns_name = std::move(dns);
    store::StoreWriteLock lock(store->mu());
    store->MemoryLocked().nodes[n.id] = n;
  };
  put("n1", "db", "refused_name");
  put("n2", "web", "shared.velnor.mesh");
  put("n3", "api", "shared.velnor.mesh");  // one of the two holders counts as holding "api"
  store::StoreWriteLock lock(store->mu());
  // The stored "refused_name" is unusable, so n1 counts as holding "db" and the next free name
  // carries -2.
  EXPECT_EQ(AllocateUniqueDNSNameMemoryLocked(*store, "db"), "db-2.velnor.mesh");
  EXPECT_EQ(AllocateUniqueDNSNameMemoryLocked(*store, "shared"), "shared-2.velnor.mesh");
  std::string other = AllocateUniqueDNSNameMemoryLocked(*store, "api");
  std::string web = AllocateUniqueDNSNameMemoryLocked(*store, "web");
  // Either n2 or n3 may keep "shared", so only one of the two results has to show a suffix.
  EXPECT_TRUE(other == "api-2.velnor.mesh" || web == "web-2.velnor.mesh") << other << " " << web;
  // Leaving a node out frees the name it holds.
  EXPECT_EQ(AllocateUniqueDNSNameMemoryLocked(*store, "db", "n1"), "db.velnor.mesh");
  // The guard would otherwise hold the lock until the end of the scope, across Close.
  lock.Unlock();
  ASSERT_TRUE(store->Close());
}

}  // namespace
}  // namespace velnor::store
