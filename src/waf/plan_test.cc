// The engine's shortcuts against the plain rule-by-rule functions they
// replace: the compiled condition plan against RuleDefinition::Matches, the
// raw look at JSON keys against the parsers, and the SSRF verdicts.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "core/http_testing.h"
#include "waf/condition_plan.h"
#include "waf/condition_rules.h"
#include "waf/decode.h"
#include "waf/engine.h"
#include "waf/json_tree.h"
#include "waf/request_context.h"
#include "waf/ssrf.h"

namespace velnor::waf {
namespace {

// Feeds the same input to a fast path and to its slow reference and requires equal answers; the
// body key hints alone may say yes too often, but not no when a parser finds a key. Inputs are
// hand-picked edge cases, joined in three tests by draws from fixed seeds. The plan test compares
// by index, so definitions and plan must be filled in the same order. The engine tests build every
// request twice, one for Inspect and one for the reference walk. PlanCtx always appends X-Tenant
// "second", which becomes the first value when tenant is empty.
RequestContext PlanCtx(std::string path, std::string method, std::string country, std::string tenant, std::string body) {
  RequestContext c;
  c.path = std::move(path);
  c.uri = c.path + "?q=1";
  c.query = "q=1&next=/Admin";
  c.method = std::move(method);
  c.user_agent = "Mozilla/5.0 Kelvin \u212A";
  c.source_ip = "192.0.2.7";
  c.country = std::move(country);
  c.asn = "12";
  c.body = std::move(body);
  if (!tenant.empty()) c.headers.Add("X-Tenant", tenant);
  c.headers.Add("X-Tenant", "second");
  return c;
}

TEST(ConditionPlan, EqualsDefinitionMatches) {
  // Blanks and capitals in " URI " and " IN " test how names are normalised, and "bogus" tests an
  // unknown one. The full cross is 11 fields x 7 operators x 24 values x 2 = 3696 conditions.
  const char* fields[] = {"path", " URI ", "query", "method", "header", "user_agent", "source_ip",
                          "country", "asn", "body", "bogus"};
  const char* ops[] = {"eq", " IN ", "contains", "starts_with", "ends_with", "matches", "bogus"};
  // Picked for the hard comparisons: the Kelvin sign folds to k, the two sigmas fold together, "("
  // is no valid pattern, "x\xff" is no valid UTF-8, and "us, ,DE" has a blank list item.
  const char* values[] = {"/a",      " /A ",   "k",        "\u212A",  "admin", "ADMIN",  "us, ,DE", "fr",
                          "",        "^/a$",   "(",        "(?i)moz", "\u03C3", "\u03A3", "x\xff",  "12",
                          "post,get", "/a/b",  "second",   "192.0.2", "\"u\"", "ond",    ".*",     "Kelvin"};
  const char* headers[] = {"X-Tenant", " x-tenant ", "Host", "X-Other"};
  std::vector<RuleCondition> singles;
  for (const char* f : fields) {
    for (const char* o : ops) {
      for (const char* v : values) {
        for (bool negated : {false, true}) {
          RuleCondition c{.field = f, .op = o, .value = v, .negated = negated};
          // The index is the count before the push, so value 0 gets "X-Tenant" plain and "
          // x-tenant " negated, while value 1 gets "Host" and "X-Other", which PlanCtx never sets.
          c.header_name = headers[singles.size() % 4];
          singles.push_back(c);
        }
      }
    }
  }
  std::vector<RuleDefinition> defs;
  for (const RuleCondition& c : singles) defs.push_back({"", {c}});
  std::mt19937 rng(42);
  const char* logics[] = {"and", "or", " OR ", "xor", ""};
  for (int i = 0; i < 3000; ++i) {
    RuleDefinition d{logics[rng() % 5], {}};
    // One to four conditions, drawn with repeats, so a definition can hold the same condition
    // twice or a condition beside its negation.
    for (size_t k = rng() % 4 + 1; k > 0; --k) d.conditions.push_back(singles[rng() % singles.size()]);
    defs.push_back(d);
  }
  // Parsed ones bring their patterns compiled.
  for (const char* json : {R"({"conditions":[{"field":"path","operator":"matches","value":"^/a"}]})",
                           R"({"logic":"or","conditions":[{"field":"country","operator":"in","value":"us, de ,FR"}]})",
                           R"({"conditions":[{"field":"header","header_name":"x-tenant","operator":"eq","value":"T1"}]})"}) {
    auto d = ParseRuleDefinitionJSON(json);
    ASSERT_TRUE(d);
    defs.push_back(**d);
  }
  // A pattern compiled with other options than a set would use.
  RE2::Options folding;
  folding.set_case_sensitive(false);
  RuleCondition odd{.field = "path", .op = "matches", .value = "^/A"};
  // With folding on, ^/A finds "/a"; the same text under default options does not. A plan that
  // compiled the value text afresh could therefore answer differently from the pattern carried
  // here.
  odd.compiled = std::make_shared<RE2>("^/A", folding);
  defs.push_back({"", {odd}});
  ConditionPlan plan;
  // The position of each Add is the index later given to eval.Matches, so nothing may be skipped
  // or reordered between defs and plan.
  for (const RuleDefinition& d : defs) plan.Add(d);
  plan.Compile();
  // Even the last context, built from empty arguments, is not blank: it still has the URI "?q=1",
  // a query, an agent, an address and an X-Tenant header.
  const RequestContext ctxs[] = {
      PlanCtx("/a", "POST", "FR", "t1", ""),
      PlanCtx(" /A ", "get", "", "", "{\"u\":1}"),
      PlanCtx("/admin/x", "GET", "DE", "\u03A3", "ADMIN second"),
      PlanCtx("\u03C3/a/b", "PUT", "US", "x\xff", "k"),
      PlanCtx("x\xff", "DELETE", "fr", "Kelvin", ""),
      PlanCtx("", "", "", "", ""),
  };
  for (const RequestContext& ctx : ctxs) {
    // One evaluation answers all the definitions for a context, so a result spoiled by an earlier
    // call would show up as a mismatch.
    ConditionPlan::Evaluation eval(plan, ctx);
    int holding = 0;
    for (size_t i = 0; i < defs.size(); ++i) {
      bool want = defs[i].Matches(ctx);
      holding += want;
      ASSERT_EQ(eval.Matches(i), want) << "definition " << i << " on " << ctx.path;
    }
    // The table means something: some hold, most do not.
    EXPECT_GT(holding, 100);
    // There are 3696 + 3000 + 3 + 1 = 6700 definitions; this bound fails only if every one of them
    // holds.
    EXPECT_LT(holding, static_cast<int>(defs.size()));
  }
}

bool HasSSRFName(const std::unordered_map<std::string, std::string>& fields) {
  for (const auto& [k, v] : fields) {
    if (IsSSRFParamName(k)) return true;
  }
  return false;
}

TEST(BodyKeyHints, NeverMissAKeyTheParsersFind) {
  std::vector<std::string> bodies = {
      R"({"items":[{"id":"node-1","name":"laptop 1","tags":["dev"]}]})",
      R"({"url":"http://x"})",
      R"({ "Pass_Word" : "x" })",
      "{\"a\" \t\r\n: {\"redirect_uri\"\n:\"x\"}}",
      R"({"time":"12:30","note":"a \"quoted\" : thing"})",
      R"({"u\u0072l":"http://127.0.0.1"})",
      R"({"k":":","token":1})",
      R"([{"a":1},{"b":2},{"c":3},{"d":4},{"e":5},{"f":6},{"g":7},{"h":8},{"i":9},{"j":10},{"k":11},{"l":12},{"m":13},{"n":14},{"o":15},{"p":16},{"q":17},{"api-key":18},{"src":19}])",
      R"({"a":{"b":{"c":{"d":{"e":{"url":"deep"}}}}}})",
      R"({"x":1} {"token":2})",
      "{\"\xff\":1,\"session\xff\":2}",
      R"({"":1," to ":"x"})",
  };
  // Random JSON of keys that are, or nearly are, sensitive or SSRF-named,
  // spelled with escapes, blanks and odd bytes, and broken now and then.
  const char* keys[] = {"url", "URL", " Next ", "token", "pass_word", "pin", "mfa_code", "id", "name", "u\\u0072l",
                        "to\\n", "a:b", "", "x\xff", "redirect_uri", "opinion", "session-id", "src", "tags"};
  // All of these are legal JSON blanks on either side of the colon, so a key cannot be recognised
  // by a quote directly followed by a colon.
  const char* blanks[] = {"", " ", "\n\t", "\r\n  "};
  std::mt19937 rng(7);
  // A std::function, captured by reference, lets the lambda call itself.
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    // Beyond depth 6 only the three scalar cases can be drawn, which ends the recursion. Above
    // that, draws 4 and 5 both reach default, so objects come up twice as often as arrays.
    switch (depth > 6 ? rng() % 3 : rng() % 6) {
      case 0: return "\"v:" + std::to_string(rng() % 100) + "\"";
      case 1: return std::to_string(rng() % 1000);
      case 2: return rng() % 2 ? "true" : "null";
      case 3: {
        std::string a = "[";
        // k counts down and the comma is added only while k > 1, so two elements give "[x,y]" with
        // no trailing comma.
        for (size_t k = rng() % 3; k > 0; --k) a += value(depth + 1) + (k > 1 ? "," : "");
        return a + "]";
      }
      default: {
        std::string o = "{";
        for (size_t k = rng() % 4; k > 0; --k) {
          o += std::string("\"") + keys[rng() % std::size(keys)] + "\"" + blanks[rng() % 4] + ":" +
               blanks[rng() % 4] + value(depth + 1) + (k > 1 ? "," : "");
        }
        return o + "}";
      }
    }
  };
  for (int i = 0; i < 5000; ++i) {
    std::string s = value(0);
    // The new length runs from 0 to the full size; the + 1 also keeps the modulus from being zero.
    // The tail below is drawn separately, so a cut body may get one too.
    if (rng() % 10 == 0) s.resize(rng() % (s.size() + 1));
    if (rng() % 10 == 0) s += " {\"token\":1}";
    bodies.push_back(std::move(s));
  }
  // Counts finds, not bodies: one with both a sensitive and an SSRF key adds two.
  int parsed = 0;
  for (const std::string& b : bodies) {
    BodyKeyHints hints(b);
    // Only a find by the parser puts a demand on the hint; a yes without a find is allowed and
    // costs the caller no more than a parse.
    if (JSONHasKey(b, &IsSensitiveBodyKey)) {
      ++parsed;
      EXPECT_TRUE(hints.MayHaveSensitiveKey()) << b;
    }
    if (HasSSRFName(ExtractJSONFieldsRecursive(b, 5))) {
      ++parsed;
      EXPECT_TRUE(hints.MayHaveSSRFKey()) << b;
    }
  }
  // Without enough finds the loop would pass while checking nothing.
  EXPECT_GT(parsed, 100);
  // Hints that always said yes would pass the loop above, so one plain body must get a no for
  // both.
  BodyKeyHints plain(bodies[0]);
  EXPECT_FALSE(plain.MayHaveSensitiveKey());
  EXPECT_FALSE(plain.MayHaveSSRFKey());
}

