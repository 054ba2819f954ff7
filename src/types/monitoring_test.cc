/*
 * Checks the two event route tables, the event constructor and the retention limits with
 * GoogleTest. The route test runs one list of rows through both lookups, so a row shows side by
 * side what is stored with a new event and what a reader gives to an event that has no stored
 * route. The other two tests pin the blank state and JSON form of a freshly built event, and both
 * edges of the retention range. The tests share no state and can run in any order.
 */
#include "types/monitoring.h"

#include <gtest/gtest.h>

namespace velnor::types {
namespace {

// Every row of both tables, with and without a resource: the route an
// event gets when it is recorded, and the one it gets when it is read
// without a stored route.
TEST(EventDestinationTest, BothRouteTables) {
  // One row is checked against both functions: the write_ pair is what ExactEventDestination must
  // return, the read_ pair what InferEventDestination must return for the same type and resource.
  // Keeping them in one row makes a difference between the tables visible, as for
  // "relay.registered" with "relay-2", where the first names the relay and the second opens the
  // plain relay page.
  struct Case {
    std::string_view type;
    std::string_view resource;
    // Route and label are both compared, because the label changes with the route:
    // "firewall.rule_created" reads "Open affected firewall rule" when the route names fw-1, but
    // "Open firewall policies" when there is no resource.
    std::string_view write_route, write_label;
    std::string_view read_route, read_label;
  };
  // Short names for the destinations that recur most in the rows. The security pair is also the
  // last resort of both tables: an unclaimed type such as "mesh.scan_detected" and even the empty
  // type end there, unless the resource looks like a node id.
  constexpr std::string_view kSec = "#/security", kSecL = "Open Security Center";
  constexpr std::string_view kIng = "#/ingress", kIngL = "Open ingress services";
  constexpr std::string_view kRel = "#/relays", kRelL = "Open relay management";
  // The rows also fix which rule wins. "relay.registered" with "node-7" stays on the relay page in
  // both tables, so the relay prefix beats the node-like resource. "network_gateway.paired" with
  // "node-9" goes to the networks page when written but to the peer when read, since only the
  // write-time table knows that prefix. A new rule placed too early in either function shows up
  // here as a changed row.
  const Case cases[] = {
      // Security events never name their resource when recorded; read back
      // they open the peer list, or the peer when the resource is one.
      {"auth.login_failed", "user-1", "#/notifications", "Open security events", "#/peers", "Open peers"},
      {"auth.login_failed", "", "#/notifications", "Open security events", "#/peers", "Open peers"},
      {"auth.login_failed", "node-1", "#/notifications", "Open security events", "#/peers/node-1",
       "Open affected peer"},
      // Relay tokens are matched before the broader relay prefixes.
      {"relay_token.created", "rtoken-5", "#/relays?token=rtoken-5", "Open relay token", kRel, kRelL},
      {"relaytoken.consumed", "", kRel, kRelL, kRel, kRelL},
      {"relay.registered", "relay-2", "#/relays?relay=relay-2", "Open affected relay", kRel, kRelL},
      {"relay_unhealthy", "relay-2", "#/relays?relay=relay-2", "Open affected relay", kRel, kRelL},
      {"relay.removed", "  ", kRel, kRelL, kRel, kRelL},
      {"relay.registered", "node-7", "#/relays?relay=node-7", "Open affected relay", kRel, kRelL},
      {"resource.created", "svc-1", "#/ingress?service=svc-1", "Open affected service", kIng, kIngL},
      {"resource.created", "", kIng, kIngL, kIng, kIngL},
      // Not known to the read-time table: only a node-like id saves it.
      {"network_resource.created", " lanres-3 ", "#/networks?resource=lanres-3", "Open LAN resources", kSec, kSecL},
      {"network_gateway.paired", "", "#/networks", "Open LAN resources", kSec, kSecL},
      {"network_gateway.paired", "node-9", "#/networks?resource=node-9", "Open LAN resources", "#/peers/node-9",
       "Open affected peer"},
      {"domain.verified", "domain-1", "#/ingress?domain=domain-1", "Open affected domain", kIng, kIngL},
      {"domain.verified", "", kIng, kIngL, kIng, kIngL},
      {"certificate.expiring", "cert-9", "#/ingress?certificate=cert-9", "Open affected certificate", kIng, kIngL},
      {"certificate.expiring", "", kIng, kIngL, kIng, kIngL},
      {"ingress.service.outage", "svc-1", "#/ingress?serviceFilter=outage&service=svc-1", "Open unavailable service",
       "#/ingress?serviceFilter=outage&service=svc-1", "Open unavailable service"},
      {"ingress.service.outage", "", "#/ingress?serviceFilter=outage", "Open unavailable services",
       "#/ingress?serviceFilter=outage", "Open unavailable services"},
      {"ingress.service.degraded", "svc-1", "#/ingress?serviceFilter=degraded&service=svc-1", "Open degraded service",
       "#/ingress?serviceFilter=degraded&service=svc-1", "Open degraded service"},
      {"ingress.service.degraded", "", "#/ingress?serviceFilter=degraded", "Open degraded services",
       "#/ingress?serviceFilter=degraded", "Open degraded services"},
      {"ingress.service.pending_domain", "svc-1", "#/ingress?serviceFilter=pending&service=svc-1",
       "Open pending service", "#/ingress?serviceFilter=pending&service=svc-1", "Open pending service"},
      {"ingress.service.pending_certificate", "", "#/ingress?serviceFilter=pending", "Open pending services",
       "#/ingress?serviceFilter=pending", "Open pending services"},
      {"ingress.service.recovered", "svc-1", "#/ingress?service=svc-1", "Open recovered service",
       "#/ingress?service=svc-1", "Open recovered service"},
      {"ingress.service.recovered", "", "#/ingress?serviceFilter=active", "Open active services",
       "#/ingress?serviceFilter=active", "Open active services"},
      // The ingress.service.* rows are exact: a longer type falls to "ingress.".
      {"ingress.service.maintenance", "svc-1", kIng, kIngL, kIng, kIngL},
      {"ingress.agent.offline", "node-4", kIng, kIngL, kIng, kIngL},
      {"ingress.agent.offline", "", kIng, kIngL, kIng, kIngL},
      {"firewall.rule_created", "fw-1", "#/firewall?rule=fw-1", "Open affected firewall rule", "#/firewall",
       "Open firewall policies"},
      {"firewall.rule_created", "", "#/firewall", "Open firewall policies", "#/firewall", "Open firewall policies"},
      {"waf.block", "1.2.3.4", "#/waf", "Open WAF analytics", "#/waf", "Open WAF analytics"},
      {"waf.block", "", "#/waf", "Open WAF analytics", "#/waf", "Open WAF analytics"},
      {"setup_key.created", "setupkey-1", "#/setup-keys?key=setupkey-1", "Open affected setup key", "#/setup-keys",
       "Open setup keys"},
      {"setup_key.revoked", "", "#/setup-keys", "Open setup keys", "#/setup-keys", "Open setup keys"},
      {"user.created", "user-3", "#/users?user=user-3", "Open affected user", "#/users", "Open user management"},
      {"role.updated", "", "#/users", "Open user management", "#/users", "Open user management"},
      {"team.created", "team-1", "#/groups?group=team-1", "Open affected group", "#/groups", "Open groups"},
      {"group.deleted", "", "#/groups", "Open groups", "#/groups", "Open groups"},
      {"acl.created", "acl-1", "#/policies?policy=acl-1", "Open affected policy", "#/policies",
       "Open access policies"},
      {"policy.updated", "", "#/policies", "Open access policies", "#/policies", "Open access policies"},
      {"snapshot.exported", "x", "#/backups", "Open backups", "#/backups", "Open backups"},
      {"backup.failed", "", "#/backups", "Open backups", "#/backups", "Open backups"},
      {"update.rollout_started", "r-1", "#/updates", "Open updates", "#/updates", "Open updates"},
      {"update.rollout_started", "", "#/updates", "Open updates", "#/updates", "Open updates"},
      // A node-like resource opens that peer for any type not claimed above,
      // and keeps its letter case; four characters are not enough.
      {"mesh_firewall.peer_contained", "node-12", "#/peers/node-12", "Open affected peer", "#/peers/node-12",
       "Open affected peer"},
      {"node.enrolled", "Node-12", "#/peers/Node-12", "Open affected peer", "#/peers/Node-12",
       "Open affected peer"},
      {"node.enrolled", "peer_ab", "#/peers/peer_ab", "Open affected peer", "#/peers/peer_ab",
       "Open affected peer"},
      {"node.enrolled", "node-", "#/peers/node-", "Open affected peer", "#/peers/node-", "Open affected peer"},
      {"node.enrolled", "node", "#/peers", "Open peers", "#/peers", "Open peers"},
      {"peer.offline", "laptop", "#/peers", "Open peers", "#/peers", "Open peers"},
      {"node.enrolled", "", "#/peers", "Open peers", "#/peers", "Open peers"},
      {"mesh.scan_detected", "10.0.0.1", kSec, kSecL, kSec, kSecL},
      {"mesh.scan_detected", "", kSec, kSecL, kSec, kSecL},
      {"", "", kSec, kSecL, kSec, kSecL},
      // The type is matched trimmed and in any case; the resource keeps its case.
      {"  Relay.Registered  ", " Relay-X ", "#/relays?relay=Relay-X", "Open affected relay", kRel, kRelL},
      {"INGRESS.SERVICE.OUTAGE", "Svc", "#/ingress?serviceFilter=outage&service=Svc", "Open unavailable service",
       "#/ingress?serviceFilter=outage&service=Svc", "Open unavailable service"},
      {"\tAuth.Login ", "PEER-1", "#/notifications", "Open security events", "#/peers/PEER-1", "Open affected peer"},
  };
  // EXPECT_EQ does not stop the test, so one run reports every row that differs instead of just
  // the first.
  for (const Case& c : cases) {
    // Adds the type and resource to a failure message; without it a failure in the loop would not
    // say which row it came from.
    SCOPED_TRACE(std::string(c.type) + " / " + std::string(c.resource));
    // The defaulted operator== compares route and label together, so a right route with a wrong
    // label still fails. The std::string conversions are spelled out because a string_view does
    // not convert to std::string implicitly.
    EXPECT_EQ(ExactEventDestination(c.type, c.resource),
              (EventDestination{std::string(c.write_route), std::string(c.write_label)}));
    EXPECT_EQ(InferEventDestination(c.type, c.resource),
              (EventDestination{std::string(c.read_route), std::string(c.read_label)}));
  }
}

// Separates what is copied from what is derived: the stored texts keep their blanks, while the
// lookup that fills the route works on trimmed ones.
TEST(EventDestinationTest, NewMonitoringEventCopiesTextsAndFillsRoute) {
  // The blanks around the type and resource are deliberate input for that check. The severity
  // "warn" is not one of the severity constants, so the test also shows that the constructor takes
  // the text as it comes.
  MonitoringEvent ev = NewMonitoringEvent(" relay.registered", "warn", "user-1", " relay-2 ", "detail text");
  EXPECT_EQ(ev.type, " relay.registered");
  EXPECT_EQ(ev.severity, "warn");
  EXPECT_EQ(ev.actor, "user-1");
  EXPECT_EQ(ev.resource, " relay-2 ");
  EXPECT_EQ(ev.detail, "detail text");
  // The blanks of " relay-2 " are gone here although ev.resource still has them, and the leading
  // blank of the type did not prevent the relay match.
  EXPECT_EQ(ev.route, "#/relays?relay=relay-2");
  EXPECT_EQ(ev.route_label, "Open affected relay");
  EXPECT_EQ(ev.id, "");
  // A zero time marks an event that has not been stamped yet; it appears in the JSON below as year
  // 1, not as a missing key.
  EXPECT_TRUE(ev.timestamp.IsZero());
  EXPECT_FALSE(ev.acknowledged);
  EXPECT_FALSE(ev.acknowledged_at.has_value());
  EXPECT_FALSE(ev.dismissed);
  EXPECT_FALSE(ev.dismissed_at.has_value());
  // Comparing the whole text pins the key order and the omission rule at once. The empty id and
  // the false flags are written, since their fields lack kOmitEmpty, while acknowledged_at,
  // acknowledged_by, dismissed_at and dismissed_by disappear. Adding, moving or re-marking a field
  // of MonitoringEvent can therefore change this expected text.
  EXPECT_EQ(json::Encode(ev).value(),
            R"({"id":"","type":" relay.registered","severity":"warn","timestamp":"0001-01-01T00:00:00Z",)"
            R"("actor":"user-1","resource":" relay-2 ","detail":"detail text","acknowledged":false,)"
            R"("dismissed":false,"route":"#/relays?relay=relay-2","route_label":"Open affected relay"})");
}

TEST(TelemetrySettingsTest, RetentionIsDefaultedAndCapped) {
  struct Case {
    int64_t in, want;
  };
  // Both limits are tried from either side: 0 gives 30 but 1 stays 1, and 365 stays while 366 is
  // cut to 365. The extreme int64_t values show that the clamping holds across the full input
  // range.
  for (Case c : {Case{INT64_MIN, 30}, Case{-1, 30}, Case{0, 30}, Case{1, 1}, Case{30, 30}, Case{364, 364},
                 Case{365, 365}, Case{366, 365}, Case{INT64_MAX, 365}}) {
    // The input is streamed into the message so that a failure names the value that caused it.
    EXPECT_EQ(NormalizeRetentionDays(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace velnor::types
