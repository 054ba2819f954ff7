#include "types/monitoring.h"

#include <array>
#include <span>

#include "base/strings.h"

namespace velnor::types {
namespace {

// How a row of a route table tests an event; the first row that passes wins.
enum class Test {
  kPrefix,        // the normalised type begins with one of the texts
  kExact,         // the normalised type equals one of the texts
  kNodeResource,  // any type, when the resource looks like a node id
  kAny,           // every event
};

struct DestinationRow {
  Test test;
  std::array<std::string_view, 4> texts;  // empty slots unused
  // With a resource: the route prefix followed by the trimmed resource. An
  // empty prefix means the resource is not used and the bare route applies.
  std::string_view with_route;
  std::string_view with_label;
  // Without a resource (or when the row does not use it).
  std::string_view route;
  std::string_view label;
};

using T = Test;

// The table events are stamped with when they are recorded.
constexpr DestinationRow kWriteTime[] = {
    {T::kPrefix, {"auth."}, "", "", "#/notifications", "Open security events"},
    {T::kPrefix, {"relay_token.", "relaytoken."}, "#/relays?token=", "Open relay token", "#/relays",
     "Open relay management"},
    {T::kPrefix, {"relay.", "relay_"}, "#/relays?relay=", "Open affected relay", "#/relays",
     "Open relay management"},
    {T::kPrefix, {"resource."}, "#/ingress?service=", "Open affected service", "#/ingress", "Open ingress services"},
    {T::kPrefix, {"network_resource.", "network_gateway."}, "#/networks?resource=", "Open LAN resources",
     "#/networks", "Open LAN resources"},
    {T::kPrefix, {"domain."}, "#/ingress?domain=", "Open affected domain", "#/ingress", "Open ingress services"},
    {T::kPrefix, {"certificate."}, "#/ingress?certificate=", "Open affected certificate", "#/ingress",
     "Open ingress services"},
    {T::kExact, {"ingress.service.outage"}, "#/ingress?serviceFilter=outage&service=", "Open unavailable service",
     "#/ingress?serviceFilter=outage", "Open unavailable services"},
    {T::kExact, {"ingress.service.degraded"}, "#/ingress?serviceFilter=degraded&service=", "Open degraded service",
     "#/ingress?serviceFilter=degraded", "Open degraded services"},
    {T::kExact, {"ingress.service.pending_domain", "ingress.service.pending_certificate"},
     "#/ingress?serviceFilter=pending&service=", "Open pending service", "#/ingress?serviceFilter=pending",
     "Open pending services"},
    {T::kExact, {"ingress.service.recovered"}, "#/ingress?service=", "Open recovered service",
     "#/ingress?serviceFilter=active", "Open active services"},
    {T::kPrefix, {"ingress."}, "", "", "#/ingress", "Open ingress services"},
    {T::kPrefix, {"firewall."}, "#/firewall?rule=", "Open affected firewall rule", "#/firewall",
     "Open firewall policies"},
    {T::kPrefix, {"waf."}, "", "", "#/waf", "Open WAF analytics"},
    {T::kPrefix, {"setup_key."}, "#/setup-keys?key=", "Open affected setup key", "#/setup-keys", "Open setup keys"},
    {T::kPrefix, {"user.", "role."}, "#/users?user=", "Open affected user", "#/users", "Open user management"},
    {T::kPrefix, {"team.", "group."}, "#/groups?group=", "Open affected group", "#/groups", "Open groups"},
    {T::kPrefix, {"acl.", "policy."}, "#/policies?policy=", "Open affected policy", "#/policies",
     "Open access policies"},
    {T::kPrefix, {"snapshot.", "backup."}, "", "", "#/backups", "Open backups"},
    {T::kPrefix, {"update."}, "", "", "#/updates", "Open updates"},
    // After every type row, so a node-like resource opens that peer for any
    // type not claimed above, and before "node.", so a node event about a
    // node opens the node rather than the list.
    {T::kNodeResource, {}, "#/peers/", "Open affected peer", "", ""},
    {T::kPrefix, {"node.", "peer."}, "", "", "#/peers", "Open peers"},
    {T::kAny, {}, "", "", "#/security", "Open Security Center"},
};

// The coarser table for events stored without a route.
constexpr DestinationRow kReadTime[] = {
    {T::kPrefix, {"relay.", "relay_", "relaytoken.", "relay_token."}, "", "", "#/relays", "Open relay management"},
    kWriteTime[7],
    kWriteTime[8],
    kWriteTime[9],
    kWriteTime[10],
    {T::kPrefix, {"resource.", "domain.", "certificate."}, "", "", "#/ingress", "Open ingress services"},
    {T::kPrefix, {"ingress."}, "", "", "#/ingress", "Open ingress services"},
    {T::kPrefix, {"firewall."}, "", "", "#/firewall", "Open firewall policies"},
    {T::kPrefix, {"waf."}, "", "", "#/waf", "Open WAF analytics"},
    {T::kPrefix, {"setup_key."}, "", "", "#/setup-keys", "Open setup keys"},
    {T::kPrefix, {"user.", "role."}, "", "", "#/users", "Open user management"},
    {T::kPrefix, {"team.", "group."}, "", "", "#/groups", "Open groups"},
    {T::kPrefix, {"acl.", "policy."}, "", "", "#/policies", "Open access policies"},
    {T::kPrefix, {"snapshot.", "backup."}, "", "", "#/backups", "Open backups"},
    {T::kPrefix, {"update."}, "", "", "#/updates", "Open updates"},
    {T::kNodeResource, {}, "#/peers/", "Open affected peer", "", ""},
    {T::kPrefix, {"node.", "peer.", "auth."}, "", "", "#/peers", "Open peers"},
    {T::kAny, {}, "", "", "#/security", "Open Security Center"},
};

bool RowMatches(const DestinationRow& row, std::string_view type, std::string_view resource) {
  switch (row.test) {
    case Test::kAny:
      return true;
    case Test::kNodeResource:
      return LooksLikeNodeID(resource);
    case Test::kPrefix:
    case Test::kExact:
      for (std::string_view t : row.texts) {
        if (t.empty()) continue;
        if (row.test == Test::kExact ? type == t : type.starts_with(t)) return true;
      }
      return false;
  }
  return false;
}

EventDestination Lookup(std::span<const DestinationRow> table, std::string_view event_type,
                        std::string_view resource) {
  std::string type = AsciiLower(TrimSpace(event_type));
  std::string_view res = TrimSpace(resource);
  for (const DestinationRow& row : table) {
    if (!RowMatches(row, type, res)) continue;
    if (!res.empty() && !row.with_route.empty()) {
      return {std::string(row.with_route) + std::string(res), std::string(row.with_label)};
    }
    return {std::string(row.route), std::string(row.label)};
  }
  return {};  // unreachable: both tables end with a row for every event
}

}  // namespace

int64_t NormalizeRetentionDays(int64_t days) {
  if (days <= 0) return kDefaultRetentionDays;
  if (days > kMaxRetentionDays) return kMaxRetentionDays;
  return days;
}

bool LooksLikeNodeID(std::string_view resource) {
  std::string r = AsciiLower(TrimSpace(resource));
  if (r.size() < 5) return false;
  for (std::string_view p : {"node-", "node_", "peer-", "peer_"}) {
    if (r.starts_with(p)) return true;
  }
  return false;
}

EventDestination ExactEventDestination(std::string_view event_type, std::string_view resource) {
  return Lookup(kWriteTime, event_type, resource);
}

EventDestination InferEventDestination(std::string_view event_type, std::string_view resource) {
  return Lookup(kReadTime, event_type, resource);
}

MonitoringEvent NewMonitoringEvent(std::string_view event_type, std::string_view severity,
                                   std::string_view actor, std::string_view resource,
                                   std::string_view detail) {
  MonitoringEvent ev;
  ev.type = std::string(event_type);
  ev.severity = std::string(severity);
  ev.actor = std::string(actor);
  ev.resource = std::string(resource);
  ev.detail = std::string(detail);
  EventDestination dest = ExactEventDestination(event_type, resource);
  ev.route = std::move(dest.route);
  ev.route_label = std::move(dest.label);
  return ev;
}

}  // namespace velnor::types
