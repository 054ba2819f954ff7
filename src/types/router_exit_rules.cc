/*
 * Cleans the values a router reports, hashes an exit access document, and judges a stored status
 * and the usable exits against that document. The normalisers reduce text to closed sets, with ""
 * for an invalid word. The evaluation compares status and readiness words exactly, so it relies on
 * values that were normalised earlier. One function picks the forwarding targets, and both the
 * peer id list and the agent settings are built from it, so the two agree for the same document.
 */
#include "types/router_exit_rules.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "core/crypto.h"
#include "types/lan_policy.h"

namespace velnor::types {

namespace {

std::string Norm(std::string_view s) { return AsciiLower(TrimSpace(s)); }

// An empty input and an unknown word both give "", so a caller that must tell them apart has to
// test for empty first, as NormalizeRouterExitFailBehavior does.
std::string OneOf(std::string_view s, std::initializer_list<std::string_view> allowed) {
  std::string v = Norm(s);
  for (std::string_view a : allowed) {
    if (v == a) return v;
  }
  return "";
}

// The hashed part of a document, keys in the contract's order.
struct CanonicalPool {
  std::string id;
  bool enabled = false;
  std::string strategy;
  json::List<std::string> member_peer_ids;
  std::string active_peer_id;
};
// Key names, their order and the omission of an empty active peer all shape the hashed text, so a
// change to any of them gives unchanged documents a new hash.
VELNOR_JSON(CanonicalPool,
            F("id", &CanonicalPool::id),
            F("enabled", &CanonicalPool::enabled),
            F("strategy", &CanonicalPool::strategy),
            F("member_peer_ids", &CanonicalPool::member_peer_ids),
            F("active_peer_id", &CanonicalPool::active_peer_id, kOmitEmpty))

struct CanonicalExit {
  std::string peer_id;
  bool supports_router_lan_egress = false;
};
VELNOR_JSON(CanonicalExit,
            F("peer_id", &CanonicalExit::peer_id),
            F("supports_router_lan_egress", &CanonicalExit::supports_router_lan_egress))

struct CanonicalExitAccess {
  std::string contract_version;
  std::string router_gateway_id;
  std::string linked_peer_id;
  bool enabled = false;
  std::string fail_behavior;
  std::string default_exit_pool_id;
  std::string default_exit_peer_id;
  json::List<CanonicalPool> pools;
  json::List<CanonicalExit> exits;
};
VELNOR_JSON(CanonicalExitAccess,
            F("contract_version", &CanonicalExitAccess::contract_version),
            F("router_gateway_id", &CanonicalExitAccess::router_gateway_id),
            F("linked_peer_id", &CanonicalExitAccess::linked_peer_id),
            F("enabled", &CanonicalExitAccess::enabled),
            F("fail_behavior", &CanonicalExitAccess::fail_behavior),
            F("default_exit_pool_id", &CanonicalExitAccess::default_exit_pool_id),
            F("default_exit_peer_id", &CanonicalExitAccess::default_exit_peer_id),
            F("pools", &CanonicalExitAccess::pools),
            F("exits", &CanonicalExitAccess::exits))

bool PolicyMismatch(const RouterExitPolicyStatus& st, const RouterExitAccessResponse& d) {
  std::string_view hash = TrimSpace(d.policy_hash);
  if (st.received_policy_version >= 1 && st.received_policy_version != d.policy_version) return true;
  if (!TrimSpace(st.received_policy_hash).empty() && TrimSpace(st.received_policy_hash) != hash) return true;
  // The applied values are compared only for a status that claims to be active; the received ones
  // above count for every status.
  if (st.status != "active") return false;
  if (st.applied_policy_version >= 1 && st.applied_policy_version != d.policy_version) return true;
  return !TrimSpace(st.applied_policy_hash).empty() && TrimSpace(st.applied_policy_hash) != hash;
}

// Of the modes that NormalizeRouterExitMode accepts, only these two count as running an exit
// through the mesh.
bool RunsMeshExit(std::string_view mode) {
  std::string m = Norm(mode);
  return m == "active" || m == "mesh_selected";
}

// Stricter than PolicyMismatch: the applied version and hash must equal the document's, so a
// missing value fails here unless the document lacks it too. Rule counts matter only when some are
// configured: 2 applied of 3 fails, while 0 configured passes.
bool ActiveForAccess(const RouterExitPolicyStatus& st, const RouterExitAccessResponse& d) {
  return st.status == "active" && d.enabled && d.readiness.state == "ready" && st.readiness_state == "ready" &&
         st.applied_policy_version == d.policy_version &&
         TrimSpace(st.applied_policy_hash) == TrimSpace(d.policy_hash) &&
         TrimSpace(st.fail_behavior) == TrimSpace(d.fail_behavior) && RunsMeshExit(st.mode) &&
         !(st.configured_lan_rule_count > 0 && st.applied_lan_rule_count < st.configured_lan_rule_count) &&
         st.rejections.empty();
}

}  // namespace

std::string NormalizeRouterExitFailBehavior(std::string_view s) {
  std::string v = Norm(s);
  // Must come before OneOf, which would turn a blank value into the "" that means invalid.
  if (v.empty()) return std::string(kFailBehaviorFailClosed);
  return OneOf(v, {kFailBehaviorFailClosed, kFailBehaviorFallbackWAN, kFailBehaviorFallbackWANExplicit});
}

std::string NormalizeRouterExitPoolID(std::string_view s) {
  std::string kept;
  // Other characters are dropped, not replaced: " Pool #1- " becomes "pool1-" here and "pool1"
  // after the trimming below.
  for (unsigned char c : Norm(s)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') kept.push_back(c);
  }
  std::string_view v = kept;
  while (!v.empty() && (v.front() == '-' || v.front() == '_' || v.front() == '.')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '-' || v.back() == '_' || v.back() == '.')) v.remove_suffix(1);
  return std::string(v);
}

