// The router site gateways' store operations: the LAN-resource policy
// context built from nodes, teams and access rules; each gateway's policy
// (contract "site-gateway.v1") with its version and content hash, and the
// router's apply report; pairing by code and the claim of a gateway
// credential; reading, renaming and deleting gateways; inventory reports;
// the mapping of the document to and from the exported snapshot's lists.
//
// Every operation that reads or changes the site-gateway document builds
// what it needs of other areas first (the policy context, the linked node),
// then holds site_gateway_mu() from its read of the document to its write
// (the store lock is taken inside, after it), and runs the exit-route
// clearing of a newly linked peer after releasing it. Writing the document
// sends no change signal; the token operations send their own.
//
// Refusals are SiteGatewayOpError values with the answer's status and code
// (types/site_gateway_rules.h). A store that cannot be read answers 503
// "STORE_UNAVAILABLE"; a document that cannot be read or written answers
// 500 "SITE_GATEWAY_ERROR". Safe from any number of threads; the caller
// holds no site-gateway or store lock unless a name ends in "Locked".
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "store/parts/exit_route_ops.h"
#include "store/parts/site_gateway_state.h"
#include "types/agent.h"
#include "types/node.h"
#include "types/exit_route.h"
#include "types/pairing.h"
#include "types/site_gateway.h"
#include "types/site_gateway_rules.h"
#include "types/snapshot.h"
#include "types/users.h"

namespace velnor::store {

class HybridStore;
using types::SiteGatewayResult;

// ------------------------------------------------------ policy context

// One usable allow rule as one resource sees it.
struct SiteGatewayResourcePolicyRule {
  std::string policy_id;
  std::vector<std::string> source_group_ids;  // trimmed, without repeats
  std::vector<std::string> source_cidrs;      // sorted, never empty
  std::string protocol;                       // "tcp", "udp" or "icmp"
  std::vector<std::string> ports;             // empty for "icmp"
};

// The access rules that target LAN resources, resolved to mesh source
// prefixes, as they stood when it was built. Owned by one operation.
struct SiteGatewayPolicyContext {
  // Subject key ("peer:<node>", a team id or a team name, trimmed and
  // lower-cased) to its mesh source prefixes. A team id wins over another
  // team's equal name.
  std::map<std::string, std::vector<std::string>> subject_source_cidrs;
  // Resource id (as the rule writes it, trimmed) to its rules, in rule
  // order.
  std::map<std::string, std::vector<SiteGatewayResourcePolicyRule>> resource_rules;

