/*
 * Checks the detector's thresholds, windows, cooldowns, time handling, summary and source cap, and
 * the per-node rate limiter, against a fake clock. The fixture builds flows at offsets from a
 * fixed start, moves the clock up to each flow and reduces the raised events to their kinds. Cases
 * that need a fresh detector, a small cap or their own control of the clock call a detector
 * directly.
 */
#include "threat/detector.h"

#include <gtest/gtest.h>

#include "threat/limiter.h"

namespace velnor::threat {
namespace {

const Time kStart = Time::Date(2026, 5, 1, 10, 0, 0);

class DetectorTest : public ::testing::Test {
 protected:
  // A denied flow from src to dst:port, seen `after` past the start.
  static MeshTrafficObservation Flow(std::string src, std::string dst, int64_t port, Duration after,
                                     bool allowed = false) {
    MeshTrafficObservation o;
    o.node_id = "node-r";
    o.source_ip = std::move(src);
    o.dest_ip = std::move(dst);
    o.port = port;
    o.allowed = allowed;
    o.observed_at = kStart.Add(after);
    return o;
  }
  // Moves the clock up to the flow, never back. Without this a flow at 400 s, with the clock at 14
  // s, would lie more than two minutes ahead and have its time replaced by now.
  std::vector<std::string> Observe(MeshTrafficObservation o) {
    clock_.Set(std::max(clock_.Now(), o.observed_at));
    auto events = d_.Observe(std::move(o));
    std::vector<std::string> kinds;
    for (const auto& e : events) kinds.push_back(e.kind);
    last_ = std::move(events);
    return kinds;
  }

