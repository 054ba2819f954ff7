// The peer list: every stored node as the mesh and the console see it.
#include <locale.h>
#include <string.h>

#include <algorithm>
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
  p.status = std::string(types::PeerStatusAt(n.last_seen, now));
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

types::PeerStatus PeerEntryAt(const types::Node& node, Time now) { return PeerEntry(node, now, {}, {}); }

Result<bool> PeerEntriesNeedGateways(HybridStore& store) {
  VELNOR_ASSIGN_OR_RETURN(std::set<std::string> linked, SiteGatewayLinkedPeerIDs(store));
  return !linked.empty();
}

struct EndpointOrder::Collation {
  bool known = false;
  bool bytes = false;  // C or POSIX: byte order
  locale_t locale = nullptr;
  ~Collation() {
    if (locale != nullptr) freelocale(locale);
  }
};

EndpointOrder::EndpointOrder(std::shared_ptr<HybridStore> store) : store_(std::move(store)) {}
EndpointOrder::~EndpointOrder() = default;

const EndpointOrder::Collation* EndpointOrder::Learn() {
  std::lock_guard lock(mu_);
  if (collation_) return collation_.get();
  auto c = std::make_unique<Collation>();
  if (!store_->HasPostgreSQL()) {
    c->known = true;  // reads give the order the heartbeat wrote
  } else {
    auto ctx = HybridStore::DBContext();
    auto rows = store_->DB()->Exec(ctx.ctx,
                                   "SELECT datcollate, datlocprovider::text FROM pg_database "
                                   "WHERE datname = current_database()");
    ctx.cancel();
    // A failed read is tried again next time.
    if (!rows || rows->Rows() != 1) return nullptr;
    std::string collate, provider;
    if (!rows->At(0).ScanAll(&collate, &provider)) return nullptr;
    // The libc provider orders text by strcoll in the database's locale,
    // equal texts by their bytes; an ICU collation is not reproduced here.
    if (provider == "c") {
      if (collate == "C" || collate == "POSIX") {
        c->known = c->bytes = true;
      } else if (locale_t l = newlocale(LC_COLLATE_MASK, collate.c_str(), nullptr); l != nullptr) {
        c->known = true;
        c->locale = l;
      }
    }
  }
  collation_ = std::move(c);
  return collation_.get();
}

bool EndpointOrder::Apply(std::vector<std::string>& endpoints) {
  if (endpoints.size() < 2) return true;
  const Collation* c = Learn();
  if (c == nullptr || !c->known) return false;
  if (!store_->HasPostgreSQL()) return true;
  if (c->bytes) {
    std::sort(endpoints.begin(), endpoints.end());
    return true;
  }
  std::sort(endpoints.begin(), endpoints.end(), [c](const std::string& a, const std::string& b) {
    int r = strcoll_l(a.c_str(), b.c_str(), c->locale);
    return r != 0 ? r < 0 : a < b;
  });
  return true;
}

Result<PeerCount> CountPeers(HybridStore& store) {
  PeerCount c;
  Time now = store.clock().Now();
  auto count = [&](std::string_view kind, Time last_seen) {
    std::string k = types::NormalizeNodeKind(kind);
    if (k != types::kNodeKindCore && k != types::kNodeKindPeer) return;
    c.counted++;
    if (types::PeerStatusAt(last_seen, now) == "online") c.online++;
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
    Time last = types::PeerOnlineUntil(p.last_seen);
    if (!until || last.Before(*until)) until = last;
  }
  return until;
}

}  // namespace velnor::store
