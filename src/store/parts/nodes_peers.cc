// The peer list: every stored node as the mesh and the console see it.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/nodes_integrity.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/site_gateway_ops.h"
#include "store/parts/site_gateway_state.h"
#include "types/addressing.h"
#include "types/router_exit_rules.h"

namespace velnor::store {

namespace {

constexpr Duration kOnlineWindow = Duration::Seconds(120);

using ExitByPeer = std::map<std::string, types::RouterExitAccessResponse>;

types::PeerStatus PeerEntry(const types::Node& n, Time now, const std::set<std::string>& linked,
                            const ExitByPeer& exits) {
  types::PeerStatus p;
  p.id = n.id;
  p.name = n.name;
  p.mesh_ip = n.mesh_ip;
  p.mesh_ipv6 = n.mesh_ipv6.empty() ? types::MeshIPv6FromMeshIP(n.mesh_ip) : n.mesh_ipv6;
  p.dns_name = n.dns_name;
  p.kind = types::NormalizeNodeKind(n.kind);
  p.last_seen = n.last_seen;
  if (n.last_seen.IsZero()) {
    p.status = "unknown";
  } else {
    p.status = now.Sub(n.last_seen) <= kOnlineWindow ? "online" : "offline";
  }
  if (!n.endpoints.empty()) p.endpoints = n.endpoints;  // none is written as null
  p.e2e_public_key = n.e2e_public_key;
  p.agent_version = n.agent_version;
  // A router gateway's peer shows no selection (its stored one stays); the
  // router LAN exit nodes come with the router exit access.
  if (linked.empty() || !linked.count(std::string(TrimSpace(n.id)))) p.selected_exit_node_id = n.selected_exit_node_id;
  if (auto it = exits.find(std::string(TrimSpace(n.id))); it != exits.end()) {
    if (auto ids = types::RouterExitAccessPeerIDs(it->second); !ids.empty()) {
      p.router_lan_exit_node_id = ids.front();
      p.router_lan_exit_node_ids = std::move(ids);
    }
  }
  return p;
}

}  // namespace

Result<std::vector<types::PeerStatus>> ListPeers(HybridStore& store) {
  // Before any store lock (the site-gateway mutex comes first). The mesh's
  // peer list does not wait for a readable gateway document.
  auto linked_read = SiteGatewayLinkedPeerIDs(store);
  std::set<std::string> linked = linked_read ? std::move(*linked_read) : std::set<std::string>();
  auto exits_read = linked.empty() ? Result<ExitByPeer>(ExitByPeer()) : ActiveRouterExitAccessByPeer(store);
  ExitByPeer exits = exits_read ? std::move(*exits_read) : ExitByPeer();
  NodeMap nodes;
  if (store.HasPostgreSQL()) {
    VELNOR_ASSIGN_OR_RETURN(auto list, ListNodes(store));
    for (auto& n : list) {
      std::string id = n.id;
      nodes.insert_or_assign(std::move(id), SharedNode(std::move(n)));
    }
  } else {
    // Pointer copies only: the lock is held for a moment, whatever the nodes
    // carry (statistics, inventories).
    StoreReadLock lock(store.mu());
    nodes = store.MemoryLocked().nodes;
  }
  Time now = store.clock().Now();
  std::vector<types::PeerStatus> out;
  out.reserve(nodes.size());
  for (const auto& [id, node] : nodes) out.push_back(PeerEntry(*node, now, linked, exits));
  AnnotatePeerAddressIssues(out, NodeAddressIssuesFromMap(nodes));
  return out;
}

Result<PeerCount> CountPeers(HybridStore& store) {
  PeerCount c;
  Time now = store.clock().Now();
  auto count = [&](std::string_view kind, Time last_seen) {
    std::string k = types::NormalizeNodeKind(kind);
    if (k != types::kNodeKindCore && k != types::kNodeKindPeer) return;
    c.counted++;
    // PeerEntry's "online".
    if (!last_seen.IsZero() && now.Sub(last_seen) <= kOnlineWindow) c.online++;
  };
  if (store.HasPostgreSQL()) {
    auto ctx = HybridStore::DBContext();
    auto rows = store.DB()->Exec(ctx.ctx, "SELECT kind, last_seen FROM nodes");
    ctx.cancel();
    if (!rows) return Fail(rows.error());
    for (auto row : *rows) {
      std::string kind;
      Time last_seen;
      if (row.ScanAll(&kind, &last_seen)) count(kind, last_seen);
    }
    return c;
  }
  StoreReadLock lock(store.mu());
  for (const auto& [id, node] : store.MemoryLocked().nodes) count(node->kind, node->last_seen);
  return c;
}

std::optional<Time> PeerStatusesKeptUntil(const std::vector<types::PeerStatus>& peers) {
  std::optional<Time> until;
  for (const auto& p : peers) {
    if (p.status != "online") continue;
    Time last = p.last_seen.Add(kOnlineWindow);
    if (!until || last.Before(*until)) until = last;
  }
  return until;
}

}  // namespace velnor::store