// The engine's SSRF verdict on JSON bodies equals the vectors searched one
// rule at a time, with the body sanitised the plain way.
TEST(BodyKeyHints, SSRFVerdictsUnchanged) {
  std::vector<Rule> ssrf;
  for (const Rule& r : BaselineRules()) {
    if (IsSSRFCategory(r)) ssrf.push_back(r);
  }
  // With no rules both sides would be false for every body and the comparison would prove nothing.
  ASSERT_FALSE(ssrf.empty());
  Engine e;
  e.UpdateRules(ssrf);
  // No verdict is written down for any body, only that both ways agree. That lets malformed input
  // take part, such as text after the closing brace or a brace left out.
  const std::string bodies[] = {
      R"({"url":"http://169.254.169.254/latest/meta-data"})",
      R"({"u\u0072l":"http://127.0.0.1/"})",
      R"({"name":"http://127.0.0.1/"})",
      R"({"a":{"b":{"c":{"d":{"e":{"url":"http://10.0.0.1"}}}}}})",
      R"({"a":{"b":{"c":{"d":{"e":{"f":{"url":"http://10.0.0.1"}}}}}}})",
      R"({"password":"x","webhook":"http://localhost:8080/"})",
      R"({"token":"x","nested":{"url":"http://192.168.1.1"}})",
      R"({"items":[{"id":"n1","target":"http:\/\/127.0.0.1"}]})",
      R"({"url":"https://example.com/"})",
      R"({"url":"http://127.0.0.1"} trailing)",
      R"({"url":"http://127.0.0.1")",
  };
  for (const std::string& body : bodies) {
    for (const char* ct : {"application/json", "application/json; charset", "text/plain"}) {
      // Each side gets its own request, so nothing Inspect does to the first can reach the
      // reference.
      auto make = [&] {
        auto r = core::http::testing::NewRequest("POST", "/v1/hooks?limit=1", body);
        r.content_length = static_cast<int64_t>(body.size());
        r.header.Set("Content-Type", ct);
        return r;
      };
      auto a = make();
      bool got = e.Inspect(a, "192.0.2.1").matched;
      auto b = make();
      RequestContext ctx = BuildRequestContext(b, "192.0.2.1", SanitizeRequestBodyForInspection(b, body));
      QueryParams params = ParseFormPairs(b.raw_query).pairs;
      bool want = false;
      // One matching rule is enough; once want is true the remaining rules are not tried.
      for (const Rule& r : ssrf) want = want || RuleMatchesSSRFVectors(params, r.pattern.get(), ctx);
      EXPECT_EQ(got, want) << ct << " " << body;
    }
  }
}

