// The site-gateway document as the exported snapshot carries it: sorted
// lists in place of the id-keyed maps.
#include <algorithm>

#include "base/strings.h"
#include "store/parts/site_gateway_ops.h"
#include "types/unicode_lower.h"

namespace velnor::store {

namespace {

// Turns the gateway state into its snapshot form and back. On export the state is normalised, an
// empty one yields no snapshot, and the maps are flattened into lists with a fixed sort key, so
// their order does not depend on the maps. On import the lists are filled into an empty state
// under trimmed ids, and normalising comes last, once everything is in place.
template <typename T, typename Key>
json::List<T> SortedValues(const json::Map<T>& m, Key key) {
  std::vector<T> out;
  out.reserve(m.size());
  for (const auto& [id, v] : m) out.push_back(v);
  // The key is worked out again in each comparison, so it must give the same result for the same
  // record.
  std::sort(out.begin(), out.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
  return out;
}

// Keyed by the trimmed id the record carries (stored trimmed); a blank id
// is dropped, a later one wins.
template <typename T, typename Id>
void PutTrimmed(const json::List<T>& list, json::Map<T>& m, Id id) {
  // Copied because the snapshot is const, while the id is trimmed in place and the record then
  // moved into the map.
  for (T v : list) {
    std::string& field = id(v);
    field = std::string(TrimSpace(field));
    if (field.empty()) continue;
    // field points into v, which is moved in the same call, so the key needs a string of its own.
    std::string key = field;
    m.insert_or_assign(std::move(key), std::move(v));
  }
}

// Groups records by their gateway id and keeps the snapshot's order within each gateway. Records
// with a blank gateway id are dropped.
template <typename T>
void AppendTrimmed(const json::List<T>& list, json::Map<json::List<T>>& m) {
  for (T v : list) {
    v.router_gateway_id = std::string(TrimSpace(v.router_gateway_id));
    if (v.router_gateway_id.empty()) continue;
    auto& slot = m[v.router_gateway_id];
    slot.MarkSet();
    slot.push_back(std::move(v));
  }
}

}  // namespace

std::vector<types::RouterGateway> FlattenSnapshotGateways(const SiteGatewayState& s) {
  return SortedValues(s.gateways, [](const types::RouterGateway& g) { return types::ToLower(g.name); });
}

// Sorted by the gateway id in the record, not the map key, then by name without regard to case:
// gw-a/lan, gw-a/WAN, gw-b/attic.
std::vector<types::RouterGatewayNetwork> FlattenGatewayNetworks(const SiteGatewayState& s) {
  std::vector<types::RouterGatewayNetwork> out;
  for (const auto& [id, list] : s.networks) out.insert(out.end(), list.begin(), list.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.router_gateway_id != b.router_gateway_id) return a.router_gateway_id < b.router_gateway_id;
    return types::ToLower(a.name) < types::ToLower(b.name);
  });
  return out;
}

// The same order as for networks, with the hostname in place of the name.
std::vector<types::RouterGatewayDevice> FlattenGatewayDevices(const SiteGatewayState& s) {
  std::vector<types::RouterGatewayDevice> out;
  for (const auto& [id, list] : s.devices) out.insert(out.end(), list.begin(), list.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.router_gateway_id != b.router_gateway_id) return a.router_gateway_id < b.router_gateway_id;
    return types::ToLower(a.hostname) < types::ToLower(b.hostname);
  });
  return out;
}

// Takes the state by value, so normalising changes only this copy and not the caller's.
std::optional<types::SiteGatewaySnapshot> SiteGatewayStateToSnapshot(SiteGatewayState s, Time now) {
  NormalizeSiteGatewayState(s, now);
  // Versions, statuses, exit settings and the id counter do not count here: a state holding only
  // those is exported as nothing.
  if (s.gateways.empty() && s.networks.empty() && s.devices.empty() && s.resources.empty() && s.pairings.empty()) {
    return std::nullopt;
  }
  types::SiteGatewaySnapshot out;
  out.gateways = FlattenSnapshotGateways(s);
  out.networks = FlattenGatewayNetworks(s);
  out.devices = FlattenGatewayDevices(s);
  out.resources = SortedValues(s.resources, [](const types::LANResourceSummary& r) { return r.id; });
  out.pairings = SortedValues(s.pairings, [](const types::RouterGatewayPairing& p) { return p.pairing_id; });
  auto by_gateway = [](const auto& v) { return v.router_gateway_id; };
  out.policy_statuses = SortedValues(s.policy_statuses, by_gateway);
  out.exit_access = SortedValues(s.exit_access, by_gateway);
  out.exit_statuses = SortedValues(s.exit_statuses, by_gateway);
  for (const auto& [id, v] : s.policy_versions) out.policy_versions[id] = v;
  out.next_resource_id = s.next_resource_id;
  out.updated_at = s.updated_at;
  return out;
}

SiteGatewayState SiteGatewaySnapshotToState(const std::optional<types::SiteGatewaySnapshot>& snap, Time now) {
  SiteGatewayState s = EmptySiteGatewayState(now);
  if (!snap) return s;
  PutTrimmed(snap->gateways, s.gateways, [](types::RouterGateway& g) -> std::string& { return g.id; });
  AppendTrimmed(snap->networks, s.networks);
  AppendTrimmed(snap->devices, s.devices);
  PutTrimmed(snap->resources, s.resources, [](types::LANResourceSummary& r) -> std::string& { return r.id; });
  PutTrimmed(snap->pairings, s.pairings, [](types::RouterGatewayPairing& p) -> std::string& { return p.pairing_id; });
  // Has to return a reference, because PutTrimmed writes the trimmed id back through it.
  auto gateway = [](auto& v) -> std::string& { return v.router_gateway_id; };
  PutTrimmed(snap->policy_statuses, s.policy_statuses, gateway);
  PutTrimmed(snap->exit_access, s.exit_access, gateway);
  PutTrimmed(snap->exit_statuses, s.exit_statuses, gateway);
  for (const auto& [key, v] : snap->policy_versions) {
    // Two keys that differ only in outer spaces become one, and the later one read wins.
    std::string id(TrimSpace(key));
    if (!id.empty()) s.policy_versions[id] = v;
  }
  s.next_resource_id = snap->next_resource_id;
  s.updated_at = snap->updated_at;
  NormalizeSiteGatewayState(s, now);
  return s;
}

}  // namespace velnor::store
