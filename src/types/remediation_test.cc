/*
 * These tests pin the literal defaults, the JSON text, the summary wording and the plans, so
 * changing any of them in the implementation has to be matched here. They call the functions
 * directly on records built in place, with no fixture or shared state. Many inputs are
 * deliberately near misses, such as wrong case, a leading space or a wrong JSON type, to hold the
 * exact matching in place.
 */
#include "types/remediation.h"

#include <gtest/gtest.h>

namespace velnor::types {
namespace {

TEST(RemediationPolicy, NormalisesFieldByField) {
  RemediationPolicySettings s;
  s.waf.default_ban_seconds = -5;
  // Matching is case-sensitive, so "LOW" is replaced by "medium" rather than folded to "low".
  s.waf.default_confidence = "LOW";
  s.mesh.port_scan_block_seconds = 31536000;
  // "critical" is a severity, not a confidence, so it falls back to "high".
  s.mesh.port_scan_confidence = "critical";
  s.mesh.lateral_spread_confidence = "low";
  RemediationPolicySettings n = NormalizeRemediationPolicySettings(s);
  EXPECT_EQ(n.waf.default_ban_seconds, 600);
  EXPECT_EQ(n.waf.default_confidence, "medium");
  EXPECT_EQ(n.mesh.port_scan_block_seconds, 31536000);
  EXPECT_EQ(n.mesh.port_scan_confidence, "high");
  // The two lateral spread durations were never set above, so their 0 becomes 1800 and 900.
  EXPECT_EQ(n.mesh.lateral_spread_quarantine_seconds, 1800);
  EXPECT_EQ(n.mesh.lateral_spread_fallback_block_seconds, 900);
  EXPECT_EQ(n.mesh.lateral_spread_confidence, "low");
}

TEST(RemediationPolicy, ParsesAndRefusesWrongTypes) {
  auto d = ParseRemediationPolicySettingsJSON("{}");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, DefaultRemediationPolicySettings());
  // The comparison is on the whole text, so it also fixes the member order and the absence of
  // whitespace.
  EXPECT_EQ(SerializeRemediationPolicySettings(*d),
            R"({"waf":{"default_ban_seconds":600,"default_confidence":"medium"},"mesh":{"port_scan_block_seconds":900,)"
            R"("port_scan_confidence":"high","lateral_spread_quarantine_seconds":1800,)"
            R"("lateral_spread_fallback_block_seconds":900,"lateral_spread_confidence":"high"}})");
  // Member names match in any case, unlike confidence values.
  auto folded = ParseRemediationPolicySettingsJSON(R"({"WAF":{"Default_Ban_Seconds":5400}})");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->waf.default_ban_seconds, 5400);
  EXPECT_TRUE(ParseRemediationPolicySettingsJSON("null"));
  // Three wrong types, then empty text and a truncated object: each must be an error and not
  // quietly become the default policy.
  for (std::string_view bad : {R"({"waf":{"default_ban_seconds":"600"}})", R"({"waf":{"default_ban_seconds":600.5}})",
                               R"({"mesh":{"port_scan_confidence":3}})", "", "{"}) {
    EXPECT_FALSE(ParseRemediationPolicySettingsJSON(bad)) << bad;
  }
}

TEST(RemediationPolicy, ChangeSummary) {
  RemediationPolicySettings before = DefaultRemediationPolicySettings();
  RemediationPolicySettings after = before;
  EXPECT_EQ(RemediationPolicyChangeSummary(before, after), "");
  after.waf.default_ban_seconds = 5400;
  after.mesh.port_scan_confidence = "medium";
  // Two changed fields out of seven: only those appear, in the summary's own order, and 5400
  // seconds reads as "1h 30m".
  EXPECT_EQ(RemediationPolicyChangeSummary(before, after),
            "waf_ban: 10m -> 1h 30m | port_scan_confidence: high -> medium");
  // Starts again from the unchanged record so that the earlier edits do not show up in the next
  // summary.
  after = before;
  after.waf.default_ban_seconds = 630;
  // The 30 extra seconds make the field differ but vanish in the minute format, so both sides read
  // the same.
  EXPECT_EQ(RemediationPolicyChangeSummary(before, after), "waf_ban: 10m -> 10m");
  struct Case {
    int64_t seconds;
    std::string want;
  };
  // 3630 leaves 30 seconds after the hour, which is 0 whole minutes, so the minutes part is
  // omitted altogether.
  for (const Case& c : {Case{600, "10m"}, Case{3600, "1h"}, Case{3630, "1h"}, Case{5400, "1h 30m"}, Case{45, "0m"},
                        Case{86400, "24h"}, Case{-1, "0m"}}) {
    EXPECT_EQ(FormatPolicyMinutes(c.seconds), c.want) << c.seconds;
  }
}

TEST(RemediationPlans, MeshAndWAF) {
  const RemediationPolicySettings zero;  // planners normalise what they get
  struct Case {
    std::string kind, severity;
    bool resolved;
    RemediationPlan want;
  };
  // The unknown kind runs through the severities to show the mapping to confidence. The two
  // misspelt forms of port_scan must miss the exact match and notify with duration 0. The last two
  // rows differ only in whether the peer is resolved, which switches between quarantine and the
  // fallback block.
  const Case cases[] = {
      {"denied_burst", "medium", true, {"notify", "medium", 0}},
      {"denied_burst", "critical", false, {"notify", "high", 0}},
      {"denied_burst", "warning", false, {"notify", "medium", 0}},
      {"denied_burst", "info", false, {"notify", "low", 0}},
      {"Port_Scan", "high", false, {"notify", "high", 0}},
      {" port_scan", "high", false, {"notify", "high", 0}},
      {"port_scan", "high", false, {"temporary_block", "high", 900}},
      {"lateral_spread", "high", true, {"temporary_block", "high", 900}},
      {"confirmed_compromise", "critical", true, {"quarantine_peer", "high", 1800}},
      {"confirmed_compromise", "critical", false, {"temporary_block", "high", 900}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlanMeshThreatRemediationWithSettings(zero, c.kind, c.severity, c.resolved), c.want)
        << c.kind << " " << c.severity;
  }
  // A positive request of 120 beats the policy, while -3 counts as no request and gives the
  // default 600.
  EXPECT_EQ(PlanWAFBlockEscalationWithSettings(zero, 120), (RemediationPlan{"ban_ip", "medium", 120}));
  EXPECT_EQ(PlanWAFBlockEscalationWithSettings(zero, -3), (RemediationPlan{"ban_ip", "medium", 600}));
  // Shows that a valid configured confidence survives the planner's normalisation and is not reset
  // to "medium".
  RemediationPolicySettings low = DefaultRemediationPolicySettings();
  low.waf.default_confidence = "low";
  EXPECT_EQ(PlanWAFBlockEscalationWithSettings(low, 0).confidence, "low");
}

}  // namespace
}  // namespace velnor::types
