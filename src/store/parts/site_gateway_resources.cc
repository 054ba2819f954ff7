// LAN resources (create, update, soft deletion, derived status) and the
// network-resources overview.
#include <algorithm>
#include <map>
#include <mutex>

#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/parts/site_gateway_internal.h"
#include "store/parts/site_gateway_ops.h"
#include "types/lan_policy.h"
#include "types/unicode_lower.h"

namespace velnor::store {

namespace {

using types::LANResourceSummary;
using types::Refuse;

// The limit itself still counts as fresh: a gateway last seen exactly 300 seconds ago passes, and
// one seen 301 seconds ago is stale.
constexpr Duration kGatewayFreshness = Duration::Seconds(300);

// Raises the stored counter until it finds an unused id. With the counter at 7 and "lanres-8"
// already taken, it returns "lanres-9" and leaves the counter at 9. Deleted resources still in the
// map keep their ids occupied.
std::string NextLANResourceIDLocked(SiteGatewayState& s) {
  for (;;) {
    s.next_resource_id++;
    std::string id = "lanres-" + std::to_string(s.next_resource_id);
    if (!s.resources.contains(id)) return id;
  }
}

// Validates the request against the gateway, its networks and its devices, and returns a complete
// new record without changing the state. An update replaces the old record with this one, so
// nothing is carried over from it.
SiteGatewayResult<LANResourceSummary> BuildLANResourceFromRequestLocked(const std::string& id, Time now,
                                                                        const SiteGatewayState& s,
                                                                        const types::LANResourceRequest& req) {
  std::string gid(TrimSpace(req.router_gateway_id));
  auto git = s.gateways.find(gid);
  if (gid.empty() || git == s.gateways.end()) {
    return Refuse(400, "ROUTER_GATEWAY_REQUIRED", "router gateway is required");
  }
  std::string nid(TrimSpace(req.network_id));
  const types::RouterGatewayNetwork* network = nullptr;
  // The network is searched under the chosen gateway alone, so a network id of another gateway is
  // refused as missing.
  if (auto nit = s.networks.find(gid); nit != s.networks.end() && !nid.empty()) {
    for (const auto& n : nit->second) {
      if (n.id == nid) {
        network = &n;
        break;
      }
    }
  }
  if (network == nullptr) return Refuse(400, "NETWORK_REQUIRED", "network is required");
  // The address is checked against the range of the chosen network, and the returned form is the
  // one stored and compared with the devices below.
  auto address = types::ValidateLANResourceAddress(req.target_address, network->cidr);
  if (!address) return std::unexpected(address.error());
  types::LANPortError why;
  auto ports = types::NormalizeLANResourcePorts(req.ports, &why);
  if (!ports) return Refuse(400, why.code, why.message);
  std::string protocol = types::NormalizeLANResourceProtocol(req.protocol);
  if (protocol.empty()) return Refuse(400, "PROTOCOL_REQUIRED", "protocol is required");
  std::string device(TrimSpace(req.target_device_id));
  if (!device.empty()) {
    bool owns = false;
    if (auto dit = s.devices.find(gid); dit != s.devices.end()) {
      for (const auto& d : dit->second) {
        // The device must belong to this gateway and list exactly the validated address. Naming a
        // device is optional, and without one this check is skipped.
        if (d.id == device && std::find(d.ip_addresses.begin(), d.ip_addresses.end(), *address) != d.ip_addresses.end()) {
          owns = true;
          break;
        }
      }
    }
    if (!owns) {
      return Refuse(400, "TARGET_DEVICE_ADDRESS_MISMATCH", "target address must belong to selected device");
    }
  }
  LANResourceSummary r;
  r.id = id;
  // A resource without a name is shown by its address.
  r.name = types::FirstNonEmpty(req.name, *address);
  r.network_id = nid;
  r.address = *address;
  r.ports = std::move(*ports);
  r.protocol = protocol;
  r.router_peer_id = git->second.linked_peer_id;
  r.router_gateway_id = gid;
  r.router_gateway_name = git->second.name;
  r.target_device_id = device;
  r.enabled = req.enabled;
  // A starting value for the stored record. Readers get the status worked out by Derive, which
  // looks at the gateway, the rules and the last report.
  r.status = req.enabled ? "pending_router" : "disabled";
  r.updated_at = now;
  return r;
}

// An operation on the document: the policy context built first (it reads
// through the store lock), then the site-gateway mutex held until the
// operation ends (the document handle goes first).
struct ResourceOp {
  // Members are destroyed in reverse order, so declaring the lock first releases it after the
  // document handle is gone. Moving it below doc would end the handle without the mutex.
  std::unique_lock<std::mutex> lock;
  SiteGatewayDoc doc;
  std::shared_ptr<const SiteGatewayPolicyContext> ctx;
  Time now;
};
// Opens the document with the context already in hand. On failure the local lock is released on
// return, and on success it moves into the result and stays held for as long as the caller keeps
// it.
SiteGatewayResult<ResourceOp> OpenResourceOp(HybridStore& store) {
  auto ctx = SharedSiteGatewayPolicyContext(store);
  if (!ctx) return std::unexpected(sitegw::Unavailable());
  std::unique_lock<std::mutex> lock(store.site_gateway_mu());
  Time now = store.clock().Now().UTC();
  auto doc = OpenSiteGatewayDocLocked(store, now);
  if (!doc) return std::unexpected(SiteGatewayOpErrorOf(doc.error()));
  return ResourceOp{std::move(lock), std::move(*doc), std::move(*ctx), now};
}

// Ignores case. Resources whose names are equal that way have no defined order among themselves.
void SortByLowerName(std::vector<LANResourceSummary>& v) {
  std::sort(v.begin(), v.end(),
            [](const auto& a, const auto& b) { return types::ToLower(a.name) < types::ToLower(b.name); });
}

// Policies built once per gateway for one derivation pass.
class GatewayPolicies {
 public:
  // Keeps references to the context and the state, so both must outlive this object. The state
  // must not change during the pass, or a cached policy would no longer fit it.
  GatewayPolicies(Time now, const SiteGatewayPolicyContext& ctx, const SiteGatewayState& s)
      : now_(now), ctx_(ctx), s_(s) {}
  // Built on first use, as each build passes over all resources. Ten resources on one gateway
  // share a single build. The reference stays valid when other gateways are added, because map
  // elements do not move.
  const types::RouterGatewayPolicyResponse& For(const std::string& gid) {
    auto it = built_.find(gid);
    if (it == built_.end()) it = built_.emplace(gid, BuildRouterGatewayPolicyLocked(gid, now_, ctx_, s_)).first;
    return it->second;
  }