std::string NormalizeRouterExitStatus(std::string_view s) {
  return OneOf(s, {"active", "degraded", "disabled", "rejected"});
}

std::string NormalizeRouterExitMode(std::string_view s) {
  return OneOf(s, {"active", "disabled", "failover", "weighted", "fail_closed", "fallback_wan", "mesh_selected",
                   "fallback_wan_explicit"});
}

std::string NormalizeRouterExitReadiness(std::string_view s) {
  return OneOf(s, {"ready", "pending", "disabled", "fail_closed", "policy_stale", "rule_rejected", "exit_unhealthy",
                   "unsupported_agent", "no_authorized_exit", "unsupported_contract", "unsupported_strategy",
                   "fallback_wan_explicit", "local_mesh_agent_not_ready"});
}

std::vector<RouterExitRejection> NormalizeRouterExitRejections(const std::vector<RouterExitRejection>& in) {
  std::vector<RouterExitRejection> out;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const auto& r : in) {
    RouterExitRejection n{std::string(TrimSpace(r.kind)), std::string(TrimSpace(r.id)),
                          std::string(TrimSpace(r.reason))};
    if (n.kind.empty() || n.id.empty() || n.reason.empty()) continue;
    // Compared after trimming, so entries that differ only in outer blanks are repeats, and the
    // first one stays.
    if (!seen.insert({n.kind, n.id, n.reason}).second) continue;
    out.push_back(std::move(n));
  }
  // The parts are joined without a separator, so "ab" + "c" ties with "a" + "bc"; the stable sort
  // leaves such ties in input order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.kind + a.id + a.reason < b.kind + b.id + b.reason;
  });
  return out;
}

