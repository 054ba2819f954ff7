// The node tests' store: the two-mode store fixture with the node hooks
// recorded and node helpers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "store/parts/nodes_ops.h"
#include "store/parts/store_mode_test_util.h"
#include "store/row_mapping.h"
#include "store/row_mapping_columns.h"

namespace velnor::store::testing {

// The hooks installed here only record their calls and report success, so a test can check which
// follow-ups an operation triggered. They capture this, so the store must not call them once the
// fixture is gone.
class NodeStoreTest : public StoreModeTest {
 protected:
  void Configure(HybridStoreConfig& config) override {
    config.hooks.exit_node_failover = [this](HybridStore&, const std::string& id) {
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
  }

  // Stores node as it is, past every operation: the memory map, or a row
  // (a blank mesh IPv6 stays blank).
  void Put(const types::Node& node) {
    // The memory branch replaces whatever entry has the same id. It neither signals a change nor
    // touches the allocation index, unlike the real operations.
    if (!pg()) {
      store::StoreWriteLock lock(store_->mu());
      store_->MemoryLocked().nodes[node.id] = node;
      return;
    }
    // The 28 placeholders have to match kNodeColumns and NodeInsertArgs in number and order; a new
    // column needs all three changed.
    std::string insert = std::string("INSERT INTO nodes (") + std::string(kNodeColumns) +
                         ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, "
                         "$18, $19, $20, $21, $22, $23, $24, $25, $26, $27, $28)";
    Exec(insert, NodeInsertArgs(node));
    if (node.mesh_ipv6.empty()) Exec("UPDATE nodes SET mesh_ipv6 = NULL WHERE id = $1", {node.id});
    for (const auto& e : node.endpoints) {
      Exec("INSERT INTO node_endpoints (node_id, endpoint) VALUES ($1, $2)", {node.id, e});
    }
  }

  types::Node Enrolled(std::string_view name, std::string_view key = "", std::string_view os = "linux",
                       std::string_view env = "server", std::string_view kind = "peer") {
    // A failed enrolment marks the test failed but does not stop it: the caller goes on with an
    // empty node whose id is blank.
    auto n = EnrollWithKind(*store_, name, key, os, env, kind);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : types::Node{};
  }

  std::optional<types::Node> Get(std::string_view id) {
    // A read error and an absent node both come back as nullopt, but only the error fails the
    // test.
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

  // Guards the three records below. Only failovers_ has a locking accessor, so a test that reads
  // the other two while an operation may still run has to take mu_ itself.
  std::mutex mu_;
  std::vector<std::string> failovers_;
  std::vector<std::string> removed_from_groups_;
  int reconciles_ = 0;
};

}  // namespace velnor::store::testing
