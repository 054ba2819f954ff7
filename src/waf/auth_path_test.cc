#include "waf/auth_path.h"

#include <gtest/gtest.h>

#include <vector>

namespace velnor::waf {
namespace {

struct Timeline {
  Time start = Time::FromUnix(1'800'000'000);
  AuthPathDetector d;
  std::vector<std::string> fires, escalations;
  void Hook() {
    d.SetHooks(
        [this](std::string_view ip, std::string_view path, std::string_view id, std::string_view) {
          fires.push_back(std::string(ip) + " " + std::string(path) + " " + std::string(id));
        },
        [this](std::string_view ip) { escalations.push_back(std::string(ip)); });
  }
  BruteForceDetector::Outcome At(int64_t second, std::string_view ip, std::string_view path = kAuthLoginPath) {
    return d.RecordWithEscalation(ip, path, start.Add(Duration::Seconds(second)));
  }
};

TEST(AuthPathDetector, PerClientRuleFiresOnTheTenthAndAgainAfterAMinute) {
  Timeline t;
  t.Hook();
  for (int i = 1; i <= 9; ++i) EXPECT_FALSE(t.At(0, "198.51.100.7").fired) << i;
  EXPECT_TRUE(t.At(0, "198.51.100.7").fired);
  // Nothing new of the per-client rule within the minute; the address's
  // own 30th answer is also its subnet's 30th.
  for (int i = 11; i <= 100; ++i) EXPECT_EQ(t.At(30, "198.51.100.7").fired, i == 30) << i;
  EXPECT_TRUE(t.At(60, "198.51.100.7").fired);
  EXPECT_EQ(t.fires, (std::vector<std::string>{"198.51.100.7 /v1/auth/login velnor.auth.brute_force",
                                               "198.51.100.7 /v1/auth/login velnor.auth.credential_stuffing",
                                               "198.51.100.7 /v1/auth/login velnor.auth.brute_force"}));
  // The session route has its own rule and its own count; other paths
  // count nothing.
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(t.At(200, "198.51.100.8").fired);
    EXPECT_FALSE(t.At(200, "198.51.100.8", kAuthSessionPath).fired);
  }
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(t.At(200, "198.51.100.8", kAuthSessionPath).fired);
  EXPECT_TRUE(t.At(200, "198.51.100.8", kAuthSessionPath).fired);
  EXPECT_EQ(t.fires.back(), "198.51.100.8 /v1/auth/session velnor.auth.session_enumeration");
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(t.At(200, "198.51.100.9", "/v1/auth/logout").fired);
  EXPECT_FALSE(t.At(200, "", kAuthLoginPath).fired);
  EXPECT_EQ(t.d.RuleFor(kAuthSessionPath), (std::pair<std::string, std::string>{"velnor.auth.session_enumeration",
                                                                                 "WAF-Log-SessionEnumeration"}));
  EXPECT_EQ(t.d.RuleFor("/v1/auth/logout"), (std::pair<std::string, std::string>{}));
  // Surrounding blanks and upper-case hex count as the trimmed, lower-case
  // address.
  for (int i = 0; i < 9; ++i) t.At(300, i % 2 ? " 2001:DB8::5 " : "2001:db8::5");
  EXPECT_TRUE(t.At(300, "2001:db8::5").fired);
  EXPECT_EQ(TrimSpaceLower(" \tAbC\xC3\x84\r\n"), "abc\xC3\x84");
}

TEST(AuthPathDetector, CredentialStuffingFromOneSubnet) {
  Timeline t;
  t.Hook();
  for (int i = 1; i < 30; ++i) EXPECT_FALSE(t.At(0, "203.0.113." + std::to_string(i)).fired) << i;
  BruteForceDetector::Outcome o = t.At(0, "203.0.113.30");
  EXPECT_TRUE(o.fired);
  EXPECT_FALSE(o.escalate);
  EXPECT_EQ(t.fires, (std::vector<std::string>{"203.0.113.30 /v1/auth/login velnor.auth.credential_stuffing"}));
  EXPECT_FALSE(t.At(1, "203.0.113.31").fired);  // once per minute per subnet and path
}

TEST(AuthPathDetector, EscalatesTheThirdFireOnlyWithAHook) {
  // Ten failures a minute: fires at 0, 60 and 120 s; the third escalates,
  // a fourth within 900 s of it does not.
  Timeline t;
  t.Hook();
  std::vector<int64_t> fired_at, escalated_at;
  for (int64_t s = 0; s <= 240; s += 6) {
    BruteForceDetector::Outcome o = t.At(s, "198.51.100.7");
    if (o.fired) fired_at.push_back(s);
    if (o.escalate) escalated_at.push_back(s);
  }
  EXPECT_EQ(fired_at, (std::vector<int64_t>{54, 114, 174, 234}));
  EXPECT_EQ(escalated_at, (std::vector<int64_t>{174}));
  EXPECT_EQ(t.escalations, std::vector<std::string>{"198.51.100.7"});

  Timeline quiet;  // no hooks: fires, never escalates
  int fires = 0;
  for (int64_t s = 0; s <= 240; s += 6) {
    BruteForceDetector::Outcome o = quiet.At(s, "198.51.100.7");
    fires += o.fired;
    EXPECT_FALSE(o.escalate);
  }
  EXPECT_EQ(fires, 4);
}

}  // namespace
}  // namespace velnor::waf