std::vector<RouterExitEvent> NormalizeRouterExitEvents(const std::vector<RouterExitEvent>& in) {
  std::vector<RouterExitEvent> out;
  std::set<std::vector<std::string>> seen;
  for (const auto& e : in) {
    // Copies the whole event first, so that the fields not trimmed below, such as the time, are
    // carried over.
    RouterExitEvent n = e;
    n.kind = std::string(TrimSpace(e.kind));
    n.pool_id = std::string(TrimSpace(e.pool_id));
    n.from_exit_peer_id = std::string(TrimSpace(e.from_exit_peer_id));
    n.to_exit_peer_id = std::string(TrimSpace(e.to_exit_peer_id));
    n.reason = std::string(TrimSpace(e.reason));
    if (n.kind.empty()) continue;
    // The time is part of the key, in UTC with nanoseconds: the same instant written in two zones
    // is a repeat, while the same change seen at a later moment is a separate event.
    std::vector<std::string> key{n.kind,   n.pool_id, n.from_exit_peer_id, n.to_exit_peer_id,
                                 n.reason, n.observed_at.UTC().FormatRFC3339Nano()};
    if (!seen.insert(std::move(key)).second) continue;
    out.push_back(std::move(n));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    // The reason is not part of the order, so events that differ only there keep their input
    // order.
    if (a.observed_at != b.observed_at) return a.observed_at < b.observed_at;
    return a.kind + a.pool_id + a.from_exit_peer_id + a.to_exit_peer_id <
           b.kind + b.pool_id + b.from_exit_peer_id + b.to_exit_peer_id;
  });
  // Relies on the sort above, which puts the oldest first: of 40 events the first 8 go. Repeats
  // are already gone and take no places.
  if (out.size() > kRouterExitMaxEvents) out.erase(out.begin(), out.end() - kRouterExitMaxEvents);
  return out;
}

