// The node tests' store: one fixture that runs every case against both
// storage modes (the memory node map on a real SQLite file, and PostgreSQL
// on the test script's server), with a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/hybrid_store_test_util.h"
#include "store/parts/nodes_ops.h"
#include "store/pg_test_util.h"
#include "store/row_mapping.h"
#include "store/row_mapping_columns.h"

namespace velnor::store::testing {

enum class Mode { kMemory, kPostgres };

inline std::string ModeName(const ::testing::TestParamInfo<Mode>& info) {
  return info.param == Mode::kMemory ? "Memory" : "Postgres";
}

class NodeStoreTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (pg()) {
      if (TestServerURL().empty()) GTEST_SKIP() << "VELNOR_TEST_PG_URL is not set (run under scripts/pg-test-server)";
      db_ = std::make_unique<TestDatabase>();
      ASSERT_TRUE(db_->ok());
    }
    Open();
  }
  void TearDown() override {
    if (store_) store_->Close().IgnoreError("test teardown");
  }

  bool pg() const { return GetParam() == Mode::kPostgres; }

  void Open() {
    auto config = TestConfig(dir_, &sink_, &clock_);
    if (pg()) config.pg_url = db_->url();
    config.hooks.exit_node_failover = [this](const std::string& id) {
      std::lock_guard lock(mu_);
      failovers_.push_back(id);
    };
    config.hooks.remove_peer_from_all_groups = [this](HybridStore&, const std::string& id) -> Status {
      std::lock_guard lock(mu_);
      removed_from_groups_.push_back(id);
      return Ok();
    };
    config.hooks.reconcile_default_exit_route_policy = [this](HybridStore&) -> Status {
      std::lock_guard lock(mu_);
      reconciles_++;
      return Ok();
    };
    auto s = NewHybridStore(config);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void Reopen() {
    ASSERT_TRUE(store_->Close());
    store_.reset();
    Open();
  }

  HybridStore& store() { return *store_; }

  // Stores node as it is, past every operation: the memory map, or a row
  // (a blank mesh IPv6 stays blank).
  void Put(const types::Node& node) {
    if (!pg()) {
      std::unique_lock lock(store_->mu());
      store_->MemoryLocked().nodes[node.id] = node;
      return;
    }
    std::string insert = std::string("INSERT INTO nodes (") + std::string(kNodeColumns) +
                         ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, "
                         "$18, $19, $20, $21, $22, $23, $24, $25, $26, $27, $28)";
    Exec(insert, NodeInsertArgs(node));
    if (node.mesh_ipv6.empty()) Exec("UPDATE nodes SET mesh_ipv6 = NULL WHERE id = $1", {node.id});
    for (const auto& e : node.endpoints) {
      Exec("INSERT INTO node_endpoints (node_id, endpoint) VALUES ($1, $2)", {node.id, e});
    }
  }

  void Exec(const std::string& sql, const SqlArgs& args = {}) {
    ASSERT_TRUE(pg());
    auto r = store_->DB()->Exec(Context::Background(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  types::Node Enrolled(std::string_view name, std::string_view key = "", std::string_view os = "linux",
                       std::string_view env = "server", std::string_view kind = "peer") {
    auto n = EnrollWithKind(*store_, name, key, os, env, kind);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : types::Node{};
  }

  std::optional<types::Node> Get(std::string_view id) {
    auto n = GetNode(*store_, id);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : std::nullopt;
  }

  Result<HeartbeatResult> Beat(const std::string& id, std::vector<std::string> endpoints = {},
                               std::string key = "", std::string os = "", std::string env = "") {
    HeartbeatReport r;
    r.node_id = id;
    r.endpoints = std::move(endpoints);
    r.e2e_public_key = std::move(key);
    r.os = std::move(os);
    r.env = std::move(env);
    return UpdateHeartbeat(*store_, r);
  }

  std::vector<std::string> failovers() {
    std::lock_guard lock(mu_);
    return failovers_;
  }

  TempDir dir_;
  core::MemorySink sink_;
  FakeClock clock_{Time::Date(2026, 3, 1, 12, 0, 0)};
  std::unique_ptr<TestDatabase> db_;
  std::shared_ptr<HybridStore> store_;

  std::mutex mu_;
  std::vector<std::string> failovers_;
  std::vector<std::string> removed_from_groups_;
  int reconciles_ = 0;
};

}  // namespace velnor::store::testing
