// Router gateways as operators manage them (read, rename, delete) and the
// routers' inventory reports.
#include <mutex>

#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/parts/credentials_ops.h"
#include "store/parts/exit_route_ops.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/site_gateway_internal.h"
#include "store/parts/site_gateway_ops.h"

namespace velnor::store {

namespace {

using types::FirstNonEmpty;
using types::Refuse;

// The report's linked node, checked against what the report says of it.
SiteGatewayResult<types::Node> ValidateRouterGatewayPeerIdentity(HybridStore& store,
                                                                 const types::RouterGatewayInventoryReport& r) {
  // Both the peer id and the node's own record are checked here, and the first failing check
  // decides the code the router sees.
  std::string peer(TrimSpace(r.linked_peer_id));
  if (peer.empty()) return Refuse(400, "ROUTER_GATEWAY_PEER_REQUIRED", "linked_peer_id is required");
  auto node = GetNode(store, peer);
  // The lookup has two layers: a failed read is reported as unavailable, while a read that worked
  // but found no node is a 400 that blames the report.
  if (!node) return std::unexpected(sitegw::Unavailable());
  if (!*node) return Refuse(400, "ROUTER_GATEWAY_PEER_NOT_FOUND", "linked peer was not found");
  const types::Node& n = **node;
  if (!sitegw::CanRoute(n)) {
    return Refuse(400, "ROUTER_GATEWAY_ROUTE_REQUIRED", "linked peer must report route management capability");
  }
  std::string_view rv4 = TrimSpace(r.mesh_ip), nv4 = TrimSpace(n.mesh_ip);
  if (!rv4.empty() && !nv4.empty() && rv4 != nv4) {
    return Refuse(400, "ROUTER_GATEWAY_MESH_IP_MISMATCH", "reported mesh_ip does not match linked peer");
  }
  std::string_view rv6 = TrimSpace(r.mesh_ipv6), nv6 = TrimSpace(n.mesh_ipv6);
  if (!rv6.empty() && !nv6.empty() && rv6 != nv6) {
    return Refuse(400, "ROUTER_GATEWAY_MESH_IPV6_MISMATCH", "reported mesh_ipv6 does not match linked peer");
  }
  // The node is handed back so that the caller can fall back on its mesh addresses without a
  // second lookup.
  return n;
}

}  // namespace

// A read that may also write: the policy fields are refreshed on the way out, and a change is
// saved before the gateway is returned.
SiteGatewayResult<std::optional<types::RouterGateway>> GetRouterGateway(HybridStore& store,
                                                                        std::string_view gateway_id) {
  std::string gid(TrimSpace(gateway_id));
  // A blank id or a store without SQLite reads as "no such gateway" here, whereas rename and
  // delete answer unavailable when SQLite is missing.
  if (gid.empty() || !store.HasSQLite()) return std::optional<types::RouterGateway>();
  // The policy context is fetched before the mutex is taken, an order that rename and inventory
  // share. The local shared_ctx must outlive ctx, which is only a raw pointer into it.
  auto shared_ctx = SharedSiteGatewayPolicyContext(store);
  if (!shared_ctx) return std::unexpected(sitegw::Unavailable());
  const SiteGatewayPolicyContext* ctx = shared_ctx->get();
  // Declared before doc, so the document is destroyed first, while the mutex is still held.
  std::lock_guard<std::mutex> l(store.site_gateway_mu());
  Time now = store.clock().Now().UTC();
  auto doc = OpenSiteGatewayDocLocked(store, now);
  if (!doc) return std::unexpected(SiteGatewayOpErrorOf(doc.error()));
  SiteGatewayState& s = doc->state();
  if (!s.gateways.contains(gid)) {
    // Once the document is open, each way out ends it with either Unchanged or CommitTouched; a
    // new early return has to do the same.
    doc->Unchanged();
    return std::optional<types::RouterGateway>();
  }
  if (RefreshGatewayPolicyFieldsLocked(s, gid, now, *ctx)) {
    doc->Touch(SiteGatewaySection::kGateways, gid);
    doc->Touch(SiteGatewaySection::kPolicyVersions, gid);
    doc->CommitTouched().IgnoreError("the gateway is still shown; the next read writes again");
  } else {
    doc->Unchanged();
  }
  return std::optional(s.gateways[gid]);
}

SiteGatewayResult<types::RouterGateway> UpdateRouterGateway(HybridStore& store, std::string_view gateway_id,
                                                            std::string_view name) {
  if (!store.HasSQLite()) return std::unexpected(sitegw::Unavailable());
  std::string gid(TrimSpace(gateway_id)), n(TrimSpace(name));
  if (gid.empty()) return Refuse(400, "ROUTER_GATEWAY_ID_REQUIRED", "router gateway id is required");
  if (n.empty()) return Refuse(400, "ROUTER_GATEWAY_NAME_REQUIRED", "router gateway name is required");
  // The limit counts code points rather than bytes, so 128 two-byte letters pass although they
  // take 256 bytes; the 129th character is refused.
  if (CodePoints(n) > 128) return Refuse(400, "ROUTER_GATEWAY_NAME_TOO_LONG", "router gateway name is too long");
  auto shared_ctx = SharedSiteGatewayPolicyContext(store);
  if (!shared_ctx) return std::unexpected(sitegw::Unavailable());
  const SiteGatewayPolicyContext* ctx = shared_ctx->get();
  std::lock_guard<std::mutex> l(store.site_gateway_mu());
  Time now = store.clock().Now().UTC();
  auto doc = OpenSiteGatewayDocLocked(store, now);
  if (!doc) return std::unexpected(SiteGatewayOpErrorOf(doc.error()));
  SiteGatewayState& s = doc->state();
  auto it = s.gateways.find(gid);
  if (it == s.gateways.end()) {
    doc->Unchanged();
    return Refuse(404, "ROUTER_GATEWAY_NOT_FOUND", "router gateway not found");
  }
  it->second.name = n;
  // The override is what makes the rename last: inventory reports pick name_override before their
  // own name, so a gateway renamed to "Attic" stays "Attic" when its router next reports
  // "router-1".
  it->second.name_override = n;
  it->second.updated_at = now;
  // Pairings hold their own copy of the gateway name, so each matching one is changed too and
  // touched under its pairing id, not the gateway id.
  for (auto& [pid, p] : s.pairings) {
    if (p.router_gateway_id != gid) continue;
    p.name = n;
    p.updated_at = now;
    doc->Touch(SiteGatewaySection::kPairings, pid);
  }
  s.updated_at = now;
  // The result is not needed here, since the rename alone already requires both sections to be
  // touched.
  RefreshGatewayPolicyFieldsLocked(s, gid, now, *ctx);
  doc->Touch(SiteGatewaySection::kGateways, gid);
  doc->Touch(SiteGatewaySection::kPolicyVersions, gid);
  if (auto w = doc->CommitTouched(); !w) return std::unexpected(SiteGatewayOpErrorOf(w.error()));
  return s.gateways[gid];
}

// Returns true when a gateway was removed and false for a blank or unknown id, so repeating a
// successful delete is not an error.
SiteGatewayResult<bool> DeleteRouterGateway(HybridStore& store, std::string_view gateway_id) {
  if (!store.HasSQLite()) return std::unexpected(sitegw::Unavailable());
  std::string gid(TrimSpace(gateway_id));
  if (gid.empty()) return false;
  std::lock_guard<std::mutex> l(store.site_gateway_mu());
  Time now = store.clock().Now().UTC();
  auto doc = OpenSiteGatewayDocLocked(store, now);
  if (!doc) return std::unexpected(SiteGatewayOpErrorOf(doc.error()));
  SiteGatewayState& s = doc->state();
  if (!s.gateways.contains(gid)) {
    doc->Unchanged();
    return false;
  }
  // The credentials go first, both name forms, so that a gateway is only
  // removed once nothing can report for it; a failure leaves it for a retry.
  Status site = RevokeAPITokensByNameExcept(store, std::string(types::kSiteGatewayTokenPrefix) + gid, now, "");
  // Runs even if the first revocation failed; the two results are judged together below, and a
  // retry goes through both again.
  Status router = RevokeAPITokensByNameExcept(store, std::string(types::kRouterGatewayTokenPrefix) + gid, now, "");
  if (!site || !router) {
    doc->Unchanged();
    store.logger().Warn("router_gateway_revoke_failed",
                        {{"router_gateway_id", gid}, {"error", !site ? site.error() : router.error()}});
    return std::unexpected(sitegw::Unavailable());
  }
  // These maps are keyed by gateway id. The erasures and the list of touched sections below must
  // stay in step, as touching is how the commit learns which entries changed.
  s.gateways.erase(gid);
  s.networks.erase(gid);
  s.devices.erase(gid);
  s.policy_statuses.erase(gid);
  s.exit_access.erase(gid);
  s.exit_statuses.erase(gid);
  s.policy_versions.erase(gid);
  for (auto section : {SiteGatewaySection::kGateways, SiteGatewaySection::kNetworks, SiteGatewaySection::kDevices,
                       SiteGatewaySection::kPolicyStatuses, SiteGatewaySection::kExitAccess,
                       SiteGatewaySection::kExitStatuses, SiteGatewaySection::kPolicyVersions}) {
    doc->Touch(section, gid);
  }
  // Resources are keyed by their own id, so they are found by scanning. The key is touched inside
  // the predicate because it is gone once the entry is erased.
  std::erase_if(s.resources, [&](const auto& kv) {
    bool gone = kv.second.router_gateway_id == gid;
    if (gone) doc->Touch(SiteGatewaySection::kResources, kv.first);
    return gone;
  });
  // Pairings are kept as revoked records instead of being erased.
  for (auto& [pid, p] : s.pairings) {
    if (p.router_gateway_id != gid) continue;
    p.status = std::string(types::kPairingStatusRevoked);
    p.status_message = "router gateway disconnected";
    p.updated_at = now;
    doc->Touch(SiteGatewaySection::kPairings, pid);
  }
  s.updated_at = now;
  if (auto w = doc->CommitTouched(); !w) return std::unexpected(SiteGatewayOpErrorOf(w.error()));
  return true;
}

// Only updates: a gateway that does not exist yet, or has no linked peer, is refused with 404.
// Checks on the report and its node come before the lock; those that need the stored gateway come
// after it.
SiteGatewayResult<types::RouterGateway> UpsertRouterGatewayInventory(HybridStore& store,
                                                                     const types::RouterGatewayInventoryReport& report) {
  std::string gid(TrimSpace(report.router_gateway_id));
  if (gid.empty()) return Refuse(400, "ROUTER_GATEWAY_ID_REQUIRED", "router_gateway_id is required");
  if (TrimSpace(report.contract_version) != types::kSiteGatewayContractVersion) {
    return Refuse(400, "SITE_GATEWAY_CONTRACT_VERSION_REQUIRED", "site gateway contract version is required");
  }
  if (!store.HasSQLite()) return std::unexpected(sitegw::Unavailable());
  auto node = ValidateRouterGatewayPeerIdentity(store, report);
  if (!node) return std::unexpected(node.error());
  auto status = types::NormalizeRouterGatewayStatus(report.status, report.enabled);
  if (!status) return std::unexpected(status.error());
  Time received = store.clock().Now().UTC();
  // A report without a timestamp counts as made when it was received.
  Time reported = report.reported_at.IsZero() ? received : report.reported_at;
  std::string peer(TrimSpace(report.linked_peer_id));
  auto shared_ctx = SharedSiteGatewayPolicyContext(store);
  if (!shared_ctx) return std::unexpected(sitegw::Unavailable());
  const SiteGatewayPolicyContext* ctx = shared_ctx->get();
  types::RouterGateway stored;
  {
    std::lock_guard<std::mutex> l(store.site_gateway_mu());
    // Read again because waiting for the mutex may take time: received bounds last_seen, while now
    // stamps the stored changes.
    Time now = store.clock().Now().UTC();
    auto doc = OpenSiteGatewayDocLocked(store, now);
    if (!doc) return std::unexpected(SiteGatewayOpErrorOf(doc.error()));
    SiteGatewayState& s = doc->state();
    auto it = s.gateways.find(gid);
    if (it == s.gateways.end() || TrimSpace(it->second.linked_peer_id).empty()) {
      doc->Unchanged();
      return Refuse(404, "ROUTER_GATEWAY_NOT_REGISTERED", "router gateway setup is required before inventory reports");
    }
    // A report can never move a gateway to another node; the stored link decides.
    if (TrimSpace(it->second.linked_peer_id) != peer) {
      doc->Unchanged();
      return Refuse(409, "ROUTER_GATEWAY_REBIND_FORBIDDEN", "router gateway is already linked to another peer");
    }
    // Networks are normalized before any gateway field is assigned, so a refused list leaves the
    // state as it was. Devices are then normalized against the accepted networks.
    auto networks = types::NormalizeGatewayNetworks(gid, report.networks, now);
    if (!networks) {
      doc->Unchanged();
      return std::unexpected(networks.error());
    }
    std::vector<types::RouterGatewayDevice> devices = types::NormalizeGatewayDevices(gid, report.devices, *networks);
    types::RouterGateway& g = it->second;
    g.id = gid;
    // The first non-empty value wins: the operator's name, the reported name, the stored name,
    // then the id.
    g.name = FirstNonEmpty(g.name_override, report.name, g.name, gid);
    g.linked_peer_id = peer;
    // Mesh addresses fall back to the linked node rather than to the stored gateway, so an old
    // address is not carried over. The product and version fields below do keep their stored value
    // when the report leaves them blank.
    g.mesh_ip = FirstNonEmpty(report.mesh_ip, node->mesh_ip);
    g.mesh_ipv6 = FirstNonEmpty(report.mesh_ipv6, node->mesh_ipv6);
    g.router_product = FirstNonEmpty(report.product, g.router_product);
    g.router_version = FirstNonEmpty(report.router_version, g.router_version);
    g.router_instance_id = FirstNonEmpty(report.router_instance_id, g.router_instance_id);
    g.integration_version = FirstNonEmpty(report.integration_version, g.integration_version);
    g.mesh_integration_version = FirstNonEmpty(report.mesh_integration_version, g.mesh_integration_version);
    g.build_commit = FirstNonEmpty(report.build_commit, g.build_commit);
    g.enabled = report.enabled;
    g.status = *status;
    g.status_message = std::string(TrimSpace(report.status_message));
    // A clock that runs ahead must not keep the gateway fresh.
    g.last_seen = reported.Before(received) ? reported : received;
    g.updated_at = now;
    // Both lists are replaced whole, so a network or device absent from the report disappears. The
    // networks are moved from here, which is why the devices had to be derived earlier.
    s.networks[gid] = json::List<types::RouterGatewayNetwork>(std::move(*networks));
    s.devices[gid] = json::List<types::RouterGatewayDevice>(std::move(devices));
    s.updated_at = now;
    RefreshGatewayPolicyFieldsLocked(s, gid, now, *ctx);
    for (auto section : {SiteGatewaySection::kGateways, SiteGatewaySection::kNetworks, SiteGatewaySection::kDevices,
                         SiteGatewaySection::kPolicyVersions}) {
      doc->Touch(section, gid);
    }
    if (auto w = doc->CommitTouched(); !w) return std::unexpected(SiteGatewayOpErrorOf(w.error()));
    // Copied while the mutex is held, so the caller gets the gateway as committed.
    stored = s.gateways[gid];
  }
  // Reached only after a successful commit, and outside the block above so that the mutex is
  // already released.
  ClearExitRouteStateForSiteGatewayPeer(store, peer);
  return stored;
}

}  // namespace velnor::store
