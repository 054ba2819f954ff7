#include "cmd/coordinator/readiness.h"

#include <gtest/gtest.h>

#include "store/hybrid_store_state.h"
#include "store/hybrid_store_test_util.h"

namespace velnor {
namespace {

std::shared_ptr<store::HybridStore> OpenStore(const std::string& path, core::MemorySink& sink) {
  store::HybridStoreConfig c;
  c.sqlite_path = path;
  c.logger = std::make_shared<core::Logger>("coordinator", &sink);
  auto s = store::NewHybridStore(std::move(c));
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? *s : nullptr;
}

void PutNode(store::HybridStore& s, std::string id, std::string mesh_ip) {
  types::Node n;
  n.id = id;
  n.mesh_ip = std::move(mesh_ip);
  std::unique_lock lock(s.mu());
  s.MemoryLocked().nodes[id] = store::SharedNode(std::move(n));
}

TEST(ReadinessTest, NodeAddressIssuesMakeTheServiceNotReady) {
  store::testing::TempDir dir;
  core::MemorySink sink;
  auto s = OpenStore(dir.File("store.db"), sink);
  ASSERT_TRUE(s);
  auto ready = CoordinatorReadiness(s);
  EXPECT_TRUE(ready(Context::Background())) << "no nodes, no PostgreSQL";

  PutNode(*s, "node-a", "100.64.0.1");
  PutNode(*s, "node-b", "100.64.0.2");
  EXPECT_TRUE(ready(Context::Background()));
  EXPECT_EQ(NodeAddressIssueCount(*s), 0u);

  PutNode(*s, "node-c", "100.64.0.2");
  auto st = ready(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "node address integrity failed: 1 issue(s)");

  PutNode(*s, "node-c", "100.64.0.3");
  EXPECT_TRUE(ready(Context::Background())) << "readiness follows the current nodes";
  ASSERT_TRUE(s->Close());
}

}  // namespace
}  // namespace velnor
