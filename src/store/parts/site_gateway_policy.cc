// The LAN-resource policy context, each gateway's policy with its version
// and hash, the router's apply report, and the resolution of resource
// references for the access rules.
#include <algorithm>
#include <mutex>

#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/policy_ops.h"
#include "store/parts/site_gateway_internal.h"
#include "store/parts/site_gateway_ops.h"
#include "store/parts/users_store.h"
#include "types/lan_policy.h"
#include "types/store_error.h"
#include "types/unicode_lower.h"

namespace velnor::store {

namespace {

using types::Refuse;

std::vector<std::string> ToVector(const std::vector<std::string>& v) { return v; }

}  // namespace

// ------------------------------------------------------ policy context

std::string SiteGatewayGroupRefKey(std::string_view ref) { return AsciiLower(TrimSpace(ref)); }

// Looks each reference up under its normalised key and joins the addresses found. Blank and
// unknown references add nothing, so an empty result means that no source resolved. " Peer:N1 "
// and "peer:n1" reach the same entry.
std::vector<std::string> SiteGatewayPolicyContext::SourceCIDRsForSubjects(const std::vector<std::string>& refs) const {
  std::vector<std::string> all;
  if (refs.empty() || subject_source_cidrs.empty()) return all;
  for (const auto& ref : refs) {
    std::string key = SiteGatewayGroupRefKey(ref);
    if (key.empty()) continue;
    auto it = subject_source_cidrs.find(key);
    if (it != subject_source_cidrs.end()) all.insert(all.end(), it->second.begin(), it->second.end());
  }
  return types::DedupeTrimmedSortedStrings(all);
}

// The pointer refers into this context, so it must not outlive it. A resource without usable rules
// gives null, not an empty list. The id is trimmed but keeps its case, unlike subject keys.
const std::vector<SiteGatewayResourcePolicyRule>* SiteGatewayPolicyContext::RulesFor(
    std::string_view resource_id) const {
  auto it = resource_rules.find(std::string(TrimSpace(resource_id)));
  return it == resource_rules.end() ? nullptr : &it->second;
}

// Gives one id for each rule, in rule order and without removing repeats.
std::vector<std::string> SiteGatewayPolicyContext::PolicyIDsForResource(std::string_view resource_id) const {
  std::vector<std::string> out;
  if (const auto* rules = RulesFor(resource_id)) {
    for (const auto& r : *rules) out.push_back(r.policy_id);
  }
  return out;
}

// Merges the source groups of the resource's rules, so a group named by two rules appears once.
std::vector<std::string> SiteGatewayPolicyContext::SourceGroupsForResource(std::string_view resource_id) const {
  std::vector<std::string> all;
  if (const auto* rules = RulesFor(resource_id)) {
    for (const auto& r : *rules) all.insert(all.end(), r.source_group_ids.begin(), r.source_group_ids.end());
  }
  return types::DedupeTrimmedStrings(all);
}

// Builds in a fixed order: nodes give each peer's addresses, teams gather those of their peers,
// and the access rules are then resolved against the finished subject table. A failed read of any
// of the three lists fails the whole build, so a partial context is not returned.
Result<SiteGatewayPolicyContext> NewSiteGatewayPolicyContext(HybridStore& store) {
  SiteGatewayPolicyContext ctx;
  auto nodes = ListNodes(store);
  if (!nodes) return Fail(types::StoreUnavailable(nodes.error()));
  std::map<std::string, std::vector<std::string>> node_cidrs;
  for (const auto& n : *nodes) {
    std::string id(TrimSpace(n.id));
    if (id.empty()) continue;
    std::vector<std::string> cidrs = types::MeshSourceCIDRsForNode(n);
    // The list is copied here because the next statement moves it into node_cidrs, where the teams
    // look it up by the case-preserving node id.
    if (!cidrs.empty()) ctx.subject_source_cidrs[SiteGatewayGroupRefKey("peer:" + id)] = cidrs;
    node_cidrs[id] = std::move(cidrs);
  }
  auto teams = UserStore(store).ReadTeams();
  if (!teams) return Fail(types::StoreUnavailable(teams.error()));
  // The pointers refer to elements of the teams list, which must stay alive and unchanged until
  // both loops below are done.
  std::vector<std::pair<const types::Team*, std::vector<std::string>>> team_cidrs;
  for (const auto& t : *teams) {
    std::vector<std::string> all;
    for (const auto& peer : t.peer_ids) {
      // A peer id that matches no listed node is skipped, so a stale team member does not fail the
      // build.
      auto it = node_cidrs.find(std::string(TrimSpace(peer)));
      if (it != node_cidrs.end()) all.insert(all.end(), it->second.begin(), it->second.end());
    }
    team_cidrs.emplace_back(&t, types::DedupeTrimmedSortedStrings(all));
  }
  // Names first, then ids: where a team's id and another team's name share
  // a key, the id decides.
  for (const auto& [t, cidrs] : team_cidrs) {
    if (std::string key = SiteGatewayGroupRefKey(t->name); !key.empty()) ctx.subject_source_cidrs[key] = cidrs;
  }
  for (const auto& [t, cidrs] : team_cidrs) {
    // Overwrites what a name put under the same key, even with an empty list. If team A has the id
    // "ops" and team B the name "Ops", the key "ops" ends with the addresses of A.
    if (std::string key = SiteGatewayGroupRefKey(t->id); !key.empty()) ctx.subject_source_cidrs[key] = cidrs;
  }
  auto rules = ListACLs(store);
  if (!rules) return Fail(types::StoreUnavailable(rules.error()));
  for (const auto& rule : *rules) {
    // Just enabled allow rules open access. A rule with another action is ignored here and takes
    // nothing away from the allow rules.
    if (!rule.enabled || AsciiLower(TrimSpace(rule.action)) != "allow") continue;
    std::vector<std::string> dests = types::LANResourcePolicyDestinations(rule.dest_groups);
    if (dests.empty()) continue;
    std::vector<std::string> cidrs = ctx.SourceCIDRsForSubjects(rule.source_groups);
    // A rule whose sources resolve to no address is dropped. A resource with no other rule then
    // has none at all: it gets no policy entry and its derived status says that no access policy
    // targets it.
    if (cidrs.empty()) continue;
    auto pp = types::LANResourcePolicyProtocolPorts(rule.protocol, rule.ports);
    // A protocol and port combination that cannot be turned into a policy form drops this rule
    // alone, and the build goes on.
    if (!pp) continue;
    SiteGatewayResourcePolicyRule r{rule.id, types::DedupeTrimmedStrings(rule.source_groups), std::move(cidrs),
                                    pp->protocol, pp->ports};
    // One rule can target several resources, so each destination receives its own copy. The key
    // has to equal the trimmed resource id for RulesFor to find it.
    for (const auto& d : dests) ctx.resource_rules[d].push_back(r);
  }
  return ctx;
}

// Returns the kept context while the change count of the watched scopes stands still, and builds a
// new one otherwise. Callers in these operations fetch it before they take the site-gateway mutex.
Result<std::shared_ptr<const SiteGatewayPolicyContext>> SharedSiteGatewayPolicyContext(HybridStore& store) {
  // Node-record and site-gateway changes are masked out, so they alone do not cause a rebuild. A
  // gateway status report, for example, leaves the context in place.
  constexpr uint32_t kScopes = HybridStore::kPeerViewScopes & ~(HybridStore::kNodeRecord | HybridStore::kSiteGateway);
  SiteGatewayDocument* keeper = SiteGatewayKeeper(store);
  // Read before the lists: a change made while they are read leaves a
  // newer count, so the context is built again next time.
  uint64_t changes = store.ChangeCount(kScopes);
  if (keeper != nullptr) {
    MutexLock l(keeper->policy_ctx_mu);
    // The caller gets shared ownership, so a context it is using survives when another thread
    // replaces the kept one.
    if (keeper->policy_ctx && keeper->policy_ctx_changes == changes) return keeper->policy_ctx;
  }
  // The build runs without the context mutex. Two callers may therefore build at the same time,
  // and the later one to store its result replaces the other's.
  VELNOR_ASSIGN_OR_RETURN(SiteGatewayPolicyContext built, NewSiteGatewayPolicyContext(store));
  auto shared = std::make_shared<const SiteGatewayPolicyContext>(std::move(built));
  if (keeper != nullptr) {
    MutexLock l(keeper->policy_ctx_mu);
    // A rebuilt context is a new object even when its content is equal. The policy memos compare
    // the pointer, so they stop matching once this is replaced.
    keeper->policy_ctx = shared;
    // Stores the count read before the build, not a fresh one. If it was 10 at the start and
    // became 11 during the reads, 10 is kept and the next call sees a difference.
    keeper->policy_ctx_changes = changes;
  }
  return shared;
}

// Tries an exact id first, then an id that differs in case, then a name. Deleted resources take no
// part. Blank or unresolved input gives an empty optional, while an error means that the document
// could not be opened.
Result<std::optional<std::string>> ResolveLANResourcePolicyReference(HybridStore& store, std::string_view ref) {
  std::string_view v = TrimSpace(ref);
  if (v.empty()) return std::optional<std::string>();
  // Text that is not in the reference form is taken whole, so a bare id or a name can be looked up
  // too.
  std::string wanted = types::LANResourcePolicyReferenceID(v).value_or(std::string(v));
  std::string key = types::ToLower(wanted);
  std::lock_guard<std::mutex> l(store.site_gateway_mu());
  VELNOR_ASSIGN_OR_RETURN(SiteGatewayDoc doc, OpenSiteGatewayDocLocked(store, store.clock().Now().UTC()));
  // This is a pure lookup, so the handle is marked as unchanged before the loop, which has an
  // early return.
  doc.Unchanged();
  std::optional<std::string> by_id, by_name;
  int names = 0;
  for (const auto& [rid, r] : doc.state().resources) {
    if (!r.deleted_at.IsZero()) continue;
    if (r.id == wanted) return std::optional<std::string>(r.id);
    // The loop goes on after this match, because an exact id may still follow and has to win over
    // one that differs in case.
    if (!by_id && types::ToLower(r.id) == key) by_id = r.id;
    if (types::ToLower(r.name) == key) {
      names++;
      by_name = r.id;
    }
  }
  if (by_id) return by_id;
  // A name several live resources share names none of them.
  if (names == 1) return by_name;
  return std::optional<std::string>();
}

// ------------------------------------------------------------- policy

bool GatewayNetworkExported(std::string_view gateway_id, std::string_view network_id, const SiteGatewayState& s) {
  // An unknown gateway or network counts as not exported, so a resource that points at a missing
  // network stays out of the policy.
  auto it = s.networks.find(TrimSpace(gateway_id));
  if (it == s.networks.end()) return false;
  network_id = TrimSpace(network_id);
  for (const auto& n : it->second) {
    if (n.id == network_id) return n.exported;
  }
  return false;
}

// Raises the gateway's version by one and creates the counter if it is missing. A missing counter
// becomes 1, and a stored -3 is first set to 0 and so also becomes 1. The counter is kept under
// the trimmed id, and a blank id changes nothing.
void BumpGatewayPolicyVersionLocked(SiteGatewayState& s, std::string_view gateway_id) {
  std::string id(TrimSpace(gateway_id));
  if (id.empty()) return;
  int64_t& v = s.policy_versions[id];
  if (v < 0) v = 0;
  v++;
}

// A gateway's policy, the count of its live resources and the keys of its
// deleted ones, from one pass over the resources.
struct GatewayPolicyBuild {
  types::RouterGatewayPolicyResponse policy;
  // Counts resources that are not deleted, including disabled ones and those without a rule, so it
  // can be higher than the number of policy resources.
  int64_t resources = 0;
  // Kept so that a status report can erase withdrawn resources without searching the whole
  // document.
  std::vector<std::string> deleted;
  // The policy's encoding for answers (RouterGatewayPolicyAnswer), made
  // by the first answer from the build, under the site-gateway mutex, and
  // unchanged after: fetches share it instead of copying the policy, and
  // builds no answer reads (a write's refresh) encode nothing.
  mutable std::optional<std::string> encoded_head;
};

namespace {

using BuildPtr = std::shared_ptr<const GatewayPolicyBuild>;

// Makes one pass over all resources and emits one entry for each rule of an eligible resource: not
// deleted, enabled, on an exported network and targeted by a rule. The gateway id is compared as
// given, so it must match the stored form exactly.
GatewayPolicyBuild BuildGatewayPolicy(std::string_view gateway_id, Time now, const SiteGatewayPolicyContext& ctx,
                                      const SiteGatewayState& s) {
  GatewayPolicyBuild out;
  std::vector<types::RouterGatewayPolicyResource> entries;
  for (const auto& [key, r] : s.resources) {
    if (r.router_gateway_id != gateway_id) continue;
    if (!r.deleted_at.IsZero()) {
      out.deleted.push_back(key);
      continue;
    }
    out.resources++;
    if (!r.enabled) continue;
    if (!GatewayNetworkExported(gateway_id, r.network_id, s)) continue;
    std::string id(TrimSpace(r.id));
    const auto* rules = ctx.RulesFor(id);
    if (rules == nullptr) continue;
    for (const auto& rule : *rules) {
      types::RouterGatewayPolicyResource e;
      // The last argument says whether several rules share the resource. Two rules give two
      // entries for one resource, and the policy id helps to tell them apart.
      e.id = types::RouterPolicyResourceID(id, rule.policy_id, rules->size() > 1);
      e.name = r.name;
      e.network_id = r.network_id;
      e.target_address = r.address;
      e.protocol = rule.protocol;
      // An entry without ports carries null.
      if (!rule.ports.empty()) e.ports = ToVector(rule.ports);
      e.allowed_group_ids = rule.source_group_ids;
      e.mesh_source_cidrs = rule.source_cidrs;
      e.enabled = true;
      entries.push_back(std::move(e));
    }
  }
  // The hash is taken over the list in this order, so sorting by id keeps the order in which rules
  // were read from showing up as a policy change.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  types::RouterGatewayPolicyResponse& p = out.policy;
  p.contract_version = std::string(types::kSiteGatewayContractVersion);
  p.router_gateway_id = std::string(gateway_id);
  auto v = s.policy_versions.find(gateway_id);
  // A missing or zero counter is reported as version 1. The state is const here, and
  // RefreshFromBuild later raises the stored counter to match.
  p.desired_policy_version = v == s.policy_versions.end() || v->second == 0 ? 1 : v->second;
  // The hash covers the entries alone, not the version or the generation time, so raising the
  // version leaves it the same. It must be computed before the entries are moved into the
  // response.
  p.policy_hash = types::HashRouterGatewayPolicy(entries);
  p.policy_hash_algorithm = std::string(types::kRouterPolicyHashAlgorithm);
  p.resources = json::List<types::RouterGatewayPolicyResource>(std::move(entries));
  p.generated_at = now;
  return out;
}

}  // namespace

types::RouterGatewayPolicyResponse BuildRouterGatewayPolicyLocked(std::string_view gateway_id, Time now,
                                                                  const SiteGatewayPolicyContext& ctx,
                                                                  const SiteGatewayState& s) {
  return BuildGatewayPolicy(gateway_id, now, ctx, s).policy;
}

namespace {

// RefreshGatewayPolicyFieldsLocked starting from the gateway's current
// build; the build after the refresh goes to *after when given.
bool RefreshFromBuild(SiteGatewayState& s, std::string_view gateway_id, Time now, const SiteGatewayPolicyContext& ctx,
                      BuildPtr build, BuildPtr* after) {
  // The build passed in must reflect the present state and context, since its version, hash and
  // resource count are copied into the gateway record. An unknown gateway returns false and leaves
  // *after untouched.
  std::string gid(gateway_id);
  auto it = s.gateways.find(gid);
  if (it == s.gateways.end()) return false;
  types::RouterGateway& g = it->second;
  BuildPtr current = std::move(build);
  int64_t& counter = s.policy_versions[gid];
  // Brings a missing or zero counter up to the version the build already reports, so that a later
  // bump goes from 1 to 2 and does not hand out 1 again.
  if (counter < current->policy.desired_policy_version) counter = current->policy.desired_policy_version;
  // Catches changes that no operation bumped for, such as an edited access rule. With version 4
  // and hash A recorded and a build of version 4 with hash B, the counter goes to 5. If the caller
  // had already bumped to 5, the build is newer than the record and no second bump follows. An
  // empty recorded hash means there is nothing to compare with.
  if (!g.desired_policy_hash.empty() && g.desired_policy_hash != current->policy.policy_hash &&
      g.desired_policy_version >= current->policy.desired_policy_version) {
    // The content changed under an unchanged version.
    if (counter < g.desired_policy_version) counter = g.desired_policy_version;
    BumpGatewayPolicyVersionLocked(s, gid);
    // Built again so that the response carries the raised version.
    current = std::make_shared<const GatewayPolicyBuild>(BuildGatewayPolicy(gid, now, ctx, s));
  }
  const types::RouterGatewayPolicyResponse& p = current->policy;
  types::RouterGatewayPolicyStatus st;
  // Without a stored report the default status is used, which also resets the applied fields of
  // the gateway record.
  if (auto ps = s.policy_statuses.find(gid); ps != s.policy_statuses.end()) st = ps->second;
  int64_t networks = 0, devices = 0, resources = current->resources;
  if (auto n = s.networks.find(gid); n != s.networks.end()) networks = static_cast<int64_t>(n->second.size());
  if (auto d = s.devices.find(gid); d != s.devices.end()) devices = static_cast<int64_t>(d->second.size());
  // Compared before the assignments below, as they would hide the difference. The result tells the
  // caller whether the gateway record needs to be written.
  bool changed = g.desired_policy_version != p.desired_policy_version || g.desired_policy_hash != p.policy_hash ||
                 g.applied_policy_version != st.applied_policy_version ||
                 g.applied_policy_hash != st.applied_policy_hash || g.network_count != networks ||
                 g.device_count != devices || g.resource_count != resources;
  g.desired_policy_version = p.desired_policy_version;
  g.desired_policy_hash = p.policy_hash;
  g.applied_policy_version = st.applied_policy_version;
  g.applied_policy_hash = st.applied_policy_hash;
  g.network_count = networks;
  g.device_count = devices;
  g.resource_count = resources;
  // Moved last, because p above refers into this build.
  if (after != nullptr) *after = std::move(current);
  return changed;
}

// The gateway's build, from the memo when the document and the context
// are those it was built from. Only for an operation that has not yet
// changed the document (or changed nothing a build reads).
// Its policy's generation time is that of the build: callers answer with
// their own.
BuildPtr MemoizedBuild(HybridStore& store, const std::shared_ptr<const SiteGatewayPolicyContext>& ctx,
                       const SiteGatewayState& s, const std::string& gid, Time now) {
  SiteGatewayDocument* keeper = SiteGatewayKeeper(store);
  if (keeper != nullptr) {
    auto it = keeper->policy_memo.find(gid);
    // Both must match: the generation covers the gateway's part of the document, and the context
    // pointer covers nodes, teams and access rules.
    if (it != keeper->policy_memo.end() && it->second.generation == keeper->GatewayGeneration(gid) &&
        it->second.ctx == ctx) {
      return it->second.build;
    }
  }
  // A miss builds without storing. The caller memoizes later, once the refresh has settled the
  // version and any commit has succeeded.
  return std::make_shared<const GatewayPolicyBuild>(BuildGatewayPolicy(gid, now, *ctx, s));
}

// Keeps the build as the gateway's current one. Only when the kept
// document is the stored one (nothing changed, or committed).
void Memoize(HybridStore& store, const std::shared_ptr<const SiteGatewayPolicyContext>& ctx, const std::string& gid,
             BuildPtr b) {
  SiteGatewayDocument* keeper = SiteGatewayKeeper(store);
  if (keeper == nullptr) return;
  auto& m = keeper->policy_memo[gid];
  // The generation is read now, so after a write this has to run after the commit. Otherwise the
  // memo would be tied to the state before it.
  m.generation = keeper->GatewayGeneration(gid);
  m.ctx = ctx;
  m.build = std::move(b);
}

// The caller holds the site-gateway mutex.
types::RouterGatewayPolicyAnswer AnswerAt(const BuildPtr& b, Time now) {
  // Encoded at most once per build. The field is mutable on a shared const object, so the mutex is
  // what keeps two threads from filling it together.
  if (!b->encoded_head) b->encoded_head = types::RouterGatewayPolicyEncodedHead(b->policy);
  // Both pointers share ownership of the whole build, so an answer stays valid after the memo is
  // replaced and the mutex released. The time travels separately because the build may be older
  // than this answer.
  return {std::shared_ptr<const types::RouterGatewayPolicyResponse>(b, &b->policy),
          std::shared_ptr<const std::string>(b, &*b->encoded_head), now};
}

}  // namespace

// Always builds from the state as it stands, without the memo, so it also fits operations that
// have already changed the document. It does not touch or commit; a true result leaves that to the
// caller.
bool RefreshGatewayPolicyFieldsLocked(SiteGatewayState& s, std::string_view gateway_id, Time now,
                                      const SiteGatewayPolicyContext& ctx) {
  return RefreshFromBuild(s, gateway_id, now, ctx,
                          std::make_shared<const GatewayPolicyBuild>(BuildGatewayPolicy(gateway_id, now, ctx, s)), nullptr);
}

// Answers a gateway's policy fetch. A blank or unknown gateway gives an empty optional, not an
// error. Although it is a read, it can raise the version and write the gateway record when the
// policy content has moved on.
SiteGatewayResult<std::optional<types::RouterGatewayPolicyAnswer>> RouterGatewayPolicy(HybridStore& store,
                                                                                       std::string_view gateway_id) {
  std::string gid(TrimSpace(gateway_id));
  if (gid.empty()) return std::optional<types::RouterGatewayPolicyAnswer>();
  // Fetched before the mutex below is taken, since building a context reads nodes, teams and rules
  // from the store.
  auto shared_ctx = SharedSiteGatewayPolicyContext(store);
  if (!shared_ctx) return std::unexpected(sitegw::Unavailable());
  const SiteGatewayPolicyContext* ctx = shared_ctx->get();
  std::lock_guard<std::mutex> l(store.site_gateway_mu());
  Time now = store.clock().Now().UTC();
  // A refresh reads only the gateway's own entries and the context, and a
  // memo is kept once they agree with it: while both are unchanged, a
  // refresh would find nothing to do.
  if (SiteGatewayDocument* keeper = SiteGatewayKeeper(store)) {
    auto it = keeper->policy_memo.find(gid);
    if (it != keeper->policy_memo.end() && it->second.ctx == *shared_ctx &&
        it->second.generation == keeper->GatewayGeneration(gid)) {
      // The usual repeated fetch ends here, without opening the document or building a policy.
      return std::optional(AnswerAt(it->second.build, now));
    }
  }
  auto doc = OpenSiteGatewayDocLocked(store, now);
  if (!doc) return std::unexpected(SiteGatewayOpErrorOf(doc.error()));
  SiteGatewayState& s = doc->state();
  if (!s.gateways.contains(gid)) {
    doc->Unchanged();
    return std::optional<types::RouterGatewayPolicyAnswer>();
  }
  BuildPtr after;
  // Nothing in the document has been changed yet, which is what MemoizedBuild requires.
  if (RefreshFromBuild(s, gid, now, *ctx, MemoizedBuild(store, *shared_ctx, s, gid, now), &after)) {
    doc->Touch(SiteGatewaySection::kGateways, gid);
    doc->Touch(SiteGatewaySection::kPolicyVersions, gid);
    // A failed commit leaves the memo alone, so a later fetch goes through the refresh again. The
    // present caller still gets the refreshed policy.
    if (doc->CommitTouched()) Memoize(store, *shared_ctx, gid, after);
  } else {
    doc->Unchanged();
    Memoize(store, *shared_ctx, gid, after);
  }
  return std::optional(AnswerAt(after, now));
}

// Records what the router says it applied, compares it with the desired policy, and purges
// withdrawn resources once the router confirms that policy. The request is validated before the
// context is fetched or the mutex taken.
SiteGatewayResult<types::RouterGatewayPolicyStatus> UpdateRouterGatewayPolicyStatus(
    HybridStore& store, std::string_view path_gateway_id, const types::RouterGatewayStatusReport& report) {
  std::string path_id(TrimSpace(path_gateway_id)), body_id(TrimSpace(report.router_gateway_id));
  // Either id may be missing, and the other is then used. Two different ids are refused, so a
  // report cannot land on a gateway other than the one in the path.
  if (!path_id.empty() && !body_id.empty() && path_id != body_id) {
    return Refuse(400, "ROUTER_GATEWAY_ID_MISMATCH", "router gateway id mismatch");
  }
  std::string gid = path_id.empty() ? body_id : path_id;
  if (gid.empty()) return Refuse(400, "ROUTER_GATEWAY_ID_REQUIRED", "router gateway id is required");
  if (TrimSpace(report.contract_version) != types::kSiteGatewayContractVersion) {
    return Refuse(400, "SITE_GATEWAY_CONTRACT_VERSION_REQUIRED", "site gateway contract version is required");
  }
  auto status = types::NormalizePolicyApplyStatus(report.status);
  if (!status) return std::unexpected(status.error());
  // Taken before the context is built and the mutex awaited, so that waiting time does not make
  // the report look newer.
  Time received = store.clock().Now().UTC();
  Time reported = report.reported_at.IsZero() ? received : report.reported_at;
  auto shared_ctx = SharedSiteGatewayPolicyContext(store);
  if (!shared_ctx) return std::unexpected(sitegw::Unavailable());
  const SiteGatewayPolicyContext* ctx = shared_ctx->get();
  std::lock_guard<std::mutex> l(store.site_gateway_mu());
  Time now = store.clock().Now().UTC();
  auto doc = OpenSiteGatewayDocLocked(store, now);
  if (!doc) return std::unexpected(SiteGatewayOpErrorOf(doc.error()));
  SiteGatewayState& s = doc->state();
  auto git = s.gateways.find(gid);
  if (git == s.gateways.end()) {
    doc->Unchanged();
    return Refuse(404, "ROUTER_GATEWAY_NOT_FOUND", "router gateway not found");
  }
  // Nothing this report changes is read by a build (the gateway record,
  // the statuses, resources already deleted): the build before it holds
  // after it.
  BuildPtr build = MemoizedBuild(store, *shared_ctx, s, gid, now);
  // Refers into build, which therefore has to live until the end; it is passed on by copy below.
  const types::RouterGatewayPolicyResponse& p = build->policy;
  types::RouterGatewayPolicyStatus st;
  st.router_gateway_id = gid;
  st.desired_policy_version = p.desired_policy_version;
  st.desired_policy_hash = p.policy_hash;
  st.applied_policy_version = report.applied_policy_version;
  st.applied_policy_hash = std::string(TrimSpace(report.applied_policy_hash));
  st.status = *status;
  st.status_message = std::string(TrimSpace(report.status_message));
  if (auto ids = types::DedupeTrimmedStrings(report.rejected_resource_ids); !ids.empty()) {
    st.rejected_resource_ids = std::move(ids);
  }
  st.last_reported_at = reported;
  // Version and hash must both agree. A router on version 6 while 7 is desired does not match, nor
  // does one on version 7 with another hash.
  bool matches = st.applied_policy_version == p.desired_policy_version && st.applied_policy_hash == p.policy_hash;
  // Just a claim of active is lowered to degraded. Other statuses are kept as reported, and the
  // router's own message wins over the default text.
  if (st.status == "active" && !matches) {
    st.status = "degraded";
    if (st.status_message.empty()) st.status_message = "router applied stale policy";
  }
  // Stored before the refresh below, which copies the applied version and hash from here into the
  // gateway record.
  s.policy_statuses[gid] = st;
  types::RouterGateway& g = git->second;
  g.applied_policy_version = st.applied_policy_version;
  g.applied_policy_hash = st.applied_policy_hash;
  // A blank value in the report keeps the known one, so a router that leaves out its version does
  // not erase it.
  auto keep = [](std::string& field, const std::string& reported_value) {
    std::string_view v = TrimSpace(reported_value);
    field = std::string(v.empty() ? TrimSpace(field) : v);
  };
  keep(g.router_product, report.product);
  keep(g.router_version, report.router_version);
  keep(g.router_instance_id, report.router_instance_id);
  keep(g.integration_version, report.integration_version);
  keep(g.mesh_integration_version, report.mesh_integration_version);
  keep(g.build_commit, report.build_commit);
  g.status = st.status;
  g.status_message = st.status_message;
  g.updated_at = now;
  // A clock that runs ahead must not keep the gateway fresh.
  g.last_seen = reported.Before(received) ? reported : received;
  s.updated_at = now;
  // Deleted resources are kept until the router confirms a policy that no longer contains them.
  // Erasing them earlier would lose the pending withdrawal from view.
  if (st.status == "active" && matches) {
    // The build lists the gateway's deleted resources: no pass over all.
    for (const auto& key : build->deleted) {
      // A reused build may still list keys that an earlier report erased, and erasing a missing
      // key does nothing.
      s.resources.erase(key);
      doc->Touch(SiteGatewaySection::kResources, key);
    }
  }
  BuildPtr after;
  // The optional tells a missing counter from a stored 0, so a counter created by the refresh also
  // counts as a change.
  auto counter = [&] {
    auto v = s.policy_versions.find(gid);
    return v == s.policy_versions.end() ? std::optional<int64_t>() : std::optional<int64_t>(v->second);
  };
  std::optional<int64_t> counter_before = counter();
  // May still raise the version, if the access rules changed the content since the last refresh.
  // The section is touched below just in that case.
  RefreshFromBuild(s, gid, now, *ctx, build, &after);
  doc->Touch(SiteGatewaySection::kPolicyStatuses, gid);
  doc->Touch(SiteGatewaySection::kGateways, gid);
  if (counter() != counter_before) doc->Touch(SiteGatewaySection::kPolicyVersions, gid);
  if (auto w = doc->CommitTouched(); !w) return std::unexpected(SiteGatewayOpErrorOf(w.error()));
  // Follows the commit, so the memo is tied to the generation that now includes this report.
  Memoize(store, *shared_ctx, gid, after);
  return s.policy_statuses[gid];
}

}  // namespace velnor::store