 private:
  Time now_;
  const SiteGatewayPolicyContext& ctx_;
  const SiteGatewayState& s_;
  std::map<std::string, types::RouterGatewayPolicyResponse> built_;
};

// Works on a copy and leaves the stored record alone. The checks run from the most basic cause to
// the latest, and the first that applies sets the status: a disabled gateway is reported before a
// stale one, for example.
LANResourceSummary Derive(Time now, const SiteGatewayPolicyContext& ctx, const SiteGatewayState& s,
                          const LANResourceSummary& stored, GatewayPolicies& policies) {
  LANResourceSummary r = stored;
  auto ids = ctx.PolicyIDsForResource(r.id);
  auto groups = ctx.SourceGroupsForResource(r.id);
  r.policy_ids = ids.empty() ? json::List<std::string>() : json::List<std::string>(std::move(ids));
  r.allowed_group_ids = groups.empty() ? json::List<std::string>() : json::List<std::string>(std::move(groups));
  auto set = [&](std::string status, std::string message) {
    r.status = std::move(status);
    r.status_message = std::move(message);
    return r;
  };
  // Checked before the enabled flag, which deletion also clears; otherwise a pending withdrawal
  // would show as disabled.
  if (!r.deleted_at.IsZero()) {
    r.enabled = false;
    return set("withdraw_pending", "awaiting router policy withdrawal");
  }
  if (!r.enabled) return set("disabled", "");
  auto git = s.gateways.find(r.router_gateway_id);
  if (git == s.gateways.end()) return set("degraded", "router gateway not linked");
  const types::RouterGateway& g = git->second;
  // Taken from the gateway as it is now, since the copies in the resource date from its last save.
  r.router_peer_id = g.linked_peer_id;
  r.router_gateway_name = g.name;
  if (!g.enabled) return set("degraded", "router gateway disabled");
  if (!GatewayNetworkExported(r.router_gateway_id, r.network_id, s)) {
    return set("degraded", "router network is not enabled for Mesh export");
  }
  // Also reached when rules name the resource but none was usable, for instance because their
  // source groups resolve to no address.
  if (ctx.RulesFor(r.id) == nullptr) return set("degraded", "no access policy targets this resource");
  // A gateway that was never seen counts as stale, so its old report is not used to call a
  // resource active.
  if (g.last_seen.IsZero() || now.Sub(g.last_seen) > kGatewayFreshness) {
    return set("degraded", "router gateway status stale");
  }
  // Asked for this late so that resources settled by an earlier check cost no policy build.
  const auto& policy = policies.For(r.router_gateway_id);
  types::RouterGatewayPolicyStatus st;
  if (auto it = s.policy_statuses.find(r.router_gateway_id); it != s.policy_statuses.end()) st = it->second;
  // A resource is rejected when the report names it, or when the router refused the policy as a
  // whole.
  if (types::SiteGatewayResourceRejected(st.rejected_resource_ids, r.id) || st.status == "rejected") {
    return set("rejected", types::FirstNonEmpty(st.status_message, std::string_view("router rejected policy")));
  }
  // Compared with the policy as it stands now, not as it was when the report came in. After an
  // edit raises the version from 4 to 5, a stored report for 4 no longer matches and the resource
  // waits again.
  if (st.status == "active" && st.applied_policy_version == policy.desired_policy_version &&
      st.applied_policy_hash == policy.policy_hash) {
    return set("active", "");
  }
  return set("pending_router", "awaiting router policy apply");
}

}  // namespace

// For a single resource. Callers with many should use the list form, which shares the built
// policies between them.
LANResourceSummary DerivedLANResourceLocked(Time now, const SiteGatewayPolicyContext& ctx, const SiteGatewayState& s,
                                            const LANResourceSummary& stored) {
  GatewayPolicies policies(now, ctx, s);
  return Derive(now, ctx, s, stored, policies);
}

// Deleted resources that await withdrawal are included, so the list can be longer than the count
// of live ones.
std::vector<LANResourceSummary> DerivedLANResourcesLocked(Time now, const SiteGatewayPolicyContext& ctx,
                                                          const SiteGatewayState& s) {
  GatewayPolicies policies(now, ctx, s);
  std::vector<LANResourceSummary> out;
  out.reserve(s.resources.size());
  for (const auto& [id, r] : s.resources) out.push_back(Derive(now, ctx, s, r, policies));
  SortByLowerName(out);
  return out;
}

std::vector<types::RouterGateway> DerivedRouterGatewaysLocked(Time now, const SiteGatewayPolicyContext& ctx,
                                                              SiteGatewayState& s) {
  std::vector<types::RouterGateway> out;
  // The refresh writes into the state, but nothing is touched or committed here; a caller that
  // wants the changes stored has to do that itself.
  for (auto& [id, g] : s.gateways) {
    RefreshGatewayPolicyFieldsLocked(s, id, now, ctx);
    // A gateway that has never reported is refreshed but left out of the list.
    if (!g.last_seen.IsZero()) out.push_back(g);
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return types::ToLower(a.name) < types::ToLower(b.name); });
  return out;
}

