/*
 * Checks which rule the engine picks, through its public interface, on small hand-made rule lists
 * and on the baseline. R builds the rules and InspectWith runs one request through a fresh engine.
 * SequentialWalk is a plain second implementation of the same walk, and the last test holds the
 * compiled plan to it request by request.
 */
#include "waf/engine.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "core/http_testing.h"
#include "waf/decode.h"
#include "waf/metrics.h"

namespace velnor::waf {
namespace {

using core::http::testing::NewRequest;

// The defaults make a plain pattern rule: no fields, so the default targets, and priority 0, which
// ranks as 1000.
Rule R(std::string id, std::string pattern, std::string action = "", std::vector<std::string> fields = {},
       int64_t priority = 0, std::string category = "test") {
  Rule r;
  r.id = std::move(id);
  r.name = r.id;
  r.category = std::move(category);
  r.action = std::move(action);
  r.priority = priority;
  r.fields = std::move(fields);
  r.pattern = std::make_shared<RE2>(pattern);
  return r;
}

// Takes the request by value because Inspect needs one it may change, so callers can pass the same
// request twice. The engine has no cross-tenant check.
MatchResult InspectWith(const std::vector<Rule>& rules, core::http::Request r) {
  Engine e;
  e.UpdateRules(rules);
  return e.Inspect(r, "192.0.2.1");
}

TEST(Engine, WalkOrderAndActions) {
  struct Case {
    std::vector<Rule> rules;
    std::string want_id;
    std::string want_action;
  };
  // A later "block" beats an earlier "log", " Log " is trimmed and lower-cased, and "allow" and
  // "deny" both come out as "block". In the last case "path" is no target name, so B gets no
  // candidate although the query holds evil; the empty want_id stands for no match.
  const Case cases[] = {
      {{R("A", "evil", "log"), R("B", "evil", "block")}, "B", "block"},
      {{R("A", "evil", "log"), R("B", "evil", "log")}, "A", "log"},
      {{R("A", "evil", "block"), R("B", "evil", "log")}, "A", "block"},
      {{R("A", "evil", " Log ")}, "A", "log"},
      {{R("A", "evil", "allow")}, "A", "block"},
      {{R("A", "evil", "deny")}, "A", "block"},
      {{R("A", "evil", "SKIP")}, "A", "skip"},
      {{R("A", "evil", "challenge")}, "A", "challenge"},
      {{R("A", "nothing"), R("B", "evil", "", {"path"})}, "", ""},
  };
  for (const Case& c : cases) {
    MatchResult m = InspectWith(c.rules, NewRequest("GET", "/x?q=evil"));
    EXPECT_EQ(m.matched, !c.want_id.empty());
    EXPECT_EQ(m.rule.id, c.want_id);
    EXPECT_EQ(m.rule.action, c.want_action);
  }
}

TEST(Engine, PrioritySortIsStable) {
  Engine e;
  e.UpdateRules({R("p1001", "x", "", {}, 1001), R("p0", "x"), R("n5", "x", "", {}, -5), R("p999", "x", "", {}, 999),
                 R("p1000", "x", "", {}, 1000)});
  std::vector<std::string> ids;
  for (const Rule& r : e.Rules()) ids.push_back(r.id);
  // The effective priorities are 1001, 1000, 1000, 999 and 1000 in input order, so p999 leads, p0,
  // n5 and p1000 keep their order, and p1001 ends the list.
  EXPECT_EQ(ids, (std::vector<std::string>{"p999", "p0", "n5", "p1000", "p1001"}));
}

TEST(Engine, ManagedSetKeepsDuplicates) {
  std::vector<Rule> base = BaselineRules();
  Rule copy = base[0];
  Rule same_pattern = base[0];
  same_pattern.id = "stored-copy";
  // Neither a shared id nor a shared pattern makes an entry drop out. The overlay follows the
  // baseline, so at equal priority an original is reached before its copy.
  std::vector<Rule> set = BuildManagedRuleSet({copy, same_pattern});
  ASSERT_EQ(set.size(), base.size() + 2);
  MatchResult m = InspectWith(set, NewRequest("GET", "/x?q=1+union+select+2"));
  EXPECT_EQ(m.rule.id, "velnor.sqli.union_select");
  EXPECT_EQ(BuildManagedRuleSet({}).size(), base.size());
}

TEST(Engine, Targets) {
  struct Case {
    Rule rule;
    std::string method;
    std::string target;
    bool match;
  };
  // The encoded path shows repeated decoding: %252e becomes %2e and then a dot, so the rule finds
  // ../ in it. The two anchored query rules match because the name k and the value "a b" are
  // candidates by themselves, apart from the whole query.
  const Case cases[] = {
      {R("u", "secret", "", {"url"}), "GET", "/x?q=secret", false},
      {R("u", "secret"), "GET", "/x?q=secret", true},
      {R("u", "secret", "", {"url"}), "GET", "/secret", true},
      // An SSRF rule looks only at the SSRF vectors, whatever its targets.
      {R("s", "127\\.0\\.0\\.1", "", {"url"}, 0, "SSRF "), "GET", "/127.0.0.1", false},
      {R("p", "x", "", {"path"}), "GET", "/x", false},
      {R("m", "^TRACE$", "", {"method"}), "TRACE", "/", true},
      {R("m", "TRACE"), "TRACE", "/", false},  // the method is no default target
      {R("t", "\\.\\./", "", {"url"}), "GET", "/a/%252e%252e%252fb", true},
      {R("q", "^a b$", "", {"query"}), "GET", "/?k=a+b", true},
      {R("q", "^k$", "", {"query"}), "GET", "/?k=a", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InspectWith({c.rule}, NewRequest(c.method, c.target)).matched, c.match) << c.rule.id << " " << c.target;
  }
}

TEST(Engine, HeaderCandidates) {
  auto req = [] {
    auto r = NewRequest("GET", "/");
    r.header.Add("X-Forwarded-For", "a");
    r.header.Add("X-Forwarded-For", "b");
    r.header.Set("Transfer-Encoding", "gzip, chunked");
    return r;
  };
  EXPECT_TRUE(InspectWith({R("1", "^X-Forwarded-For: a$", "", {"headers"})}, req()).matched);
  EXPECT_TRUE(InspectWith({R("2", "^X-Forwarded-For: b$", "", {"headers"})}, req()).matched);
  EXPECT_TRUE(InspectWith({R("3", "^X-Forwarded-For: a, b$", "", {"headers"})}, req()).matched);
  // Transfer-Encoding never reaches a rule, even a smuggling one.
  EXPECT_FALSE(InspectWith({R("4", "chunked", "", {"headers"}, 0, "smuggling")}, req()).matched);
  // The auth set holds Authorization, the default set does not.
  auto r = NewRequest("GET", "/");
  // InspectWith copies r, so both expectations below see the same headers; the rule's category
  // alone changes the outcome.
  r.header.Set("Authorization", "Bearer null");
  EXPECT_TRUE(InspectWith({R("5", "Bearer null", "", {"headers"}, 0, "auth")}, r).matched);
  EXPECT_FALSE(InspectWith({R("6", "Bearer null", "", {"headers"})}, r).matched);
}

class FakeCrossTenant : public CrossTenantCheck {
 public:
  std::optional<MatchResult> Check(const core::http::Request&, const RequestContext&) const override {
    ++calls;
    MatchResult m;
    m.matched = true;
    m.rule.id = "velnor.auth.bola_cross_tenant";
    m.rule.action = "log";
    return m;
  }
  // Mutable because Check is const; the test reads it to see whether the engine asked.
  mutable int calls = 0;
};

TEST(Engine, CrossTenantCheckRunsOnlyWithoutAMatch) {
  auto check = std::make_shared<FakeCrossTenant>();
  Engine e;
  e.SetCrossTenantCheck(check);
  // The metrics are process-wide and other tests add to them, so the test compares with the value
  // before the call.
  uint64_t before = WAFMetrics().RulesEvaluatedTotal.Get();
  auto r = NewRequest("GET", "/?q=evil");
  EXPECT_EQ(e.Inspect(r, "192.0.2.1").rule.id, "velnor.auth.bola_cross_tenant");
  EXPECT_EQ(WAFMetrics().RulesEvaluatedTotal.Get(), before);  // an empty list counts 0
  EXPECT_EQ(check->calls, 1);
  e.UpdateRules({R("A", "evil", "log")});
  auto r2 = NewRequest("GET", "/?q=evil");
  EXPECT_EQ(e.Inspect(r2, "192.0.2.1").rule.id, "A");
  // Still 1: even a match that only logs keeps the check from running.
  EXPECT_EQ(check->calls, 1);
}

// The reference: the rule walk done one rule at a time, every candidate
// decoded afresh, as the plan must reproduce.
MatchResult SequentialWalk(const std::vector<Rule>& rules, core::http::Request& r) {
  RequestContext ctx = BuildRequestContext(r, "192.0.2.1", "");
  bool truncated = false;
  auto captured = CaptureBody(r, BodyInspectionLimit(), &truncated);
  if (captured) ctx.body = SanitizeRequestBodyForInspection(r, *captured);
  auto params = ParseFormPairs(r.raw_query).pairs;
  auto hit = [](const Rule& rule, std::string_view text) {
    return RE2::PartialMatch(InspectionCandidate(text), *rule.pattern);
  };
  auto headers = [&](const Rule& rule) {
    for (std::string_view name : SuspiciousHeadersForRule(rule)) {
      const auto& vs = ctx.headers.Values(name);
      for (const auto& v : vs) {
        if (!v.empty() && hit(rule, std::string(name) + ": " + v)) return true;
      }
      if (vs.size() >= 2 && hit(rule, std::string(name) + ": " + Join(vs, ", "))) return true;
    }
    return false;
  };
  auto query = [&](const Rule& rule) {
    if (!ctx.query.empty() && hit(rule, ctx.query)) return true;
    for (const auto& [k, v] : params) {
      if (hit(rule, k) || hit(rule, v)) return true;
    }
    return false;
  };
  std::optional<Rule> log;
  for (const Rule& rule : rules) {
    // Leaves out rules without a pattern and SSRF rules, so the comparison holds only for requests
    // where none of those decides the result.
    if (rule.pattern == nullptr || IsSSRFCategory(rule)) continue;
    bool m = false;
    if (rule.fields.empty()) {
      m = hit(rule, ctx.path) || query(rule) || headers(rule) || (!ctx.body.empty() && hit(rule, ctx.body));
    }
    for (const std::string& f : rule.fields) {
      // Stops at the first hit; otherwise a later field that misses would set m back to false.
      if (m) break;
      if (f == "url") m = hit(rule, ctx.path);
      if (f == "query") m = query(rule);
      if (f == "body") m = !ctx.body.empty() && hit(rule, ctx.body);
      if (f == "headers") m = headers(rule);
      if (f == "method") m = hit(rule, ctx.method);
    }
    if (!m) continue;
    if (NormalizeAction(rule.action) == "log") {
      if (!log) log = rule;
      continue;
    }
    // Returns the rule with its action as stored, whereas Inspect normalises it; the comparison is
    // therefore made on matched and id.
    return {true, rule};
  }
  if (log) return {true, *log};
  return {};
}

TEST(Engine, PlanEqualsSequentialWalk) {
  // The stored rule reads only the body, so the Referer ending in hello gives it no hit while the
  // body "HELLO there" does; the zz9 rule has no fields and can be found in the path.
  std::vector<Rule> rules = BuildManagedRuleSet({R("stored", "(?i)hello", "", {"body"}), R("any", "zz9")});
  Engine e;
  e.UpdateRules(rules);
  struct Req {
    std::string method, target, body, content_type, header, value;
  };
  const Req reqs[] = {
      {"GET", "/v1/nodes?limit=10", "", "", "", ""},
      {"POST", "/v1/users", R"({"email":"a@b","password":"1 union select 2"})", "application/json", "", ""},
      {"POST", "/v1/users", R"({"name":"x; curl http://e"})", "application/json", "", ""},
      {"POST", "/f", "a=%3Cscript%3Ex%3C%2Fscript%3E", "application/x-www-form-urlencoded", "", ""},
      {"GET", "/x?graph={__schema{types}}", "", "", "", ""},
      {"GET", "/x?q={__schema{a}}&p=x%0a:method: GET", "", "", "", ""},
      {"PUT", "/x", R"({"is_admin": true, "created_at": 1})", "application/json", "", ""},
      {"GET", "/", "", "", "User-Agent", "sqlmap/1.7"},
      {"GET", "/", "", "", "Te", "chunked, gzip"},
      {"GET", "/zz9", "", "", "Referer", "http://x/hello"},
      {"POST", "/b", "HELLO there", "text/plain", "", ""},
  };
  for (const Req& q : reqs) {
    // Two equal requests, because both walks capture the body and Inspect may replace it.
    auto a = NewRequest(q.method, q.target, q.body);
    auto b = NewRequest(q.method, q.target, q.body);
    for (auto* r : {&a, &b}) {
      if (!q.content_type.empty()) r->header.Set("Content-Type", q.content_type);
      if (!q.header.empty()) r->header.Set(q.header, q.value);
    }
    MatchResult got = e.Inspect(a, "192.0.2.1");
    // Walks e.Rules() rather than rules, so both sides go by the order UpdateRules installed.
    MatchResult want = SequentialWalk(e.Rules(), b);
    EXPECT_EQ(got.matched, want.matched) << q.target;
    EXPECT_EQ(got.rule.id, want.rule.id) << q.target << " " << q.body;
  }
  // Zero shows that the set itself did the matching; the rule-by-rule fallback is too close to the
  // reference to prove much.
  EXPECT_EQ(e.SetFallbacks(), 0u);
}

}  // namespace
}  // namespace velnor::waf
