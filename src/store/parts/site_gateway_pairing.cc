// Pairing of router gateways: the approval of a pairing claim, the read
// of a pairing by its secret, the claim of the gateway credential, and the
// registration of a gateway without pairing.
#include <mutex>

#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/parts/credentials_ops.h"
#include "store/parts/exit_route_ops.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/site_gateway_internal.h"
#include "store/parts/site_gateway_ops.h"
#include "store/parts/store_outage.h"
#include "store/snapshot.h"

namespace velnor::store {

namespace {

using types::FirstNonEmpty;
using types::Refuse;

// Both expiry checks and written stamps use the store's own clock, in UTC, so they can be compared
// with each other.
Time SGNow(HybridStore& store) { return store.clock().Now().UTC(); }

// The linked node of a claim or a setup: refusals as the Part lists them.
SiteGatewayResult<types::Node> LinkedNode(HybridStore& store, std::string_view peer_id) {
  if (peer_id.empty()) return Refuse(400, "ROUTER_GATEWAY_PEER_REQUIRED", "linked_peer_id is required");
  // GetNode answers on two levels: a failed read gives Unavailable, while a read that worked but
  // found no node is the caller's mistake and gives 400. The result is a copy of the node, so
  // callers go on using it after later store calls.
  auto node = GetNode(store, peer_id);
  if (!node) return std::unexpected(sitegw::Unavailable());
  if (!*node) return Refuse(400, "ROUTER_GATEWAY_PEER_NOT_FOUND", "linked peer was not found");
  if (!sitegw::CanRoute(**node)) {
    return Refuse(400, "ROUTER_GATEWAY_ROUTE_REQUIRED", "linked peer must report route management capability");
  }
  return **node;
}

// Changes only the state in memory; the caller must Commit the document for the new status to be
// stored.
void MarkExpired(types::RouterGatewayPairing& p, SiteGatewayState& s, Time now) {
  p.status = std::string(types::kPairingStatusExpired);
  p.status_message = "pairing claim expired";
  p.updated_at = now;
  s.updated_at = now;
}

// Only an approved pairing can expire, so a claimed one keeps its status after expires_at has
// passed. The limit itself counts as expired: with expires_at 12:00:00, a check at 11:59:59 passes
// and one at 12:00:00 does not. A zero expires_at means no limit.
bool ExpiredAt(const types::RouterGatewayPairing& p, Time now) {
  return p.status == types::kPairingStatusApproved && !p.expires_at.IsZero() && !now.Before(p.expires_at);
}

}  // namespace

// Checks the claim and its linked node first, then takes site_gateway_mu and writes the gateway
// and its pairing in one commit. A pairing id is used once: sending the same claim again returns
// the stored approval, and other reuse is refused with 409.
SiteGatewayResult<types::RouterGatewayPairing> ApproveRouterGatewayPairing(
    HybridStore& store, std::string_view actor, const types::RouterGatewayPairingClaim& claim) {
  if (!store.HasSQLite()) return std::unexpected(sitegw::Unavailable());
  Time now = SGNow(store);
  if (TrimSpace(claim.contract_version) != types::kRouterGatewayPairingContractVersion) {
    return Refuse(400, "SITE_GATEWAY_PAIRING_CONTRACT_REQUIRED", "site gateway pairing contract version is required");
  }
  if (!types::ValidPairingID(claim.pairing_id)) return Refuse(400, "PAIRING_ID_INVALID", "pairing id is invalid");
  // The length is counted in bytes after trimming, so 23 characters padded with spaces are still
  // refused.
  if (TrimSpace(claim.pairing_secret).size() < 24) {
    return Refuse(400, "PAIRING_SECRET_INVALID", "pairing secret is invalid");
  }
  // The expiry must lie strictly after now, which matches ExpiredAt: a claim ending exactly now
  // would already be expired once stored. A missing expiry is refused too.
  if (claim.expires_at.IsZero() || !claim.expires_at.After(now)) {
    return Refuse(400, "PAIRING_EXPIRED", "pairing claim is expired");
  }
  std::string peer(TrimSpace(claim.linked_peer_id));
  auto node = LinkedNode(store, peer);
  if (!node) return std::unexpected(node.error());
  std::string claim_v4(TrimSpace(claim.mesh_ipv4)), claim_v6(TrimSpace(claim.mesh_ipv6));
  std::string node_v4(TrimSpace(node->mesh_ip)), node_v6(TrimSpace(node->mesh_ipv6));
  // Addresses are compared only when both sides report one. A claim without an address, or a node
  // that has none yet, passes, and the known value is used below.
  if (!claim_v4.empty() && !node_v4.empty() && claim_v4 != node_v4) {
    return Refuse(400, "ROUTER_GATEWAY_MESH_IP_MISMATCH", "reported mesh_ip does not match linked peer");
  }
  if (!claim_v6.empty() && !node_v6.empty() && claim_v6 != node_v6) {
    return Refuse(400, "ROUTER_GATEWAY_MESH_IPV6_MISMATCH", "reported mesh_ipv6 does not match linked peer");
  }
  std::string gid = types::RouterGatewayIDForClaim(claim);
  if (gid.empty()) return Refuse(400, "ROUTER_GATEWAY_ID_REQUIRED", "router_gateway_id is required");
  if (!types::ValidMeshInterface(claim.mesh_interface)) {
    return Refuse(400, "MESH_INTERFACE_INVALID", "mesh_interface is invalid");
  }
  std::string coordinator = types::NormalizeRouterGatewaySetupID(claim.coordinator_id);
  std::string name = FirstNonEmpty(claim.name, node->name, node->dns_name, gid);
  std::string pairing_id(TrimSpace(claim.pairing_id));
  // The pairing record gets this hash, not the secret itself; later reads and claims are checked
  // against it with RouterGatewayPairingSecretMatches.
  std::string secret_hash = types::HashRouterGatewayPairingSecret(claim.pairing_secret);
  // Built before the lock is taken and the document opened, so a failure here has nothing to
  // close.
  auto ctx = NewSiteGatewayPolicyContext(store);
  if (!ctx) return std::unexpected(sitegw::Unavailable());

  // Declared outside the block so that it outlives the lock: site_gateway_mu is released before
  // ClearExitRouteStateForSiteGatewayPeer runs.
  types::RouterGatewayPairing stored;
  {
    std::lock_guard<std::mutex> l(store.site_gateway_mu());
    // Waiting for the lock can take time, so the clock is read again; the repeat check and the
    // stamps below use the time at which the state is really held.
    now = SGNow(store);
    // After a successful open, each path out of this block calls either Unchanged or Commit on the
    // document. An early return added here needs the same.
    auto doc = OpenSiteGatewayDocLocked(store, now);
    if (!doc) return std::unexpected(SiteGatewayOpErrorOf(doc.error()));
    SiteGatewayState& s = doc->state();
    if (auto it = s.pairings.find(pairing_id); it != s.pairings.end()) {
      doc->Unchanged();
      const auto& p = it->second;
      // A repeat must still be approved and unexpired, and carry the same secret, gateway and
      // peer. Other differences, such as a new name or version, are ignored and the stored record
      // is returned. Once the credential has been claimed, the same request gets 409.
      bool repeat = p.status == types::kPairingStatusApproved &&
                    types::RouterGatewayPairingSecretMatches(p.pairing_secret_hash, claim.pairing_secret) &&
                    p.router_gateway_id == gid && p.linked_peer_id == peer && p.expires_at.After(now);
      if (!repeat) return Refuse(409, "PAIRING_ID_ALREADY_USED", "pairing id has already been used");
      // The repeat also reaches the exit-role step after the block, so resending the claim
      // completes an approval that was cut off between its commit and that step.
      stored = p;
    } else {
      auto existing = s.gateways.find(gid);
      // A gateway with a blank link may be taken by a peer, and one linked to this same peer may
      // be paired again under a new pairing id. Only a link to a different peer is refused.
      if (existing != s.gateways.end() && !TrimSpace(existing->second.linked_peer_id).empty() &&
          TrimSpace(existing->second.linked_peer_id) != peer) {
        doc->Unchanged();
        return Refuse(409, "ROUTER_GATEWAY_REBIND_FORBIDDEN", "router gateway is already linked to another peer");
      }
      // Starts from the stored gateway, so fields that are not set below survive a new pairing.
      types::RouterGateway g = existing != s.gateways.end() ? existing->second : types::RouterGateway{};
      g.id = gid;
      g.name = FirstNonEmpty(name, g.name, gid);
      g.linked_peer_id = peer;
      // The address already on the gateway wins over the node's, and the node's over the claim's.
      // The product and version fields below go the other way: the claim wins, and a blank one
      // keeps the stored value.
      g.mesh_ip = FirstNonEmpty(g.mesh_ip, node_v4, claim_v4);
      g.mesh_ipv6 = FirstNonEmpty(g.mesh_ipv6, node_v6, claim_v6);
      g.router_product = FirstNonEmpty(claim.product, g.router_product);
      g.router_version = FirstNonEmpty(claim.router_version, g.router_version);
      g.router_instance_id = FirstNonEmpty(claim.router_instance_id, g.router_instance_id);
      g.mesh_integration_version = FirstNonEmpty(claim.mesh_integration_version, g.mesh_integration_version);
      g.build_commit = FirstNonEmpty(claim.build_commit, g.build_commit);
      if (TrimSpace(g.status).empty()) g.status = "pending";
      g.updated_at = now;
      s.gateways[gid] = g;

      types::RouterGatewayPairing p;
      p.contract_version = std::string(types::kRouterGatewayPairingContractVersion);
      p.pairing_id = pairing_id;
      p.pairing_secret_hash = secret_hash;
      p.router_gateway_id = gid;
      p.name = g.name;
      p.linked_peer_id = peer;
      p.coordinator_id = coordinator;
      p.mesh_interface = std::string(TrimSpace(claim.mesh_interface));
      // When both addresses are known they are equal, since a mismatch was refused above; the
      // fallback matters only when the claim left its address out.
      p.mesh_ipv4 = FirstNonEmpty(claim_v4, node_v4);
      p.mesh_ipv6 = FirstNonEmpty(claim_v6, node_v6);
      p.product = std::string(TrimSpace(claim.product));
      p.router_version = std::string(TrimSpace(claim.router_version));
      p.router_instance_id = std::string(TrimSpace(claim.router_instance_id));
      p.mesh_integration_version = std::string(TrimSpace(claim.mesh_integration_version));
      p.build_commit = std::string(TrimSpace(claim.build_commit));
      p.router_claim_public_key = std::string(TrimSpace(claim.router_claim_public_key));
      p.status = std::string(types::kPairingStatusApproved);
      p.created_by = std::string(TrimSpace(actor));
      // The claim may supply its own creation time, so created_at can differ from approved_at,
      // which is the store's time.
      p.created_at = claim.created_at.IsZero() ? now : claim.created_at;
      p.approved_at = now;
      p.expires_at = claim.expires_at;
      p.updated_at = now;
      s.pairings[pairing_id] = p;
      s.updated_at = now;
      // Runs once the gateway is in s, because it is looked up there by gid, and before Commit, so
      // that its changes go into the same write.
      RefreshGatewayPolicyFieldsLocked(s, gid, now, *ctx);
      if (auto w = doc->Commit(); !w) return std::unexpected(SiteGatewayOpErrorOf(w.error()));
      stored = s.pairings[pairing_id];
    }
  }
  // A peer that carries a gateway gives up its exit roles.
  ClearExitRouteStateForSiteGatewayPeer(store, peer);
  return stored;
}

// Finds the pairing under the lock, checks the secret, and marks an approved pairing expired if
// its time has passed. An expired or claimed pairing is returned as a normal result, so callers
// must look at its status.
SiteGatewayResult<types::RouterGatewayPairing> GetRouterGatewayPairingForSecret(HybridStore& store,
                                                                                std::string_view pairing_id,
                                                                                std::string_view secret) {
  if (!store.HasSQLite()) return std::unexpected(sitegw::Unavailable());
  std::string id(TrimSpace(pairing_id));
  if (id.empty()) return Refuse(400, "PAIRING_ID_REQUIRED", "pairing id is required");
  std::lock_guard<std::mutex> l(store.site_gateway_mu());
  Time now = SGNow(store);
  auto doc = OpenSiteGatewayDocLocked(store, now);
  if (!doc) return std::unexpected(SiteGatewayOpErrorOf(doc.error()));
  SiteGatewayState& s = doc->state();
  auto it = s.pairings.find(id);
  if (it == s.pairings.end()) {
    doc->Unchanged();
    return Refuse(404, "PAIRING_NOT_FOUND", "pairing was not found");
  }
  // Checked before the expiry, so a caller with the wrong secret cannot cause a write.
  if (!types::RouterGatewayPairingSecretMatches(it->second.pairing_secret_hash, secret)) {
    doc->Unchanged();
    return Refuse(403, "PAIRING_SECRET_FORBIDDEN", "pairing secret is invalid");
  }
  if (ExpiredAt(it->second, now)) {
    MarkExpired(it->second, s, now);
    doc->Commit().IgnoreError("the expiry is applied again at the next read");
  } else {
    doc->Unchanged();
  }
  return s.pairings[id];
}

// Turns an approved pairing into a claimed one and creates the gateway's API token. The token is
// created first and the pairing committed last; if a later step fails, the token is revoked and
// the caller gets the error.
SiteGatewayResult<std::pair<types::RouterGatewayPairing, types::APIToken>> ClaimRouterGatewayPairingCredential(
    HybridStore& store, std::string_view pairing_id, std::string_view secret, std::string_view credential_secret,
    std::string_view actor) {
  if (!store.HasSQLite()) return std::unexpected(sitegw::Unavailable());
  std::string id(TrimSpace(pairing_id));
  if (id.empty()) return Refuse(400, "PAIRING_ID_REQUIRED", "pairing id is required");
  if (TrimSpace(credential_secret).empty()) {
    return Refuse(500, "ROUTER_GATEWAY_CREDENTIAL_REQUIRED", "router gateway credential is required");
  }
  // Held through token creation and the snapshot save, so two claims of one pairing cannot both
  // find it approved. A std::mutex is not recursive, so nothing called below may lock it again.
  std::lock_guard<std::mutex> l(store.site_gateway_mu());
  Time now = SGNow(store);
  auto doc = OpenSiteGatewayDocLocked(store, now);
  if (!doc) return std::unexpected(SiteGatewayOpErrorOf(doc.error()));
  SiteGatewayState& s = doc->state();
  auto it = s.pairings.find(id);
  if (it == s.pairings.end()) {
    doc->Unchanged();
    return Refuse(404, "PAIRING_NOT_FOUND", "pairing was not found");
  }
  types::RouterGatewayPairing& p = it->second;
  if (!types::RouterGatewayPairingSecretMatches(p.pairing_secret_hash, secret)) {
    doc->Unchanged();
    return Refuse(403, "PAIRING_SECRET_FORBIDDEN", "pairing secret is invalid");
  }
  // Comes before the expiry check, so a pairing that an earlier read or claim marked expired is
  // answered with PAIRING_NOT_APPROVED; PAIRING_EXPIRED goes to the claim that notices the expiry
  // itself.
  if (p.status != types::kPairingStatusApproved) {
    doc->Unchanged();
    return Refuse(409, "PAIRING_NOT_APPROVED", "pairing is not approved for credential claim");
  }
  if (ExpiredAt(p, now)) {
    MarkExpired(p, s, now);
    doc->Commit().IgnoreError("the expiry is applied again at the next claim");
    return Refuse(409, "PAIRING_EXPIRED", "pairing claim is expired");
  }
  // ActiveRouterGatewayCredentialExists gets the gateway id back from this name, so the prefix and
  // the id must stay readable by RouterGatewayIDFromTokenName.
  std::string name = std::string(types::kSiteGatewayTokenPrefix) + p.router_gateway_id;
  auto token = CreateAPITokenWith(store, name, credential_secret, types::RouterGatewayCredentialScopes(), true, Time(),
                                  TrimSpace(actor));
  if (!token) {
    // The pairing has not been touched yet and stays approved, so the router can claim again until
    // it expires.
    doc->Unchanged();
    store.logger().Warn("router_gateway_credential_create_failed", {{"pairing_id", id}, {"error", token.error()}});
    if (IsStoreOutage(token.error())) return std::unexpected(sitegw::Unavailable());
    return Refuse(500, "ROUTER_GATEWAY_CREDENTIAL_CREATE_FAILED", "router gateway credential create failed");
  }
  // Refers to token by reference, so it must run before token is moved into the result. A failed
  // revoke is only logged, and the caller still gets the error that led to it.
  auto revoke_token = [&] {
    types::APIToken revoke;
    revoke.revoked_at = SGNow(store);
    if (!UpdateAPIToken(store, token->id, revoke)) {
      store.logger().Warn("router_gateway_credential_revoke_failed", {{"token_id", token->id}});
    }
  };
  // Without PostgreSQL the credential lives in memory until a snapshot
  // save: it reaches the disk before the claim does, or a claim answered
  // and cut by a crash would come back "claimed" with its credential gone.
  // A crash between the two leaves the pairing approved, so the router's
  // repeated claim gets a credential again (and revokes this one).
  if (!store.HasPostgreSQL()) {
    if (Status saved = SaveSnapshot(store); !saved) {
      doc->Unchanged();
      store.logger().Warn("router_gateway_credential_save_failed", {{"pairing_id", id}, {"error", saved.error()}});
      revoke_token();
      return std::unexpected(sitegw::Unavailable());
    }
  }
  // p refers to the entry inside s.pairings, so these assignments change the state that Commit
  // writes.
  p.status = std::string(types::kPairingStatusClaimed);
  p.status_message.clear();
  p.credential_token_id = std::string(TrimSpace(token->id));
  p.credential_token_name = std::string(TrimSpace(token->name));
  p.claimed_at = now;
  p.updated_at = now;
  s.updated_at = now;
  types::RouterGatewayPairing claimed = p;
  // Without this revoke, a failed commit would leave a live token that no stored pairing names.
  if (auto w = doc->Commit(); !w) {
    revoke_token();
    return std::unexpected(SiteGatewayOpErrorOf(w.error()));
  }
  return std::make_pair(std::move(claimed), std::move(*token));
}

// Creates or updates a gateway linked to a peer without a pairing record. The link rules are those
// of ApproveRouterGatewayPairing: the node must exist and be able to route, and a gateway linked
// to another peer is refused.
SiteGatewayResult<types::RouterGateway> RegisterRouterGatewaySetup(HybridStore& store,
                                                                   const types::RouterGatewaySetupRequest& req) {
  std::string gid(TrimSpace(req.router_gateway_id)), peer(TrimSpace(req.linked_peer_id));
  if (!store.HasSQLite()) return std::unexpected(sitegw::Unavailable());
  if (gid.empty()) return Refuse(400, "ROUTER_GATEWAY_ID_REQUIRED", "router_gateway_id is required");
  auto node = LinkedNode(store, peer);
  if (!node) return std::unexpected(node.error());
  auto ctx = NewSiteGatewayPolicyContext(store);
  if (!ctx) return std::unexpected(sitegw::Unavailable());
  types::RouterGateway stored;
  {
    std::lock_guard<std::mutex> l(store.site_gateway_mu());
    Time now = SGNow(store);
    auto doc = OpenSiteGatewayDocLocked(store, now);
    if (!doc) return std::unexpected(SiteGatewayOpErrorOf(doc.error()));
    SiteGatewayState& s = doc->state();
    auto existing = s.gateways.find(gid);
    if (existing != s.gateways.end() && !TrimSpace(existing->second.linked_peer_id).empty() &&
        TrimSpace(existing->second.linked_peer_id) != peer) {
      doc->Unchanged();
      return Refuse(409, "ROUTER_GATEWAY_REBIND_FORBIDDEN", "router gateway is already linked to another peer");
    }
    types::RouterGateway g = existing != s.gateways.end() ? existing->second : types::RouterGateway{};
    g.id = gid;
    // A request without a name keeps the stored one; a new gateway without a name is called by its
    // id.
    g.name = FirstNonEmpty(req.name, g.name, gid);
    g.linked_peer_id = peer;
    g.mesh_ip = FirstNonEmpty(g.mesh_ip, node->mesh_ip);
    g.mesh_ipv6 = FirstNonEmpty(g.mesh_ipv6, node->mesh_ipv6);
    if (TrimSpace(g.status).empty()) g.status = "pending";
    g.updated_at = now;
    s.gateways[gid] = g;
    s.updated_at = now;
    RefreshGatewayPolicyFieldsLocked(s, gid, now, *ctx);
    if (auto w = doc->Commit(); !w) return std::unexpected(SiteGatewayOpErrorOf(w.error()));
    stored = s.gateways[gid];
  }
  // Reached only after a successful commit and with the lock released, so a refused setup leaves
  // the peer's exit state alone.
  ClearExitRouteStateForSiteGatewayPeer(store, peer);
  return stored;
}

// Searches the API tokens by name instead of reading pairings, so it takes no site_gateway_mu. A
// failed listing gives false, the same answer as no credential.
bool ActiveRouterGatewayCredentialExists(HybridStore& store, std::string_view gateway_id) {
  std::string_view gid = TrimSpace(gateway_id);
  if (gid.empty()) return false;
  Time now = SGNow(store);
  auto tokens = ListAPITokens(store);
  if (!tokens) return false;
  for (const auto& t : *tokens) {
    if (types::RouterGatewayIDFromTokenName(t.name) != gid || !t.revoked_at.IsZero()) continue;
    // A zero expires_at never ends, and a token still counts at the exact moment of its expiry.
    if (t.expires_at.IsZero() || !now.After(t.expires_at)) return true;
  }
  return false;
}

}  // namespace velnor::store