// An empty id creates a resource, and any other id must name one that is not deleted. Both paths
// then validate, store, raise the version, refresh the gateway fields and commit under one lock.
SiteGatewayResult<LANResourceSummary> UpsertLANResource(HybridStore& store, std::string_view resource_id,
                                                        const types::LANResourceRequest& req) {
  std::string id(TrimSpace(resource_id));
  auto op = OpenResourceOp(store);
  if (!op) return std::unexpected(op.error());
  auto* doc = &op->doc;
  const SiteGatewayPolicyContext* ctx = op->ctx.get();
  Time now = op->now;
  SiteGatewayState& s = doc->state();
  std::string earlier_gateway;
  // Kept because choosing a new id raises the counter before the request has been validated.
  int64_t counter = s.next_resource_id;
  if (!id.empty()) {
    auto it = s.resources.find(id);
    if (it == s.resources.end()) {
      doc->Unchanged();
      return Refuse(404, "LAN_RESOURCE_NOT_FOUND", "LAN resource not found");
    }
    if (!it->second.deleted_at.IsZero()) {
      doc->Unchanged();
      return Refuse(409, "LAN_RESOURCE_WITHDRAW_PENDING", "LAN resource is awaiting router withdrawal");
    }
    // Copied before the record is overwritten, so that a move to another gateway can be noticed
    // afterwards.
    earlier_gateway = it->second.router_gateway_id;
  } else {
    id = NextLANResourceIDLocked(s);
  }
  auto r = BuildLANResourceFromRequestLocked(id, now, s, req);
  if (!r) {
    // Nothing is kept of a refused request, the raised counter included.
    s.next_resource_id = counter;
    doc->Unchanged();
    return std::unexpected(r.error());
  }
  // A moved resource also leaves the policy of its former gateway, so that router needs a new
  // version too.
  if (!earlier_gateway.empty() && earlier_gateway != r->router_gateway_id) {
    BumpGatewayPolicyVersionLocked(s, earlier_gateway);
  }
  s.resources[id] = *r;
  // Raised on each accepted save, even when the content is the same. The bump comes before the
  // refresh, which then records the new version instead of adding a second one.
  BumpGatewayPolicyVersionLocked(s, r->router_gateway_id);
  s.updated_at = now;
  RefreshGatewayPolicyFieldsLocked(s, r->router_gateway_id, now, *ctx);
  if (!earlier_gateway.empty() && earlier_gateway != r->router_gateway_id) {
    RefreshGatewayPolicyFieldsLocked(s, earlier_gateway, now, *ctx);
  }
  doc->Touch(SiteGatewaySection::kResources, id);
  // On creation the earlier gateway is empty and skipped. On an update without a move both names
  // are the same and are simply touched twice.
  for (const std::string& gid : {earlier_gateway, r->router_gateway_id}) {
    if (gid.empty()) continue;
    doc->Touch(SiteGatewaySection::kGateways, gid);
    doc->Touch(SiteGatewaySection::kPolicyVersions, gid);
    // The bump writes the counter under the trimmed id and the refresh under the id as stored, so
    // both keys are marked.
    doc->Touch(SiteGatewaySection::kPolicyVersions, TrimSpace(gid));
  }
  if (auto w = doc->CommitTouched(); !w) return std::unexpected(SiteGatewayOpErrorOf(w.error()));
  return DerivedLANResourceLocked(now, *ctx, s, s.resources[id]);
}

