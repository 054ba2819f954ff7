// What the API object hands the heartbeat path: exposure settings and the
// direct-route check of a heartbeat's statistics.
#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "store/parts/nodes_ops.h"

namespace velnor::api {
namespace {

using testing::APIFixture;

// Returns a list that is present but empty, so the route check sees that rules were read and that
// none relates the pair.
class EmptyRules : public AccessRules {
 public:
  std::optional<std::vector<types::ACLRule>> ListACLs() override { return std::vector<types::ACLRule>{}; }
};

// An empty or unknown stored mode falls back to "normal", and the short form "strict" comes out as
// "strict_mesh_only". A node that does not exist has no settings at all.
TEST(AgentCallbacksTest, ExposureConfigOfStoredNodes) {
  APIFixture f;
  Handler& h = f.Build();
  EXPECT_FALSE(h.exposureConfigForNode("node-missing"));
  auto n = store::EnrollWithKind(*f.store, "laptop", "", "linux", "desktop", "peer");
  ASSERT_TRUE(n) << n.error().message();
  struct Case {
    const char* stored;
    const char* mode;
  } cases[] = {{"", "normal"}, {"strict", "strict_mesh_only"}, {"no-such-mode", "normal"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Each case edits a fresh copy of the enrolled record, so only the exposure mode differs
    // between them.
    types::Node edit = *n;
    edit.exposure_mode = c.stored;
    ASSERT_TRUE(store::UpdateNode(*f.store, n->id, edit));
    auto cfg = h.exposureConfigForNode(n->id);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->mode, c.mode);
    EXPECT_EQ(cfg->updated_at, f.clock.Now().UTC());
  }
}

// The stored id is moved to loaded + 7 behind the handler's back; the reply must still name the
// key held in memory.
TEST(AgentCallbacksTest, RepliesCarryTheRotationIDOfTheLoadedSSHKey) {
  APIFixture f;
  Handler& h = f.Build();
  const int64_t loaded = h.sshca().rotation_id;
  // A rotation stored while this process runs takes effect at its restart.
  f.Exec("INSERT INTO sshca_rotation (id, rotation_id, updated_at) VALUES (1, $1, $2) "
         "ON CONFLICT(id) DO UPDATE SET rotation_id = excluded.rotation_id",
         {loaded + 7, "2026-01-01T00:00:00Z"});
  EXPECT_EQ(h.sshcaRotationID(), loaded);
}

// The path must be "direct" in lower case and the peer id must not be blank: "Direct", a peer of
// two spaces and "relay" all record nothing, nor does a null statistics pointer.
TEST(AgentCallbacksTest, OnlyExactDirectRoutesToNamedPeersAreChecked) {
  HandlerServices s;
  s.access_rules = std::make_shared<EmptyRules>();  // no rule relates any pair
  APIFixture f(false, s);
  Handler& h = f.Build();
  auto route = [](std::string path, std::string peer) {
    types::MeshRouteStats r;
    r.path = std::move(path);
    r.peer_id = std::move(peer);
    return r;
  };
  types::NodeStats stats;
  stats.mesh_routes.push_back(route("Direct", "node-b"));
  stats.mesh_routes.push_back(route("direct", "  "));
  stats.mesh_routes.push_back(route("relay", "node-b"));
  h.observeHeartbeatRoutes("node-a", &stats);
  h.observeHeartbeatRoutes("node-a", nullptr);
  EXPECT_TRUE(f.Events().empty());

  // The three ignored routes stay in the list, so the single event can only come from this fourth
  // one.
  stats.mesh_routes.push_back(route("direct", "node-b"));
  h.observeHeartbeatRoutes("node-a", &stats);
  auto events = f.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "mesh.direct_pair_no_policy");
  // The same pair within its cool-down records nothing more.
  h.observeHeartbeatRoutes("node-a", &stats);
  EXPECT_EQ(f.Events().size(), 1u);
}

}  // namespace
}  // namespace velnor::api
