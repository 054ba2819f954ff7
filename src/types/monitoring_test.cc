#include "types/monitoring.h"

#include <gtest/gtest.h>

namespace velnor::types {
namespace {

TEST(EventDestinationTest, WriteTimeTable) {
  struct Case {
    std::string_view type;
    std::string_view resource;
    std::string_view route;
    std::string_view label;
  };
  const Case cases[] = {
      // Security events never name their resource.
      {"auth.login_failed", "user-1", "#/notifications", "Open security events"},
      {"auth.login_failed", "node-1", "#/notifications", "Open security events"},
      // Relay tokens are matched before the broader relay prefixes.
      {"relay_token.created", "rtoken-5", "#/relays?token=rtoken-5", "Open relay token"},
      {"relaytoken.consumed", "", "#/relays", "Open relay management"},
      {"relay.registered", "relay-2", "#/relays?relay=relay-2", "Open affected relay"},
      {"relay_unhealthy", "relay-2", "#/relays?relay=relay-2", "Open affected relay"},
      {"relay.removed", "  ", "#/relays", "Open relay management"},
      {"resource.created", "svc-1", "#/ingress?service=svc-1", "Open affected service"},
      {"resource.created", "", "#/ingress", "Open ingress services"},
      {"network_resource.created", " lanres-3 ", "#/networks?resource=lanres-3", "Open LAN resources"},
      {"network_gateway.paired", "", "#/networks", "Open LAN resources"},
      {"domain.verified", "domain-1", "#/ingress?domain=domain-1", "Open affected domain"},
      {"domain.verified", "", "#/ingress", "Open ingress services"},
      {"certificate.expiring", "cert-9", "#/ingress?certificate=cert-9", "Open affected certificate"},
      {"certificate.expiring", "", "#/ingress", "Open ingress services"},
      {"ingress.service.outage", "svc-1", "#/ingress?serviceFilter=outage&service=svc-1", "Open unavailable service"},
      {"ingress.service.outage", "", "#/ingress?serviceFilter=outage", "Open unavailable services"},
      {"ingress.service.degraded", "svc-1", "#/ingress?serviceFilter=degraded&service=svc-1", "Open degraded service"},
      {"ingress.service.degraded", "", "#/ingress?serviceFilter=degraded", "Open degraded services"},
      {"ingress.service.pending_domain", "svc-1", "#/ingress?serviceFilter=pending&service=svc-1",
       "Open pending service"},
      {"ingress.service.pending_certificate", "", "#/ingress?serviceFilter=pending", "Open pending services"},
      {"ingress.service.recovered", "svc-1", "#/ingress?service=svc-1", "Open recovered service"},
      {"ingress.service.recovered", "", "#/ingress?serviceFilter=active", "Open active services"},
      // The ingress.service.* rows are exact: a longer type falls to "ingress.".
      {"ingress.service.outage_cleared", "svc-1", "#/ingress", "Open ingress services"},
      {"ingress.agent.offline", "node-4", "#/ingress", "Open ingress services"},
      {"firewall.rule_created", "fw-1", "#/firewall?rule=fw-1", "Open affected firewall rule"},
      {"firewall.rule_created", "", "#/firewall", "Open firewall policies"},
      {"waf.block", "1.2.3.4", "#/waf", "Open WAF analytics"},
      {"setup_key.created", "setupkey-1", "#/setup-keys?key=setupkey-1", "Open affected setup key"},
      {"setup_key.revoked", "", "#/setup-keys", "Open setup keys"},
      {"user.created", "user-3", "#/users?user=user-3", "Open affected user"},
      {"role.updated", "", "#/users", "Open user management"},
      {"team.created", "team-1", "#/groups?group=team-1", "Open affected group"},
      {"group.deleted", "", "#/groups", "Open groups"},
      {"acl.created", "acl-1", "#/policies?policy=acl-1", "Open affected policy"},
      {"policy.updated", "", "#/policies", "Open access policies"},
      {"snapshot.exported", "x", "#/backups", "Open backups"},
      {"backup.failed", "", "#/backups", "Open backups"},
      {"update.rollout_started", "r-1", "#/updates", "Open updates"},
      // A node-like resource opens that peer for any type not claimed above.
      {"mesh_firewall.peer_contained", "node-12", "#/peers/node-12", "Open affected peer"},
      {"node.enrolled", "Node-12", "#/peers/Node-12", "Open affected peer"},
      {"node.enrolled", "peer_ab", "#/peers/peer_ab", "Open affected peer"},
      {"node.enrolled", "node-", "#/peers/node-", "Open affected peer"},
      {"node.enrolled", "node", "#/peers", "Open peers"},
      {"peer.offline", "laptop", "#/peers", "Open peers"},
      {"node.enrolled", "", "#/peers", "Open peers"},
      {"mesh.scan_detected", "10.0.0.1", "#/security", "Open Security Center"},
      {"", "", "#/security", "Open Security Center"},
      // The type is matched trimmed and in any case; the resource keeps its case.
      {"  Relay.Registered ", " Relay-X ", "#/relays?relay=Relay-X", "Open affected relay"},
      {"INGRESS.SERVICE.OUTAGE", "Svc", "#/ingress?serviceFilter=outage&service=Svc", "Open unavailable service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " / " + std::string(c.resource));
    EXPECT_EQ(ExactEventDestination(c.type, c.resource),
              (EventDestination{std::string(c.route), std::string(c.label)}));
  }
}

TEST(EventDestinationTest, NewMonitoringEventCopiesTextsAndFillsRoute) {
  MonitoringEvent ev = NewMonitoringEvent(" relay.registered", "warn", "user-1", " relay-2 ", "detail text");
  EXPECT_EQ(ev.type, " relay.registered");
  EXPECT_EQ(ev.severity, "warn");
  EXPECT_EQ(ev.actor, "user-1");
  EXPECT_EQ(ev.resource, " relay-2 ");
  EXPECT_EQ(ev.detail, "detail text");
  EXPECT_EQ(ev.route, "#/relays?relay=relay-2");
  EXPECT_EQ(ev.route_label, "Open affected relay");
  EXPECT_EQ(ev.id, "");
  EXPECT_TRUE(ev.timestamp.IsZero());
  EXPECT_FALSE(ev.acknowledged);
  EXPECT_FALSE(ev.acknowledged_at.has_value());
  EXPECT_FALSE(ev.dismissed);
  EXPECT_FALSE(ev.dismissed_at.has_value());
  EXPECT_EQ(json::Encode(ev).value(),
            R"({"id":"","type":" relay.registered","severity":"warn","timestamp":"0001-01-01T00:00:00Z",)"
            R"("actor":"user-1","resource":" relay-2 ","detail":"detail text","acknowledged":false,)"
            R"("dismissed":false,"route":"#/relays?relay=relay-2","route_label":"Open affected relay"})");
}

TEST(TelemetrySettingsTest, RetentionIsDefaultedAndCapped) {
  struct Case {
    int64_t in, want;
  };
  for (Case c : {Case{INT64_MIN, 30}, Case{-1, 30}, Case{0, 30}, Case{1, 1}, Case{30, 30}, Case{364, 364},
                 Case{365, 365}, Case{366, 365}, Case{INT64_MAX, 365}}) {
    EXPECT_EQ(NormalizeRetentionDays(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace velnor::types