SiteGatewayResult<LANResourceSummary> CreateLANResource(HybridStore& store, const types::LANResourceRequest& req) {
  return UpsertLANResource(store, "", req);
}

SiteGatewayResult<LANResourceSummary> UpdateLANResource(HybridStore& store, std::string_view resource_id,
                                                        const types::LANResourceRequest& req) {
  std::string id(TrimSpace(resource_id));
  // Refused here because an empty id would make the shared function create a resource.
  if (id.empty()) return Refuse(404, "LAN_RESOURCE_NOT_FOUND", "LAN resource not found");
  return UpsertLANResource(store, id, req);
}

// A blank or unknown id gives an empty optional. A deleted resource is still returned, with the
// status of a pending withdrawal, until a router report lets it be erased.
SiteGatewayResult<std::optional<LANResourceSummary>> GetLANResource(HybridStore& store, std::string_view resource_id) {
  std::string id(TrimSpace(resource_id));
  if (id.empty()) return std::optional<LANResourceSummary>();
  auto op = OpenResourceOp(store);
  if (!op) return std::unexpected(op.error());
  auto* doc = &op->doc;
  const SiteGatewayPolicyContext* ctx = op->ctx.get();
  Time now = op->now;
  // Nothing is changed here, so the handle is settled before the early return below.
  doc->Unchanged();
  const SiteGatewayState& s = doc->state();
  auto it = s.resources.find(id);
  if (it == s.resources.end()) return std::optional<LANResourceSummary>();
  return std::optional(DerivedLANResourceLocked(now, *ctx, s, it->second));
}

