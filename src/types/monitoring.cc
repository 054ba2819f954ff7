#include "types/monitoring.h"

#include <array>

#include "base/strings.h"

namespace velnor::types {
namespace {

// One row of the route table; the first row whose test passes wins.
struct DestinationRow {
  std::array<std::string_view, 2> tests;  // empty slots unused
  bool exact;
  // With a resource: the route prefix followed by the resource. An empty
  // prefix means the resource is not used and the bare route applies.
  std::string_view with_route;
  std::string_view with_label;
  std::string_view route;
  std::string_view label;
};

constexpr std::array<DestinationRow, 20> kTypeRows = {{
    {{"auth.", ""}, false, "", "", "#/notifications", "Open security events"},
    {{"relay_token.", "relaytoken."}, false, "#/relays?token=", "Open relay token", "#/relays",
     "Open relay management"},
    {{"relay.", "relay_"}, false, "#/relays?relay=", "Open affected relay", "#/relays", "Open relay management"},
    {{"resource.", ""}, false, "#/ingress?service=", "Open affected service", "#/ingress",
     "Open ingress services"},
    {{"network_resource.", "network_gateway."}, false, "#/networks?resource=", "Open LAN resources",
     "#/networks", "Open LAN resources"},
    {{"domain.", ""}, false, "#/ingress?domain=", "Open affected domain", "#/ingress", "Open ingress services"},
    {{"certificate.", ""}, false, "#/ingress?certificate=", "Open affected certificate", "#/ingress",
     "Open ingress services"},
    {{"ingress.service.outage", ""}, true, "#/ingress?serviceFilter=outage&service=", "Open unavailable service",
     "#/ingress?serviceFilter=outage", "Open unavailable services"},
    {{"ingress.service.degraded", ""}, true, "#/ingress?serviceFilter=degraded&service=",
     "Open degraded service", "#/ingress?serviceFilter=degraded", "Open degraded services"},
    {{"ingress.service.pending_domain", "ingress.service.pending_certificate"}, true,
     "#/ingress?serviceFilter=pending&service=", "Open pending service", "#/ingress?serviceFilter=pending",
     "Open pending services"},
    {{"ingress.service.recovered", ""}, true, "#/ingress?service=", "Open recovered service",
     "#/ingress?serviceFilter=active", "Open active services"},
    {{"ingress.", ""}, false, "", "", "#/ingress", "Open ingress services"},
    {{"firewall.", ""}, false, "#/firewall?rule=", "Open affected firewall rule", "#/firewall",
     "Open firewall policies"},
    {{"waf.", ""}, false, "", "", "#/waf", "Open WAF analytics"},
    {{"setup_key.", ""}, false, "#/setup-keys?key=", "Open affected setup key", "#/setup-keys",
     "Open setup keys"},
    {{"user.", "role."}, false, "#/users?user=", "Open affected user", "#/users", "Open user management"},
    {{"team.", "group."}, false, "#/groups?group=", "Open affected group", "#/groups", "Open groups"},
    {{"acl.", "policy."}, false, "#/policies?policy=", "Open affected policy", "#/policies",
     "Open access policies"},
    {{"snapshot.", "backup."}, false, "", "", "#/backups", "Open backups"},
    {{"update.", ""}, false, "", "", "#/updates", "Open updates"},
}};

bool RowMatches(const DestinationRow& row, std::string_view type) {
  for (std::string_view t : row.tests) {
    if (t.empty()) continue;
    if (row.exact ? type == t : type.starts_with(t)) return true;
  }
  return false;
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
  std::string type = AsciiLower(TrimSpace(event_type));
  std::string_view res = TrimSpace(resource);
  for (const DestinationRow& row : kTypeRows) {
    if (!RowMatches(row, type)) continue;
    if (!res.empty() && !row.with_route.empty()) {
      return {std::string(row.with_route) + std::string(res), std::string(row.with_label)};
    }
    return {std::string(row.route), std::string(row.label)};
  }
  // A node-like resource opens that peer for any type not claimed above,
  // including "node." events.
  if (LooksLikeNodeID(res)) return {"#/peers/" + std::string(res), "Open affected peer"};
  if (type.starts_with("node.") || type.starts_with("peer.")) return {"#/peers", "Open peers"};
  return {"#/security", "Open Security Center"};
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
