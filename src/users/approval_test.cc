/*
 * Checks the pattern matching, the PIN rules and the token round trip, mostly through tables in
 * which each row differs from a passing one in a single respect. The token tests pass their own
 * times to the issuing and validating functions, so expiry is tested without waiting. PIN
 * generation is the one part that draws real random values, so its test checks format and variety,
 * not exact results.
 */
#include "users/approval.h"

#include <gtest/gtest.h>

#include <set>

#include "base/encoding.h"

namespace velnor::users {
namespace {

// The " Nodes:* " rows show trimming and case folding on both sides. "nodes" passes because an
// action without a colon is its own module, while "node:write" fails because modules are compared
// whole and not as prefixes.
TEST(ApprovalActionMatches, Table) {
  struct Case {
    std::vector<std::string> patterns;
    std::string action;
    bool want;
  } cases[] = {
      {{"*"}, "nodes:write", true},
      {{"none"}, "nodes:write", false},
      {{"none", "nodes:write"}, "nodes:write", true},
      {{" Nodes:* "}, "nodes:write", true},
      {{" Nodes:* "}, "NODES:DELETE", true},
      {{" Nodes:* "}, "nodes", true},
      {{" Nodes:* "}, "node:write", false},
      {{"NODES:Write"}, "nodes:write", true},
      {{"system:*"}, "add_relay:start", false},
      {{"", "  "}, "nodes:write", false},
      {{"*"}, "  ", false},
      {{}, "nodes:write", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(approvalActionMatches(c.patterns, c.action), c.want) << c.action;
  }
}

// Length is counted in bytes: the six Arabic-Indic digits take two bytes each in UTF-8, so they
// already fail the size check at 12.
TEST(SupervisorPIN, FormatAndGeneration) {
  struct Case {
    std::string pin;
    bool want;
  } cases[] = {
      {"123456", true}, {" 012345\t", true}, {"12345", false}, {"1234567", false},
      {"12a456", false}, {"", false},       {"١٢٣٤٥٦", false},  // Arabic-Indic digits
  };
  for (const auto& c : cases) EXPECT_EQ(validCoordinatorSupervisorPIN(c.pin), c.want) << c.pin;
  EXPECT_EQ(leftPadDigits(7, 6), "000007");
  EXPECT_EQ(leftPadDigits(999999, 6), "999999");
  std::set<std::string> seen;
  for (int i = 0; i < 20; i++) {
    auto pin = generateCoordinatorSupervisorPIN();
    ASSERT_TRUE(pin);
    EXPECT_TRUE(validCoordinatorSupervisorPIN(*pin)) << *pin;
    seen.insert(*pin);
  }
  // Twenty independent draws from a million PINs are all equal with a chance of about 10^-114, so
  // a failure here means the generator is stuck, not unlucky.
  EXPECT_GT(seen.size(), 1u);
}

TEST(ApprovalToken, DecisionTable) {
  const std::string key = supervisorApprovalKey("seed");
  const Time now = Time::Date(2026, 3, 1, 12);
  auto issued = issueSupervisorApprovalToken(key, now, " user-2 ", "nodes:write", "POST /v1/nodes", "user-1");
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->expires_at, now.Add(Duration::Minutes(5)));
  const std::string tok = issued->token;
  std::string payload = tok.substr(0, tok.find('.'));
  std::string sig = tok.substr(tok.find('.') + 1);
  // These claims name user-3 and expire far in the future. The "altered payload" row joins them to
  // the genuine signature and also asks for user-3, so every other check would pass and only the
  // signature can refuse the token.
  std::string tampered = Base64URLEncode(
      R"({"actor_id":"user-3","supervisor_id":"user-1","action":"nodes:write","resource":"POST /v1/nodes","expires_at":1999999999})");

  struct Case {
    std::string name;
    std::string token;
    std::string key;
    Time at;
    std::string actor;
    std::vector<std::string> actions;
    std::string resource;
    bool valid;
  } cases[] = {
      {"valid", tok, key, now, "user-2", {"nodes:write"}, "POST /v1/nodes", true},
      {"valid in its expiry second", tok, key, now.Add(Duration::Seconds(300) + Duration::Milliseconds(999)),
       "user-2", {"nodes:write"}, "POST /v1/nodes", true},
      {"expired", tok, key, now.Add(Duration::Seconds(301)), "user-2", {"nodes:write"}, "POST /v1/nodes", false},
      {"other actor", tok, key, now, "user-3", {"nodes:write"}, "POST /v1/nodes", false},
      {"other resource", tok, key, now, "user-2", {"nodes:write"}, "PUT /v1/nodes", false},
      {"action case", tok, key, now, "user-2", {"Nodes:write"}, "POST /v1/nodes", false},
      {"alias matches", tok, key, now, "user-2", {"add_node:start", "nodes:write"}, "POST /v1/nodes", true},
      {"other key", tok, supervisorApprovalKey("other"), now, "user-2", {"nodes:write"}, "POST /v1/nodes", false},
      {"altered payload", tampered + "." + sig, key, now, "user-3", {"nodes:write"}, "POST /v1/nodes", false},
      {"third part", tok + ".x", key, now, "user-2", {"nodes:write"}, "POST /v1/nodes", false},
      {"padding", payload + "=." + sig, key, now, "user-2", {"nodes:write"}, "POST /v1/nodes", false},
      {"no dot", payload, key, now, "user-2", {"nodes:write"}, "POST /v1/nodes", false},
      {"empty", "", key, now, "user-2", {"nodes:write"}, "POST /v1/nodes", false},
  };
  for (const auto& c : cases) {
    // The "padding" row changes only the payload's text, by one "=", which is enough to break the
    // signature because the text itself is signed.
    auto got = validateSupervisorApprovalToken(c.key, c.token, c.at, c.actor, c.actions, c.resource);
    EXPECT_EQ(got.has_value(), c.valid) << c.name;
    if (got) {
      EXPECT_EQ(*got, "user-1") << c.name;
    }
  }
}

// Pins the exact JSON: field order, the trimmed " act ", an empty resource that is still written,
// and an expiry of 1700000000 + 300 seconds.
TEST(ApprovalToken, PayloadIsTheClaimsInOrder) {
  const std::string key = supervisorApprovalKey("seed");
  auto issued = issueSupervisorApprovalToken(key, Time::FromUnix(1700000000), "a", " act ", "", "s");
  ASSERT_TRUE(issued);
  auto json = Base64URLDecode(issued->token.substr(0, issued->token.find('.')));
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"actor_id":"a","supervisor_id":"s","action":"act","resource":"","expires_at":1700000300})");
  // A token without a resource serves no request, since every request has one.
  EXPECT_FALSE(validateSupervisorApprovalToken(key, issued->token, Time::FromUnix(1700000000), "a", {"act"},
                                               "POST /v1/x"));
  EXPECT_EQ(supervisorApprovalKey("seed").size(), 32u);
  // A changed seed gives a different key, which is what ends the life of tokens signed under the
  // old one.
  EXPECT_NE(supervisorApprovalKey("seed"), supervisorApprovalKey("seed2"));
}

}  // namespace
}  // namespace velnor::users