  FakeClock clock_{kStart};
  MeshThreatDetector d_{&clock_};
  std::vector<MeshThreatEvent> last_;
};

using Kinds = std::vector<std::string>;

TEST_F(DetectorTest, DeniedBurstThresholdAndCooldown) {
  for (int i = 0; i < 9; i++) EXPECT_EQ(Observe(Flow("100.64.0.5", "100.64.0.1", 22, Duration::Seconds(i))), Kinds{});
  EXPECT_EQ(Observe(Flow("100.64.0.5", "100.64.0.1", 22, Duration::Seconds(9))), Kinds{"denied_burst"});
  EXPECT_EQ(last_[0].count, 10);
  EXPECT_EQ(last_[0].id, "mesh-threat-1");
  EXPECT_EQ(last_[0].severity, "medium");
  EXPECT_EQ(last_[0].suggested_action, "notify");
  // The count is now 11, but only 5 s have passed since the burst at 9 s, so the 300 s cooldown
  // holds it back.
  EXPECT_EQ(Observe(Flow("100.64.0.5", "100.64.0.1", 22, Duration::Seconds(14))), Kinds{});
  // Ten more denials over 300 s after the first burst raise it again.
  for (int i = 0; i < 9; i++) Observe(Flow("100.64.0.5", "100.64.0.1", 22, Duration::Seconds(400 + i)));
  // By now 400 s have passed since the first burst, and the earlier denials are outside the 60 s
  // count, so the ten from 400 to 409 s make it up alone.
  EXPECT_EQ(Observe(Flow("100.64.0.5", "100.64.0.1", 22, Duration::Seconds(409))), Kinds{"denied_burst"});
  EXPECT_EQ(last_[0].id, "mesh-threat-2");
}

TEST_F(DetectorTest, PortScanCountsDistinctPortsAboveZero) {
  int64_t t = 0;
  // The flows come 20 s apart, so port 0 arrives at 100 s as a sixth value; raising nothing there
  // shows that it is not counted.
  for (int64_t port : {22, 23, 80, 443, 8080, 0}) {
    EXPECT_EQ(Observe(Flow("100.64.0.5", "100.64.0.1", port, Duration::Seconds(t++ * 20))), Kinds{});
  }
  // 100 s in: one more distinct port within 120 s of all the others.
  EXPECT_EQ(Observe(Flow("100.64.0.5", "100.64.0.1", 9000, Duration::Seconds(119))), Kinds{"port_scan"});
  // At 119 s port 22 from second 0 is still inside the 120 s window; the six are 22, 23, 80, 443,
  // 8080 and 9000.
  EXPECT_EQ(last_[0].unique_ports, 6);
  EXPECT_EQ(last_[0].unique_targets, 1);
}

TEST_F(DetectorTest, PortsOlderThanTwoMinutesDoNotCount) {
  for (int64_t i = 0; i < 5; i++) Observe(Flow("100.64.0.5", "100.64.0.1", 100 + i, Duration::Seconds(i)));
  // The first port is now 120 s old: not strictly inside the window.
  EXPECT_EQ(Observe(Flow("100.64.0.5", "100.64.0.1", 200, Duration::Seconds(120))), Kinds{});
  EXPECT_EQ(Observe(Flow("100.64.0.5", "100.64.0.1", 201, Duration::Seconds(120))), Kinds{"port_scan"});
}

TEST_F(DetectorTest, LateralSpreadNeedsEightRecentDenials) {
  struct Case {
    std::string name;
    int recent;  // denials in the last minute, the last one included
    int targets;
    Kinds want;
  };
  // A single port and at most eight denials keep scans and bursts out, so each case turns on the
  // spread's two conditions alone.
  const Case cases[] = {
      {"eight denials, five targets", 8, 5, {"lateral_spread"}},
      {"seven denials, many targets", 7, 7, {}},
      {"eight denials, four targets", 8, 4, {}},
  };
  for (const Case& c : cases) {
    MeshThreatDetector d(&clock_);
    clock_.Set(kStart);
    std::vector<MeshThreatEvent> events;
    for (int i = 0; i < c.recent; i++) {
      std::string dst = "100.64.1." + std::to_string(1 + i % c.targets);
      // Overwritten on each pass, so the comparison below sees the last flow's events only.
      events = d.Observe(Flow("100.64.0.5", dst, 22, Duration::Seconds(i)));
    }
    Kinds got;
    for (const auto& e : events) got.push_back(e.kind);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(DetectorTest, ScanAndSpreadTogetherConfirmOncePerHalfHour) {
  // Ten denials a second apart to five targets on ten ports: the sixth
  // completes a scan, the eighth a spread (which confirms, the scan being
  // recent), the tenth a burst.
  auto attack = [&](Duration at) {
    Kinds all;
    for (int i = 0; i < 10; i++) {
      for (auto& k : Observe(Flow("100.64.0.5", "100.64.1." + std::to_string(1 + i % 5), 1000 + i,
                                  at + Duration::Seconds(i)))) {
        all.push_back(k);
      }
    }
    return all;
  };
  EXPECT_EQ(attack(Duration()), (Kinds{"port_scan", "lateral_spread", "confirmed_compromise", "denied_burst"}));
  // The spread at 1207 s comes 1200 s after the confirmation at 7 s, inside its 1800 s cooldown.
  // In the third round the distance is 2400 s, so it confirms again. The other kinds are past
  // their shorter cooldowns both times.
  EXPECT_EQ(attack(Duration::Minutes(20)), (Kinds{"port_scan", "lateral_spread", "denied_burst"}));
  EXPECT_EQ(attack(Duration::Minutes(40)), (Kinds{"port_scan", "lateral_spread", "confirmed_compromise", "denied_burst"}));
}

TEST_F(DetectorTest, OneFlowCanRaiseAllFourInOrder) {
  // Nine denials to four targets on five ports raise nothing; a tenth to a
  // fifth target on a sixth port raises all four kinds.
  for (int i = 0; i < 9; i++) {
    // Reaches nine denials, five ports and four targets within one second. Nine denials would do
    // for a spread, but four targets do not.
    EXPECT_EQ(Observe(Flow("100.64.0.6", "100.64.1." + std::to_string(1 + i % 4), 1000 + i % 5, Duration())), Kinds{});
  }
  // Makes it ten denials, six ports and five targets. The confirmation can come from the same flow
  // because the scan and spread times are set before it is judged.
  EXPECT_EQ(Observe(Flow("100.64.0.6", "100.64.1.9", 1009, Duration())),
            (Kinds{"denied_burst", "port_scan", "lateral_spread", "confirmed_compromise"}));
  EXPECT_EQ(last_.back().severity, "critical");
  EXPECT_EQ(last_.back().suggested_action, "quarantine_peer");
  EXPECT_EQ(last_.back().unique_targets, 5);
}

TEST_F(DetectorTest, ScanSixteenMinutesAfterSpreadDoesNotConfirm) {
  for (int i = 0; i < 8; i++) Observe(Flow("100.64.0.5", "100.64.1." + std::to_string(1 + i % 5), 22, Duration::Seconds(i)));
  EXPECT_EQ(last_.back().kind, "lateral_spread");
  Duration later = Duration::Minutes(16);
  Kinds got;
  // The spread came at 7 s and the sixth port comes at 965 s, which is 958 s later and past the
  // 900 s the two may lie apart.
  for (int i = 0; i < 6; i++) got = Observe(Flow("100.64.0.5", "100.64.1.1", 3000 + i, later + Duration::Seconds(i)));
  EXPECT_EQ(got, Kinds{"port_scan"});
}

TEST_F(DetectorTest, IgnoredFlows) {
  struct Case {
    std::string name;
    MeshTrafficObservation obs;
  };
  const Case cases[] = {
      {"outside source", Flow("10.0.0.1", "100.64.0.1", 22, Duration())},
      {"outside destination", Flow("100.64.0.5", "10.0.0.1", 22, Duration())},
      {"spaces", Flow(" 100.64.0.5", "100.64.0.1", 22, Duration())},
      {"empty source", Flow("", "100.64.0.1", 22, Duration())},
      {"not an address", Flow("node-1", "100.64.0.1", 22, Duration())},
  };
  for (const Case& c : cases) {
    // Twelve denials are more than a burst needs, so flows that were recorded after all would
    // raise one.
    for (int i = 0; i < 12; i++) EXPECT_TRUE(d_.Observe(c.obs).empty()) << c.name;
  }
  EXPECT_EQ(d_.SourceCount(), 0u);
  // Permitted flows are kept for the summary and raise nothing.
  for (int i = 0; i < 12; i++) EXPECT_TRUE(d_.Observe(Flow("100.64.0.5", "100.64.0.1", 22 + i, Duration(), true)).empty());
  MeshThreatSummary s = d_.Snapshot();
  EXPECT_EQ(s.total_allowed, 12);
  EXPECT_EQ(s.total_denied, 0);
  ASSERT_EQ(s.top_sources.size(), 1u);
  EXPECT_EQ(s.top_sources[0].unique_ports, 12);
}

// A source is keyed by its text as reported. Each spelling gets six of the twelve denials, under
// the ten of a burst, which one shared count would have reached.
TEST_F(DetectorTest, TwoSpellingsOfOneIPv6SourceAreTwoSources) {
  for (int i = 0; i < 12; i++) {
    std::string src = i % 2 ? "fd76:656c:6e6f::5" : "fd76:656c:6e6f:0:0:0:0:5";
    EXPECT_TRUE(Observe(Flow(src, "fd76:656c:6e6f::1", 22, Duration::Seconds(i))).empty());
  }
  EXPECT_EQ(d_.SourceCount(), 2u);
}

TEST_F(DetectorTest, TimesOutsideTheSkewBecomeNow) {
  clock_.Set(kStart);
  struct Case {
    std::string name;
    Duration offset;
    bool replaced;
  };
  // The offsets lie on either side of both limits, 2 min ahead and 15 min behind.
  for (const Case& c : {Case{"3 min ahead", Duration::Minutes(3), true}, Case{"20 min behind", -Duration::Minutes(20), true},
                        Case{"1 min ahead", Duration::Minutes(1), false}, Case{"14 min behind", -Duration::Minutes(14), false}}) {
    MeshTrafficObservation o = Flow("100.64.0.5", "100.64.0.1", 22, c.offset);
    o.denied_at = o.observed_at;
    NormalizeObservationTimestamp(o, kStart);
    EXPECT_EQ(o.observed_at, c.replaced ? kStart : kStart.Add(c.offset)) << c.name;
    EXPECT_EQ(o.denied_at, o.observed_at) << c.name;
  }
  MeshTrafficObservation permitted = Flow("100.64.0.5", "100.64.0.1", 22, Duration(), true);
  permitted.denied_at = kStart;
  NormalizeObservationTimestamp(permitted, kStart);
  EXPECT_TRUE(permitted.denied_at.IsZero());
  MeshTrafficObservation only_denied;
  only_denied.denied_at = kStart.Add(-Duration::Minutes(1));
  NormalizeObservationTimestamp(only_denied, kStart);
  EXPECT_EQ(only_denied.observed_at, only_denied.denied_at);
}

TEST_F(DetectorTest, EmptySummary) {
  auto text = json::Encode(d_.Snapshot());
  ASSERT_TRUE(text);
  // Fixes the member order, and that a summary without sources has an empty list and not null.
  EXPECT_EQ(*text,
            R"({"window_label":"Last 5 minutes","active_sources":0,"total_observations":0,"total_allowed":0,)"
            R"("total_denied":0,"total_threat_events":0,"suggested_quarantines":0,"suggested_blocks":0,"top_sources":[]})");
}

TEST_F(DetectorTest, SummaryRanksByDenialsThenTargets) {
  for (int i = 0; i < 3; i++) Observe(Flow("100.64.0.7", "100.64.1.1", 22, Duration::Seconds(i)));
  for (int i = 0; i < 3; i++) Observe(Flow("100.64.0.8", "100.64.1." + std::to_string(i + 1), 22, Duration::Seconds(i)));
  for (int i = 0; i < 10; i++) Observe(Flow("100.64.0.9", "100.64.1.1", 22, Duration::Seconds(i)));
  // Twelve sources with one denial each bring the sources to 15 and the flows to 3 + 3 + 10 + 12 =
  // 28, so the ranking has five sources to leave out.
  for (int i = 0; i < 12; i++) Observe(Flow("100.64.2." + std::to_string(i + 1), "100.64.1.1", 22, Duration::Seconds(5)));
  MeshThreatSummary s = d_.Snapshot();
  EXPECT_EQ(s.active_sources, 15);
  EXPECT_EQ(s.total_observations, 28);
  EXPECT_EQ(s.total_threat_events, 1);
  ASSERT_EQ(s.top_sources.size(), 10u);
  EXPECT_EQ(s.top_sources[0].source_ip, "100.64.0.9");
  // Equal to the next one at three denials, so its three targets against one decide.
  EXPECT_EQ(s.top_sources[1].source_ip, "100.64.0.8");
  EXPECT_EQ(s.top_sources[2].source_ip, "100.64.0.7");
  // Five minutes later nothing is in the window.
  clock_.Advance(Duration::Minutes(6));
  s = d_.Snapshot();
  EXPECT_EQ(s.active_sources, 0);
  EXPECT_EQ(s.total_threat_events, 0);
}

TEST_F(DetectorTest, IdleSourcesAreDroppedAndCapped) {
  MeshThreatDetector d(&clock_, 4);
  clock_.Set(kStart);
  for (int i = 0; i < 6; i++) d.Observe(Flow("100.64.3." + std::to_string(i + 1), "100.64.1.1", 22, Duration()));
  EXPECT_EQ(d.SourceCount(), 4u);  // the cap: further sources are not tracked
  // Six minutes on, the window is empty and no cooldown was ever set.
  clock_.Advance(Duration::Minutes(6));
  // Each Observe sweeps two slots, so the first two flows clear the four old sources and there is
  // room for all four new ones.
  for (int i = 0; i < 4; i++) d.Observe(Flow("100.64.4." + std::to_string(i + 1), "100.64.1.1", 22, Duration::Minutes(6)));
  EXPECT_EQ(d.SourceCount(), 4u);
  MeshThreatSummary s = d.Snapshot();
  EXPECT_EQ(s.active_sources, 4);
  // A source with a recent cooldown is kept although its window is empty.
  MeshThreatDetector k(&clock_);
  clock_.Set(kStart);
  for (int i = 0; i < 10; i++) k.Observe(Flow("100.64.0.5", "100.64.1.1", 22, Duration()));
  clock_.Advance(Duration::Minutes(20));
  for (int i = 0; i < 4; i++) k.Observe(Flow("100.64.0.6", "100.64.1.1", 22, Duration::Minutes(20)));
  // The burst of the first source is 20 min old, under the 30 min limit, so it stays beside the
  // second.
  EXPECT_EQ(k.SourceCount(), 2u);
  clock_.Advance(Duration::Minutes(11));
  for (int i = 0; i < 4; i++) k.Observe(Flow("100.64.0.7", "100.64.1.1", 22, Duration::Minutes(31)));
  // At 31 min the burst no longer keeps the first source. The second, last seen 11 min ago and
  // without any event raised, goes too.
  EXPECT_EQ(k.SourceCount(), 1u);
}

TEST(ObserveRateLimiterTest, BucketRefillsAtFiftyASecond) {
  FakeClock clock(kStart);
  ObserveRateLimiter l(&clock);
  EXPECT_TRUE(l.AllowN("a", 0));
  for (int i = 0; i < 200; i++) ASSERT_TRUE(l.Allow("a")) << i;
  EXPECT_FALSE(l.Allow("a"));
  EXPECT_TRUE(l.Allow("b"));  // buckets are per node
  clock.Advance(Duration::Seconds(1));
  for (int i = 0; i < 50; i++) ASSERT_TRUE(l.Allow("a")) << i;
  EXPECT_FALSE(l.Allow("a"));
  // 60 tokens left: a batch of 64 takes none of them.
  clock.Advance(Duration::Milliseconds(1200));
  EXPECT_FALSE(l.AllowN("a", 64));
  // At 50 tokens a second, 1.2 s give 60. That all 60 can still be taken shows the refused batch
  // cost nothing.
  EXPECT_TRUE(l.AllowN("a", 60));
  EXPECT_FALSE(l.Allow("a"));
}

}  // namespace
}  // namespace velnor::threat