// Marks the resource as deleted and keeps the record until the router confirms a policy without
// it. Returns false for an unknown id and true for one that is already deleted, so a repeated call
// succeeds without raising the version again.
SiteGatewayResult<bool> DeleteLANResource(HybridStore& store, std::string_view resource_id) {
  std::string id(TrimSpace(resource_id));
  if (id.empty()) return false;
  auto op = OpenResourceOp(store);
  if (!op) return std::unexpected(op.error());
  auto* doc = &op->doc;
  const SiteGatewayPolicyContext* ctx = op->ctx.get();
  Time now = op->now;
  SiteGatewayState& s = doc->state();
  auto it = s.resources.find(id);
  if (it == s.resources.end()) {
    doc->Unchanged();
    return false;
  }
  if (!it->second.deleted_at.IsZero()) {
    doc->Unchanged();
    return true;
  }
  LANResourceSummary& r = it->second;
  r.enabled = false;
  r.status = "withdraw_pending";
  r.status_message = "awaiting router policy withdrawal";
  r.deleted_at = now;
  r.updated_at = now;
  std::string gid = r.router_gateway_id;
  // The deletion mark is set before the refresh below, so the new policy is built without this
  // resource.
  BumpGatewayPolicyVersionLocked(s, gid);
  s.updated_at = now;
  RefreshGatewayPolicyFieldsLocked(s, gid, now, *ctx);
  doc->Touch(SiteGatewaySection::kResources, id);
  doc->Touch(SiteGatewaySection::kGateways, gid);
  doc->Touch(SiteGatewaySection::kPolicyVersions, gid);
  doc->Touch(SiteGatewaySection::kPolicyVersions, TrimSpace(gid));
  if (auto w = doc->CommitTouched(); !w) return std::unexpected(SiteGatewayOpErrorOf(w.error()));
  return true;
}

// Refreshes all gateways, stores what changed, and then derives the lists and the overall state
// under the same lock, so they describe one moment.
SiteGatewayResult<types::LANResourcesOverview> SiteGatewayOverview(
    HybridStore& store, const std::vector<types::LANRouterCandidate>& candidates) {
  // Made before the lock is taken, with the router candidates from the caller; the fields below
  // are then filled in.
  types::LANResourcesOverview o = types::EmptyLANResourcesOverview(store.clock().Now().UTC(), candidates);
  auto op = OpenResourceOp(store);
  if (!op) return std::unexpected(op.error());
  auto* doc = &op->doc;
  const SiteGatewayPolicyContext* ctx = op->ctx.get();
  Time now = op->now;
  SiteGatewayState& s = doc->state();
  bool changed = false;
  for (const auto& [id, g] : s.gateways) {
    // Only gateways whose record changed are touched, so an overview with nothing new writes
    // nothing.
    if (!RefreshGatewayPolicyFieldsLocked(s, id, now, *ctx)) continue;
    changed = true;
    doc->Touch(SiteGatewaySection::kGateways, id);
    doc->Touch(SiteGatewaySection::kPolicyVersions, id);
  }
  if (changed) {
    doc->CommitTouched().IgnoreError("the overview is still built; a later read refreshes again");
  } else {
    doc->Unchanged();
  }
  // A refresh alone does not move this time; it shows the last change made by an operation such as
  // a save, a deletion or a report.
  o.updated_at = s.updated_at;
  o.resources = json::List<LANResourceSummary>(DerivedLANResourcesLocked(now, *ctx, s));
  o.gateways = json::List<types::RouterGateway>(DerivedRouterGatewaysLocked(now, *ctx, s));
  o.networks = json::List<types::RouterGatewayNetwork>(FlattenGatewayNetworks(s));
  o.devices = json::List<types::RouterGatewayDevice>(FlattenGatewayDevices(s));
  int troubled = 0, active = 0;
  for (const auto& r : o.resources) {
    if (r.enabled) o.enabled = true;
    // Derived deleted resources are not enabled, so the pending withdrawal has to be tested on its
    // own. Resources switched off on purpose do not count as trouble.
    if (r.status == "withdraw_pending" ||
        (r.enabled && (r.status == "degraded" || r.status == "rejected" || r.status == "pending_router"))) {
      troubled++;
    }
    if (r.status == "active") active++;
  }
  // Trouble outranks success: one active and one pending resource give "degraded". With neither,
  // "ready" means that at least one gateway has reported, and "disabled" that none has.
  if (troubled > 0) o.runtime_state = "degraded";
  else if (active > 0) o.runtime_state = "active";
  else if (!o.gateways.empty()) o.runtime_state = "ready";
  else o.runtime_state = "disabled";
  return o;
}

}  // namespace velnor::store
