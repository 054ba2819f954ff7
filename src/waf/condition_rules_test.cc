/*
 * Exercises condition definitions from JSON text to verdict, then the expression cache, the
 * engine's use of a definition and the case folding underneath. Most of the condition cases are
 * tables of JSON text that run through the real parser, with Ctx building the request and Holds
 * joining parsing and evaluation. The cache's compilation counter serves as a probe: it shows
 * whether a "matches" condition ran and whether its expression was reused. The process-wide cache
 * outlives a single test, so its counts are compared with a reading taken just before.
 */
#include "waf/condition_rules.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "core/http_testing.h"
#include "waf/case_fold.h"
#include "waf/engine.h"
#include "waf/request_context.h"

namespace velnor::waf {
namespace {

// Messages are compared in full, so a change of wording or of the order of checks shows up here.
// The text "null" decodes to an empty definition and fails for want of conditions, while the "xor"
// case has no conditions either but is reported for its logic, which is checked first.
TEST(ConditionRules, ParseAndValidate) {
  struct Case {
    std::string json;
    std::string error;  // "" when valid
  };
  const Case cases[] = {
      {"null", "definition must contain at least one condition"},
      {"{}", "definition must contain at least one condition"},
      {R"({"conditions":[]})", "definition must contain at least one condition"},
      {R"({"logic":"xor","conditions":[]})", "definition logic must be 'and' or 'or'"},
      {R"({"logic":" OR ","conditions":[{"field":" Country ","operator":"IN","value":"us, de ,FR"}]})", ""},
      {R"({"Logic":"and","CONDITIONS":[{"FIELD":"path","Operator":"eq","VALUE":"/x","extra":1}],"other":[]})", ""},
      {R"({"conditions":[{"field":"path","operator":"eq","value":"/"},{"field":"header","operator":"eq","value":"x"}]})",
       "condition 1 must include header_name for header field"},
      {R"({"conditions":[{"field":"header","operator":"eq","value":"x","header_name":"  "}]})",
       "condition 0 must include header_name for header field"},
      {R"({"conditions":[{"field":"path","operator":"eq","value":"   "}]})", "condition 0 must include a value"},
      {R"({"conditions":[{"field":"path","operator":"regex","value":"x"}]})", "condition 0 has unknown operator"},
      {R"({"conditions":[{"field":"ip","operator":"eq","value":"x"}]})", "condition 0 has unknown field"},
      {R"({"conditions":[{"field":"path","operator":"eq"}]})", "condition 0 must include a value"},
      // Decoding problems name the member, never the reader's own text.
      {R"({"conditions":[{"field":"path","operator":"eq","value":"x","negated":"yes"}]})",
       "condition 0 member \"negated\" must be a boolean"},
      {R"({"conditions":[{"field":1,"operator":"eq","value":"x"}]})", "condition 0 member \"field\" must be a string"},
      {R"({"conditions":{"field":"path"}})", "definition member \"conditions\" must be an array"},
      {R"({"conditions":[7]})", "condition 0 must be a JSON object"},
      {R"([1,2])", "definition must be a JSON object"},
      {R"({"logic":"and",)", "definition is not valid JSON"},
      {R"({"logic":"and"} {})", "definition is not valid JSON"},
      {"\xff", "definition is not valid JSON"},
  };
  for (const Case& c : cases) {
    auto d = ParseRuleDefinitionJSON(c.json);
    if (c.error.empty()) {
      // Stops on an unexpected error, since the next line dereferences the result.
      ASSERT_TRUE(d) << c.json << ": " << d.error().message();
      EXPECT_NE(*d, nullptr);
    } else {
      ASSERT_FALSE(d) << c.json;
      EXPECT_EQ(d.error().message(), c.error) << c.json;
    }
  }
  // Zero bytes are a success that carries a null pointer, unlike the text "null", which is an
  // error. Callers have to tell "no definition" from a failure.
  auto none = ParseRuleDefinitionJSON("");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

// Builds a small GET request. The path is moved into the context first and the URI copied from
// there, as the parameter is spent by then. Query, source address, ASN and body keep their
// defaults, and an omitted country stands for a request without one. The padded header value lets
// a case show that outer spaces do not count.
RequestContext Ctx(std::string path, std::string country = "") {
  RequestContext c;
  c.path = std::move(path);
  c.uri = c.path;
  c.method = "GET";
  c.country = std::move(country);
  c.headers.Add("X-Tenant", "  Acme ");
  c.user_agent = "Mozilla/5.0";
  return c;
}

// A parse failure is recorded as a test failure and also returns false, so a case that wants false
// cannot pass unnoticed on JSON that was rejected.
bool Holds(const std::string& json, const RequestContext& ctx) {
  auto d = ParseRuleDefinitionJSON(json);
  EXPECT_TRUE(d) << json << ": " << (d ? "" : d.error().message());
  return d && *d != nullptr && (*d)->Matches(ctx);
}

// The two cases with the pattern "(" belong together: it does not compile, so the plain condition
// misses and the negated one holds. In the last two cases the path is "/a" and the method GET: the
// first needs both conditions and fails on "post", the second misses "/b" but holds through "get".
TEST(ConditionRules, Evaluation) {
  struct Case {
    std::string json;
    RequestContext ctx;
    bool want;
  };
  const Case cases[] = {
      {R"({"logic":"OR","conditions":[{"field":" Country ","operator":"IN","value":" us, de ,FR "}]})",
       Ctx("/", "FR"), true},
      {R"({"conditions":[{"field":"country","operator":"in","value":"us, de ,FR"}]})", Ctx("/", "GB"), false},
      // The empty element equals the empty country.
      {R"({"conditions":[{"field":"country","operator":"in","value":"US,,DE"}]})", Ctx("/"), true},
      {R"({"conditions":[{"field":"path","operator":"matches","value":"(","negated":true}]})", Ctx("/a"), true},
      {R"({"conditions":[{"field":"path","operator":"matches","value":"("}]})", Ctx("/a"), false},
      {R"({"conditions":[{"field":"path","operator":"contains","value":"ADMIN"}]})", Ctx("/v1/admin/x"), true},
      {R"({"conditions":[{"field":"path","operator":"starts_with","value":"/V1"}]})", Ctx("/v1/x"), true},
      {R"({"conditions":[{"field":"path","operator":"ends_with","value":"/X"}]})", Ctx("/v1/x"), true},
      {R"({"conditions":[{"field":"path","operator":"eq","value":"/V1/ÄB"}]})", Ctx("/v1/äb"), true},
      // "matches" is case-sensitive unless the pattern says otherwise.
      {R"({"conditions":[{"field":"user_agent","operator":"matches","value":"mozilla"}]})", Ctx("/"), false},
      {R"({"conditions":[{"field":"user_agent","operator":"matches","value":"(?i)mozilla"}]})", Ctx("/"), true},
      // Header values are trimmed; Host is not in the context, so it reads "".
      {R"({"conditions":[{"field":"header","header_name":"x-tenant","operator":"eq","value":"acme"}]})", Ctx("/"),
       true},
      {R"({"conditions":[{"field":"header","header_name":"Host","operator":"eq","value":"x","negated":true}]})",
       Ctx("/"), true},
      {R"({"conditions":[{"field":"path","operator":"eq","value":"/a"},{"field":"method","operator":"eq","value":"post"}]})",
       Ctx("/a"), false},
      {R"({"logic":"or","conditions":[{"field":"path","operator":"eq","value":"/b"},{"field":"method","operator":"eq","value":"get"}]})",
       Ctx("/a"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(Holds(c.json, c.ctx), c.want) << c.json;
}

TEST(ConditionRules, ShortCircuitAndCache) {
  // Conditions built in code carry no compiled pattern: their "matches"
  // goes through the process cache, which shows whether they ran.
  RuleCondition fails{.field = "path", .op = "eq", .value = "/nope"};
  // True for the path "/a", so it ends an "or" at once but lets an "and" go on to the probe.
  RuleCondition holds{.field = "path", .op = "eq", .value = "/a"};
  // The pattern must not be in the process cache when this test starts, or the expected single
  // compilation would not happen; hence a text that no other test here uses.
  RuleCondition probe{.field = "path", .op = "matches", .value = "short-circuit-probe-[0-9]+"};
  RequestContext ctx = Ctx("/a");
  size_t before = ConditionRegexCache().Compilations();
  // In these four checks the probe is either behind a condition that settles the answer or not
  // part of the definition, so the counter must stand still.
  EXPECT_FALSE((RuleDefinition{"and", {fails, probe}}).Matches(ctx));
  EXPECT_TRUE((RuleDefinition{"or", {holds, probe}}).Matches(ctx));
  EXPECT_FALSE((RuleDefinition{"xor", {holds}}).Matches(ctx));
  EXPECT_FALSE((RuleDefinition{"and", {}}).Matches(ctx));
  EXPECT_EQ(ConditionRegexCache().Compilations(), before);
  // Now the first condition holds and the probe has to run: one compilation, and false because
  // "/a" does not contain the text.
  EXPECT_FALSE((RuleDefinition{"and", {holds, probe}}).Matches(ctx));
  EXPECT_EQ(ConditionRegexCache().Compilations(), before + 1);
  // Same answer, but the expression comes from the cache, so the count stays at one more than
  // before.
  EXPECT_FALSE((RuleDefinition{"and", {holds, probe}}).Matches(ctx));
  EXPECT_EQ(ConditionRegexCache().Compilations(), before + 1);

  // Parsed definitions bring their pattern compiled.
  auto d = ParseRuleDefinitionJSON(R"({"conditions":[{"field":"path","operator":"matches","value":"^/a$"}]})");
  ASSERT_TRUE(d);
  // Read again, because the probe has raised the counter since the first reading.
  before = ConditionRegexCache().Compilations();
  EXPECT_TRUE((*d)->Matches(ctx));
  EXPECT_EQ(ConditionRegexCache().Compilations(), before);
}

TEST(ConditionRules, RegexCacheEvictsLeastRecentlyUsed) {
  RegexCache cache;
  // The bound is inclusive: p0 to p1000 are 1001 patterns for 1000 places, so the last one pushes
  // out p0, the least recently used.
  for (int i = 0; i <= 1000; ++i) ASSERT_NE(cache.Get("p" + std::to_string(i)), nullptr);
  EXPECT_EQ(cache.Size(), 1000u);
  EXPECT_EQ(cache.Compilations(), 1001u);
  cache.Get("p1000");  // still held
  EXPECT_EQ(cache.Compilations(), 1001u);
  cache.Get("p0");  // evicted by p1000: compiled again
  EXPECT_EQ(cache.Compilations(), 1002u);
  // A pattern that does not compile is never stored.
  EXPECT_EQ(cache.Get("("), nullptr);
  // Both calls compile and fail, which takes the counter from 1002 to 1004.
  EXPECT_EQ(cache.Get("("), nullptr);
  EXPECT_EQ(cache.Compilations(), 1004u);
  // An expression handed out outlives its entry.
  RegexCache small(1);
  auto re = small.Get("a+");
  // With room for one entry, this evicts "a+"; the shared pointer held by the test keeps that
  // expression alive.
  small.Get("b+");
  EXPECT_TRUE(RE2::FullMatch("aaa", *re));
}

// The rule carries both a definition and a pattern that does not occur in the requests, so the
// POST can match through the definition alone. The definition names no logic and so means "and":
// the GET has the right path but fails on the method.
TEST(ConditionRules, EngineRunsDefinitionsInsteadOfPatterns) {
  auto d = ParseRuleDefinitionJSON(
      R"({"conditions":[{"field":"path","operator":"starts_with","value":"/v1/private"},{"field":"method","operator":"in","value":"post,put"}]})");
  ASSERT_TRUE(d);
  Rule r;
  r.id = "stored.private-writes";
  r.name = r.id;
  r.category = "policy";
  r.action = "block";
  r.definition = *d;
  r.pattern = std::make_shared<RE2>("never-matches-anything");
  Engine e;
  e.UpdateRules({r});
  auto req = core::http::testing::NewRequest("POST", "/v1/private/x");
  EXPECT_TRUE(e.Inspect(req, "192.0.2.1").matched);
  auto get = core::http::testing::NewRequest("GET", "/v1/private/x");
  EXPECT_FALSE(e.Inspect(get, "192.0.2.1").matched);
}

// Compares the fold of every code point with ICU's simple folding. Surrogates are skipped because
// they are not characters on their own. The assertion stops at the first difference instead of
// reporting up to 1,112,064 of them.
TEST(CaseFold, TableEqualsICU) {
  for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    ASSERT_EQ(FoldRune(static_cast<uint32_t>(cp)), static_cast<uint32_t>(u_foldCase(cp, U_FOLD_CASE_DEFAULT)))
        << std::hex << cp;
  }
}

// Equal texts may differ in byte length: "K" is one byte and the Kelvin sign three in UTF-8, so
// lengths cannot be compared up front. Bytes that are not valid UTF-8 equal themselves but not
// each other, as the 0xff and 0xfe cases show.
TEST(CaseFold, EqualFold) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"FR", "fr", true},
      {"K", "\u212A", true},           // Kelvin sign
      {"\u03A3", "\u03C2", true},      // capital sigma, final sigma
      {"stra\u00DFe", "STRASSE", false},  // simple folding: no expansion
      {"\u1E9E", "\u00DF", true},      // capital sharp s
      {"abc", "ab", false},
      {"a\xff", "A\xff", true},
      {"a\xff", "a\xfe", false},
      {"", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " " << c.b;
}

}  // namespace
}  // namespace velnor::waf
