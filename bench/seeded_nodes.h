// A side store of enrolled nodes, each with its node token, as the
// coordinator would have saved it: benchmarks of the binary on its
// embedded store start from it, since enrolment needs auth keys, which
// only PostgreSQL keeps.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/credentials_ops.h"
#include "store/snapshot.h"

namespace velnor::bench {

inline std::string NodeID(int i) { return fmt::format("node-{}", 1700000000000000000LL + i); }
inline std::string NodeToken(int i) { return fmt::format("nt-bench-{:08d}-0123456789abcdef", i); }
inline std::string MeshIP(int n) { return fmt::format("100.{}.{}.{}", 64 + n / 65536, (n / 256) % 256, n % 256); }

// Writes the side store at path: n nodes, NodeID(i) with NodeToken(i).
inline bool SeedStore(const std::string& path, int n) {
  store::HybridStoreConfig c;
  c.sqlite_path = path;
  auto s = store::NewHybridStore(std::move(c));
  if (!s) {
    std::fprintf(stderr, "seed store: %s\n", s.error().message().c_str());
    return false;
  }
  {
    store::StoreWriteLock lock((*s)->mu());
    auto& mem = (*s)->MemoryLocked();
    for (int i = 0; i < n; i++) {
      types::Node node;
      node.id = NodeID(i);
      node.name = fmt::format("bench-{}", i);
      node.mesh_ip = MeshIP(i + 1);
      node.mesh_ipv6 = fmt::format("fd76:656c:6e6f::{:x}:{:x}", (i + 1) >> 16, (i + 1) & 0xffff);
      node.dns_name = fmt::format("bench-{}.velnor.mesh", i);
      node.registered_at = Time::Date(2026, 1, 1).Add(Duration::Seconds(i));
      node.last_seen = node.registered_at;
      node.endpoints = std::vector<std::string>{"203.0.113.10:51820"};
      node.e2e_public_key = fmt::format("pk-bench-{}", i);
      node.kind = "peer";
      node.os = "linux";
      node.env = "server";
      node.agent_version = "1.4.2";
      mem.nodes[node.id] = node;
      types::APIToken t;
      t.id = fmt::format("apitoken-bench-{}", i);
      t.name = "node:" + node.id;
      t.secret_hash = store::APITokenSecretDigest(NodeToken(i));
      t.scopes = std::vector<std::string>{"heartbeat", "read"};
      t.created_at = node.registered_at;
      t.updated_at = node.registered_at;
      mem.api_tokens[t.id] = t;
    }
    (*s)->NotifyLocked();
    // In this thread: the loop's low-priority save may wait long for a
    // core on a busy machine.
    auto [ctx, cancel] = store::HybridStore::DBContext();
    Status saved = store::SaveSnapshotLocked(**s, ctx);
    cancel();
    if (!saved) {
      std::fprintf(stderr, "seed store: %s\n", saved.error().message().c_str());
      return false;
    }
  }
  return (*s)->Close().has_value();
}

}  // namespace velnor::bench