// The engine visits only the rules that can match; its verdict equals the
// walk over every rule in order, on mixed lists of condition, pattern,
// SSRF and empty rules with mixed actions.
TEST(ConditionPlan, EngineWalkEqualsRuleByRule) {
  auto cond = [](std::string id, const char* json) {
    auto d = ParseRuleDefinitionJSON(json);
    EXPECT_TRUE(d) << json;
    Rule r;
    r.id = std::move(id);
    r.definition = *d;
    return r;
  };
  auto pat = [](std::string id, const char* re, std::string category = "test") {
    Rule r;
    r.id = std::move(id);
    r.category = std::move(category);
    r.pattern = std::make_shared<RE2>(re);
    r.fields = {"url"};
    return r;
  };
  // The last rule has neither definition nor pattern, so the reference walk can never count it as
  // a hit.
  std::vector<Rule> pool = {
      cond("c-admin", R"({"conditions":[{"field":"path","operator":"starts_with","value":"/ADMIN"}]})"),
      cond("c-post", R"({"conditions":[{"field":"method","operator":"eq","value":"post"}]})"),
      cond("c-tenant", R"({"conditions":[{"field":"header","header_name":"X-Tenant","operator":"eq","value":"t1","negated":true}]})"),
      cond("c-or", R"({"logic":"or","conditions":[{"field":"query","operator":"contains","value":"zz"},{"field":"path","operator":"matches","value":"^/b$"}]})"),
      pat("p-admin", "admin"),
      pat("p-a", "^/a"),
      pat("s-local", "127\\.0\\.0\\.1", "ssrf"),
      Rule{.id = "never"},
  };
  struct Req {
    const char* method;
    const char* target;
    const char* tenant;
  };
  // GET /x with tenant t1 meets none of the condition rules: wrong path, wrong method, a negated
  // tenant test that is false, no "zz" and not "/b". Such requests cover the case without a match.
  const Req reqs[] = {{"GET", "/admin?url=http://127.0.0.1", "t1"}, {"POST", "/a", "t1"}, {"GET", "/x", "t1"},
                      {"GET", "/b?next=127.0.0.1", ""},            {"PUT", "/a/zz?q=zz", "t2"}, {"GET", "/", "t1"}};
  const char* actions[] = {"", "log", "skip", "challenge", " LOG "};
  std::mt19937 rng(11);
  for (int round = 0; round < 400; ++round) {
    std::vector<Rule> rules;
    // One to seven rules drawn with repeats, so copies with the same id but different actions can
    // stand in one list.
    for (size_t k = rng() % 7 + 1; k > 0; --k) {
      Rule r = pool[rng() % pool.size()];
      r.action = actions[rng() % std::size(actions)];
      // With only three priorities, any list of four or more rules has a tie.
      r.priority = static_cast<int64_t>(rng() % 3) * 500;  // 0, 500, 1000
      rules.push_back(std::move(r));
    }
    Engine e;
    e.UpdateRules(rules);
    for (const Req& q : reqs) {
      auto make = [&] {
        auto r = core::http::testing::NewRequest(q.method, q.target);
        // An empty tenant means no header at all, not a header with an empty value.
        if (*q.tenant != '\0') r.header.Set("X-Tenant", q.tenant);
        return r;
      };
      auto a = make();
      MatchResult got = e.Inspect(a, "192.0.2.1");
      auto b = make();
      RequestContext ctx = BuildRequestContext(b, "192.0.2.1", "");
      QueryParams params = ParseFormPairs(b.raw_query).pairs;
      std::optional<Rule> want_log;
      std::optional<Rule> want;
      // Walks the list as the engine holds it, not the local one, so the order after UpdateRules
      // is taken as given and its sorting is not tested here.
      for (const Rule& r : e.Rules()) {
        bool hit = false;
        // Conditions take precedence over a pattern; a definition without conditions falls through
        // to the pattern.
        if (r.definition != nullptr && r.definition->HasConditions()) {
          hit = r.definition->Matches(ctx);
        } else if (r.pattern != nullptr) {
          hit = IsSSRFCategory(r) ? RuleMatchesSSRFVectors(params, r.pattern.get(), ctx)
                                  : RE2::PartialMatch(InspectionCandidate(ctx.path), *r.pattern);
        }
        if (!hit) continue;
        // The first hit that is not "log" decides and ends the walk. A log hit is only remembered:
        // log, log, challenge gives the challenge, and without the challenge the first log wins.
        if (NormalizeAction(r.action) != "log") {
          want = r;
          break;
        }
        if (!want_log) want_log = r;
      }
      if (!want) want = want_log;
      ASSERT_EQ(got.matched, want.has_value()) << q.target << " round " << round;
      if (want) {
        EXPECT_EQ(got.rule.id, want->id) << q.target << " round " << round;
        // Copies of a pool rule share an id, so the action is what can tell them apart. The
        // expected one is normalised because the rule still holds the raw text, such as " LOG ".
        EXPECT_EQ(got.rule.action, NormalizeAction(want->action)) << q.target;
      }
    }
  }
}

}  // namespace
}  // namespace velnor::waf