  // The union of the prefixes of the subjects, sorted.
  std::vector<std::string> SourceCIDRsForSubjects(const std::vector<std::string>& refs) const;
  // The ids, and the source groups, of the rules targeting the resource.
  std::vector<std::string> PolicyIDsForResource(std::string_view resource_id) const;
  std::vector<std::string> SourceGroupsForResource(std::string_view resource_id) const;
  const std::vector<SiteGatewayResourcePolicyRule>* RulesFor(std::string_view resource_id) const;
};

// The trimmed, lower-cased key of a subject reference.
std::string SiteGatewayGroupRefKey(std::string_view ref);
// Builds the context from the store's nodes, teams and rules. Call before
// taking site_gateway_mu(). Errors: a list that cannot be read (marked
// types::ErrStoreUnavailable), so that no policy is built from a partial
// view.
Result<SiteGatewayPolicyContext> NewSiteGatewayPolicyContext(HybridStore& store);
// The same context, shared: built again only when a node, team or rule
// may have changed since the kept one (any change but heartbeat records,
// use marks, the event log and the site-gateway document). Call before
// taking site_gateway_mu().
Result<std::shared_ptr<const SiteGatewayPolicyContext>> SharedSiteGatewayPolicyContext(HybridStore& store);
// The id of the live LAN resource that the reference (a "resource:"
// reference or a bare text) names: an id equal under case folding wins;
// else the one live resource whose name is equal so; nullopt for none or
// for a name several live resources share. Takes site_gateway_mu().
Result<std::optional<std::string>> ResolveLANResourcePolicyReference(HybridStore& store, std::string_view ref);

// ------------------------------------------------------------- policy

// The gateway's policy from the document: its enabled, live resources on
// exported networks, one entry per targeting rule, sorted by id, with the
// version (the counter, at least 1) and the content hash. Changes nothing.
types::RouterGatewayPolicyResponse BuildRouterGatewayPolicyLocked(std::string_view gateway_id, Time now,
                                                                  const SiteGatewayPolicyContext& ctx,
                                                                  const SiteGatewayState& s);
// The Exported flag of the gateway's network with that id; false for none.
bool GatewayNetworkExported(std::string_view gateway_id, std::string_view network_id, const SiteGatewayState& s);
// Raises the gateway's version counter by one (a negative one from 0).
void BumpGatewayPolicyVersionLocked(SiteGatewayState& s, std::string_view gateway_id);
// Brings the gateway record's policy copies and counts up to date, raising
// the counter when the content changed under an unchanged version. True
// when anything differed; false for an unknown gateway.
bool RefreshGatewayPolicyFieldsLocked(SiteGatewayState& s, std::string_view gateway_id, Time now,
                                      const SiteGatewayPolicyContext& ctx);
// The gateway's current policy, shared with the kept build; nullopt for an
// unknown or blank id. The document is written only when the refresh
// changed it (a failed write is ignored: the next fetch tries again).
SiteGatewayResult<std::optional<types::RouterGatewayPolicyAnswer>> RouterGatewayPolicy(HybridStore& store,
                                                                                       std::string_view gateway_id);
// Stores the router's apply report (the path's gateway id, or the body's)
// and returns the stored status. An "active" report of another version or
// hash is stored "degraded"; a matching one removes the gateway's deleted
// resources. The gateway's last-seen time is the earlier of the report's
// time and now.
SiteGatewayResult<types::RouterGatewayPolicyStatus> UpdateRouterGatewayPolicyStatus(
    HybridStore& store, std::string_view path_gateway_id, const types::RouterGatewayStatusReport& report);

// ------------------------------------------------------------ pairing

// Approves a pairing claim: checks it and the linked node, writes the
// gateway and the pairing ("approved"); the same claim approved again
// before its expiry returns the stored pairing unchanged.
SiteGatewayResult<types::RouterGatewayPairing> ApproveRouterGatewayPairing(HybridStore& store,
                                                                           std::string_view actor,
                                                                           const types::RouterGatewayPairingClaim& claim);
// The pairing whose secret was presented, whatever its status; an approved
// one past its expiry is marked "expired" first.
SiteGatewayResult<types::RouterGatewayPairing> GetRouterGatewayPairingForSecret(HybridStore& store,
                                                                                std::string_view pairing_id,
                                                                                std::string_view secret);
// Claims the approved pairing's credential: an API token named
// "site-gateway:" + the gateway id with the four gateway scopes and the
// given secret, no expiry; other live tokens of that name are revoked with
// its creation. The pairing becomes "claimed".
SiteGatewayResult<std::pair<types::RouterGatewayPairing, types::APIToken>> ClaimRouterGatewayPairingCredential(
    HybridStore& store, std::string_view pairing_id, std::string_view secret, std::string_view credential_secret,
    std::string_view actor);
// Registers a gateway for a linked peer without pairing (no caller in the
// system).
SiteGatewayResult<types::RouterGateway> RegisterRouterGatewaySetup(HybridStore& store,
                                                                   const types::RouterGatewaySetupRequest& req);
// Whether a live (not revoked, not expired) token of either name form is
// bound to the gateway.
bool ActiveRouterGatewayCredentialExists(HybridStore& store, std::string_view gateway_id);

// --------------------------------------------------- gateways, inventory

// The gateway, its policy fields refreshed (and written when they
// changed); nullopt for an unknown or blank id.
SiteGatewayResult<std::optional<types::RouterGateway>> GetRouterGateway(HybridStore& store,
                                                                        std::string_view gateway_id);
// Sets the operator's name (1 to 128 code points, trimmed) on the gateway
// and its pairings.
SiteGatewayResult<types::RouterGateway> UpdateRouterGateway(HybridStore& store, std::string_view gateway_id,
                                                            std::string_view name);
// Revokes the gateway's tokens of both name forms (both attempted), then,
// only when both succeeded, removes the gateway with its lists, entries and
// resources and marks its pairings "revoked". False for an unknown id; a
// failed revocation leaves the gateway in place, so a retry completes.
SiteGatewayResult<bool> DeleteRouterGateway(HybridStore& store, std::string_view gateway_id);
// Applies an inventory report to a paired gateway: its record, and its
// network and device lists replaced whole.
SiteGatewayResult<types::RouterGateway> UpsertRouterGatewayInventory(HybridStore& store,
                                                                     const types::RouterGatewayInventoryReport& report);

// ------------------------------------------------------- LAN resources

// Creates (blank id) or replaces a LAN resource from the request; returns
// it in derived form. Refusals: 404 LAN_RESOURCE_NOT_FOUND, 409
// LAN_RESOURCE_WITHDRAW_PENDING, the request's validation errors (400).
// Every write raises the policy version of the resource's gateway (and of
// the earlier one when it moves).
SiteGatewayResult<types::LANResourceSummary> UpsertLANResource(HybridStore& store, std::string_view resource_id,
                                                               const types::LANResourceRequest& req);
SiteGatewayResult<types::LANResourceSummary> CreateLANResource(HybridStore& store, const types::LANResourceRequest& req);
SiteGatewayResult<types::LANResourceSummary> UpdateLANResource(HybridStore& store, std::string_view resource_id,
                                                               const types::LANResourceRequest& req);
// The resource in derived form (deleted ones too); nullopt when unknown.
SiteGatewayResult<std::optional<types::LANResourceSummary>> GetLANResource(HybridStore& store,
                                                                           std::string_view resource_id);
// Marks the resource deleted ("withdraw_pending") until its gateway
// confirms a policy without it; true when found (also when already
// deleted, then without change).
SiteGatewayResult<bool> DeleteLANResource(HybridStore& store, std::string_view resource_id);
// A stored resource with its shown status derived from the gateway, its
// network, the rules targeting it and the gateway's reports.
types::LANResourceSummary DerivedLANResourceLocked(Time now, const SiteGatewayPolicyContext& ctx,
                                                   const SiteGatewayState& s, const types::LANResourceSummary& stored);
// Every resource derived, sorted by lower-cased name.
std::vector<types::LANResourceSummary> DerivedLANResourcesLocked(Time now, const SiteGatewayPolicyContext& ctx,
                                                                 const SiteGatewayState& s);
// The gateways that have reported, policy fields refreshed, sorted by
// lower-cased name.
std::vector<types::RouterGateway> DerivedRouterGatewaysLocked(Time now, const SiteGatewayPolicyContext& ctx,
                                                              SiteGatewayState& s);
// The network-resources overview with the given router candidates; may
// write the document when a gateway's policy fields changed. Errors: 503
// when the policy context cannot be read, the document's own.
SiteGatewayResult<types::LANResourcesOverview> SiteGatewayOverview(
    HybridStore& store, const std::vector<types::LANRouterCandidate>& candidates);

// ------------------------------------------------------- router exit access

// What every gateway's exit-access document takes from the default exit
// route and the nodes, made once per operation under the site-gateway
// mutex: the pool's members (exit nodes the route's preferences make
// providers, no gateway's linked peer), the automatic choice among them
// and their exit peers.
struct RouterExitInputs {
  Time now;
  std::vector<std::string> members;  // ascending
  std::string automatic_exit;
  std::vector<types::RouterExitPeer> exits;  // ascending peer id
  // Each member's node record as read (encoded): what the documents take
  // from heartbeats, so that a kept document outlives other nodes' ones.
  std::vector<std::pair<std::string, std::string>> member_records;
};
// Reads the nodes, teams and preferences once. Errors: a list that cannot
// be read (marked types::ErrStoreUnavailable).
Result<RouterExitInputs> LoadRouterExitInputs(HybridStore& store, Time now, const SiteGatewayState& s);
// The gateway's document from its settings (defaults applied); changes
// nothing.
types::RouterExitAccessResponse BuildRouterExitAccessLocked(std::string_view gateway_id, const SiteGatewayState& s,
                                                            const RouterExitInputs& in);
// The document after bringing the stored settings' version and hash up to
// date (version +1 when the hashed content changed); true when the stored
// settings changed (the caller writes).
std::pair<types::RouterExitAccessResponse, bool> RefreshRouterExitAccessLocked(SiteGatewayState& s,
                                                                               std::string_view gateway_id,
                                                                               const RouterExitInputs& in);
// The operator's change of the gateway's settings. Refusals: 400
// ROUTER_GATEWAY_ID_REQUIRED, 400 INVALID_ROUTER_EXIT_FAIL_BEHAVIOR, 404
// ROUTER_GATEWAY_NOT_FOUND.
SiteGatewayResult<types::RouterExitAccessResponse> UpdateRouterExitAccess(
    HybridStore& store, std::string_view gateway_id, const types::RouterExitAccessUpdateRequest& req);
// The gateway's current document; nullopt for an unknown or blank id.
SiteGatewayResult<std::optional<types::RouterExitAccessResponse>> RouterExitAccess(HybridStore& store,
                                                                                   std::string_view gateway_id);
// The document of the gateway linked to the node (the lowest gateway id
// when several are); nullopt when none is.
Result<std::optional<types::RouterExitAccessResponse>> RouterExitAccessForPeer(HybridStore& store,
                                                                               std::string_view node_id);
// The heartbeat's LAN-exit settings of the node; nullopt when the store
// cannot answer.
std::optional<types::RouterLANExitAgentConfig> RouterLANExitAgentConfig(HybridStore& store, std::string_view node_id);
// The enabled and ready documents by trimmed linked peer id (the lowest
// gateway id when several link one peer).
Result<std::map<std::string, types::RouterExitAccessResponse>> ActiveRouterExitAccessByPeer(HybridStore& store);
// Stores the router's exit-status report evaluated against the current
// document. Refusals: those of the report's checks (400), 404
// ROUTER_GATEWAY_NOT_FOUND, 400 ROUTER_EXIT_HASH_UNSUPPORTED.
SiteGatewayResult<types::RouterExitPolicyStatus> UpdateRouterExitStatus(HybridStore& store,
                                                                        std::string_view path_gateway_id,
                                                                        const types::RouterExitStatusReport& report);

// ----------------------------------------------------- snapshot mapping

// The document as the exported snapshot's sorted lists; nullopt when it
// holds no gateway, network, device, resource or pairing.
std::optional<types::SiteGatewaySnapshot> SiteGatewayStateToSnapshot(SiteGatewayState s, Time now);
// The document of an imported snapshot's lists: ids trimmed, blank ones
// dropped, later duplicates win; an empty document without one.
SiteGatewayState SiteGatewaySnapshotToState(const std::optional<types::SiteGatewaySnapshot>& snap, Time now);
// The gateways, networks and devices of the document as sorted lists.
std::vector<types::RouterGateway> FlattenSnapshotGateways(const SiteGatewayState& s);
std::vector<types::RouterGatewayNetwork> FlattenGatewayNetworks(const SiteGatewayState& s);
std::vector<types::RouterGatewayDevice> FlattenGatewayDevices(const SiteGatewayState& s);

}  // namespace velnor::store