std::string HashRouterExitAccessV1(const RouterExitAccessResponse& doc) {
  CanonicalExitAccess c;
  c.contract_version = doc.contract_version;
  c.router_gateway_id = doc.router_gateway_id;
  c.linked_peer_id = doc.linked_peer_id;
  c.enabled = doc.enabled;
  c.fail_behavior = doc.fail_behavior;
  c.default_exit_pool_id = doc.default_exit_pool_id;
  c.default_exit_peer_id = doc.default_exit_peer_id;
  // Set explicitly, so the text for a document without pools does not depend on the list type's
  // default state.
  c.pools = json::List<CanonicalPool>::Empty();
  for (const auto& p : doc.pools) {
    CanonicalPool cp;
    cp.id = std::string(TrimSpace(p.id));
    cp.enabled = p.enabled;
    cp.strategy = std::string(TrimSpace(p.strategy));
    // Member order, repeats and outer blanks therefore do not change the hash.
    cp.member_peer_ids = json::List<std::string>(DedupeTrimmedSortedStrings(p.member_peer_ids));
    cp.active_peer_id = std::string(TrimSpace(p.active_peer_id));
    c.pools.push_back(std::move(cp));
  }
  // Sorts the trimmed copies, so the order of pools in the document has no effect as long as their
  // ids differ.
  std::stable_sort(c.pools.begin(), c.pools.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  c.exits = json::List<CanonicalExit>::Empty();
  // Exits are trimmed and sorted but not deduplicated, so a repeated exit changes the hash.
  for (const auto& e : doc.exits) c.exits.push_back({std::string(TrimSpace(e.peer_id)), e.supports_router_lan_egress});
  std::stable_sort(c.exits.begin(), c.exits.end(), [](const auto& a, const auto& b) { return a.peer_id < b.peer_id; });
  auto text = json::Encode(c);
  // A real hash has 64 hex digits, so "" can only mean that the encoding failed.
  if (!text) return "";
  return HexEncode(core::SHA256(*text));
}

void DegradeRouterExitPolicyStatus(RouterExitPolicyStatus& st, std::string_view state, std::string_view reason) {
  st.status = "degraded";
  if (!TrimSpace(state).empty()) st.readiness_state = std::string(TrimSpace(state));
  // A reason already in the status wins, so the router's own explanation is not overwritten.
  st.readiness_reason = FirstNonEmpty(st.readiness_reason, reason);
  // A degraded status must not go on naming an exit as active.
  st.active_exit_pool_id.clear();
  st.active_exit_peer_id.clear();
}

RouterExitPolicyStatus RouterExitPolicyStatusForAccess(RouterExitPolicyStatus st, const RouterExitAccessResponse& d) {
  // Set before any check, so the result names the wanted policy even when the status is left as it
  // was.
  st.desired_policy_version = d.policy_version;
  st.desired_policy_hash = d.policy_hash;
  if (PolicyMismatch(st, d)) {
    DegradeRouterExitPolicyStatus(st, "policy_stale", "router reported stale exit access policy");
  } else if (st.status == "active" && !ActiveForAccess(st, d)) {
    DegradeRouterExitPolicyStatus(st, "policy_stale", "router applied stale exit access policy");
  }
  return st;
}

// Gives targets only together with the state "ready"; every other state comes with an empty list.
// The checks run from the whole document down to the single exit, and the first that fails sets
// state and reason.
RouterExitTargets RouterExitForwardingDataplaneTargetsState(const RouterExitAccessResponse& doc) {
  RouterExitTargets t;
  if (!doc.enabled) {
    t.state = "disabled";
    t.reason = "router exit access is disabled";
    return t;
  }
  if (doc.readiness.state != "ready") {
    // A document with no readiness state counts as "pending", so the state is not left blank.
    t.state = FirstNonEmpty(doc.readiness.state, std::string_view("pending"));
    t.reason = doc.readiness.reason;
    return t;
  }
  std::string_view selected = TrimSpace(doc.readiness.selected_exit_peer_id);
  // With no selected exit the loop is skipped, and the empty list below yields "exit_unhealthy".
  if (!selected.empty()) {
    for (const auto& e : doc.exits) {
      std::string_view ip = TrimSpace(e.mesh_ipv4);
      // A ready document is not enough: the selected exit must itself be online, healthy, able to
      // carry LAN traffic and have a mesh address to forward to. No other exit steps in for it.
      if (TrimSpace(e.peer_id) == selected && e.online && e.health == "ready" && e.readiness_state == "ready" &&
          e.supports_router_lan_egress && !ip.empty()) {
        t.targets.push_back({std::string(TrimSpace(e.peer_id)), std::string(ip)});
      }
    }
  }
  if (t.targets.empty()) {
    t.state = "exit_unhealthy";
    t.reason = "active exit is not ready";
  } else {
    t.state = "ready";
  }
  return t;
}

std::vector<std::string> RouterExitAccessPeerIDs(const RouterExitAccessResponse& doc) {
  std::vector<std::string> ids;
  // A disabled or unready document has no targets and so gives an empty list.
  for (const auto& t : RouterExitForwardingDataplaneTargetsState(doc).targets) ids.push_back(t.peer_id);
  return DedupeTrimmedSortedStrings(ids);
}

RouterLANExitAgentConfig RouterLANExitAgentConfigFor(const RouterExitAccessResponse* doc) {
  RouterLANExitAgentConfig c;
  // Set before the null check, so support is reported without a document too.
  c.supported = true;
  if (doc == nullptr) {
    c.state = "disabled";
    return c;
  }
  // A state other than "ready" is passed on as it stands, with its reason and without looking at
  // the exits.
  c.state = doc->readiness.state;
  c.reason = doc->readiness.reason;
  std::vector<RouterLANExitTarget> targets;
  // The document's word is checked again: if it says "ready" but the selected exit is offline, the
  // result becomes "exit_unhealthy" with ready false.
  if (c.state == "ready") {
    auto t = RouterExitForwardingDataplaneTargetsState(*doc);
    targets = std::move(t.targets);
    if (!targets.empty()) {
      // Drops any reason copied from the document, as it does not apply once a target exists.
      c.reason.clear();
      c.active_exit_peer_id = targets.front().peer_id;
      c.active_exit_mesh_ipv4 = targets.front().mesh_ipv4;
    } else {
      c.state = t.state;
      c.reason = t.reason;
    }
  }
  // Must be read before the list is moved away below.
  c.ready = !targets.empty();
  // Version and hash are filled in even when no exit is ready, so the settings still tell which
  // document they came from.
  c.active_policy_version = doc->policy_version;
  c.active_policy_hash = doc->policy_hash;
  if (!targets.empty()) c.active_exits = json::List<RouterLANExitTarget>(std::move(targets));
  return c;
}

}  // namespace velnor::types
