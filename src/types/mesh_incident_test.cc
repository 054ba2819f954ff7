/*
 * Pins the incident rules with literal inputs and expected texts: key choice, severity thresholds
 * and ranking, eligibility for automatic action, wording and the JSON form. Most groups of inputs
 * run as small case tables whose failure output names the case.
 */
#include "types/mesh_incident.h"

#include <gtest/gtest.h>

namespace velnor::types {
namespace {

TEST(MeshIncidentModel, EntityKeyPrefersThePeer) {
  struct Case {
    std::string peer, ip, want;
  };
  // The cases step down the fallback: a padded peer wins and is trimmed, a blank peer yields to
  // the address, and two blanks give an empty key.
  for (const Case& c : {Case{"  node-1 ", "100.64.0.2", "peer:node-1"}, Case{"  ", "100.64.0.2", "ip:100.64.0.2"},
                        Case{"", " ", ""}}) {
    EXPECT_EQ(IncidentEntityKey(c.peer, c.ip), c.want) << c.peer << "|" << c.ip;
  }
}

TEST(MeshIncidentModel, SeverityOrderAndScores) {
  EXPECT_EQ(MaxIncidentSeverity("dangerous", "threat"), "threat");
  EXPECT_EQ(MaxIncidentSeverity("Threat", "dangerous"), "dangerous");  // capitals are "suspicious"
  EXPECT_EQ(MaxIncidentSeverity("x", "y"), "suspicious");
  struct Case {
    int64_t score;
    std::string want;
  };
  // Takes the last score below and the first score at each threshold, so moving 50 or 80 by one
  // breaks a case.
  for (const Case& c : {Case{49, "suspicious"}, Case{50, "dangerous"}, Case{79, "dangerous"}, Case{80, "threat"}}) {
    EXPECT_EQ(IncidentSeverityFromScore(c.score), c.want) << c.score;
  }
  EXPECT_EQ(IncidentSignalScore(" lateral_spread "), 65);
  // Kinds are trimmed but case-sensitive, so this one gets the default 20 instead of 55.
  EXPECT_EQ(IncidentSignalScore("Port_Scan"), 20);
  EXPECT_EQ(NormalizeIncidentStatus("Resolved"), "open");
  EXPECT_EQ(NormalizeIncidentStatus("benign"), "benign");
}

TEST(MeshIncidentModel, Eligibility) {
  // The base incident is eligible as it stands. Each case changes at most one field, so a refusal
  // points to that field alone.
  Incident base;
  base.severity = "threat";
  base.status = "acknowledged";
  base.peer_id = "node-1";
  struct Case {
    std::string name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(Incident&);
    bool want;
  };
  const Case cases[] = {
      {"acknowledged", [](Incident&) {}, true},
      {"quarantined", [](Incident& i) { i.status = "quarantined"; }, false},
      {"blank peer", [](Incident& i) { i.peer_id = " "; }, false},
      {"attempted", [](Incident& i) { i.auto_action_attempted = true; }, false},
      {"actioned", [](Incident& i) { i.auto_actioned = true; }, false},
      {"unknown status counts as open", [](Incident& i) { i.status = "weird"; }, true},
      {"dangerous", [](Incident& i) { i.severity = "dangerous"; }, false},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps one case's change from leaking into the next.
    Incident i = base;
    c.change(i);
    EXPECT_EQ(IncidentEligibleForAutoAction(i), c.want) << c.name;
  }
}

TEST(MeshIncidentModel, TitleAndSummary) {
  EXPECT_EQ(IncidentTitle("threat", "100.64.0.9", "node-2"), "Threat activity from node-2");
  EXPECT_EQ(IncidentTitle("threat", "100.64.0.9", ""), "Threat activity from 100.64.0.9");
  EXPECT_EQ(IncidentTitle("dangerous", "", ""), "Dangerous mesh activity from unknown source");
  EXPECT_EQ(IncidentTitle("other", "a", ""), "Suspicious mesh activity from a");
  IncidentSignal s;
  s.kind = "port_scan";
  s.source_ip = "100.64.0.9";
  EXPECT_EQ(IncidentSummary(s), "Port scan observed from 100.64.0.9");
  // Only the kind changes; the source address set above carries over, so just the label differs.
  s.kind = "odd";
  EXPECT_EQ(IncidentSummary(s), "Mesh signal observed from 100.64.0.9");
}

TEST(MeshIncidentModel, JsonFormWritesZeroExecutionTime) {
  IncidentAction a;
  a.id = "mesh-action-1";
  a.incident_id = "mesh-inc-1";
  a.action = "quarantine_peer";
  a.status = "failed";
  a.actor = "system";
  a.created_at = Time::Date(2026, 1, 2, 3, 4, 5);
  auto text = json::Encode(a);
  // Stops the test here on an encoding failure, before the result is dereferenced.
  ASSERT_TRUE(text);
  // The whole text is compared, so member order counts too. The empty reason, error and evidence
  // are omitted, while executed_at, never set here, is still written as year 1.
  EXPECT_EQ(*text,
            R"({"id":"mesh-action-1","incident_id":"mesh-inc-1","action":"quarantine_peer","status":"failed",)"
            R"("actor":"system","created_at":"2026-01-02T03:04:05Z","executed_at":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace velnor::types
