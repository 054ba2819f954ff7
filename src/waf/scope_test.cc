// The SSRF scope and the cross-tenant object check.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "core/http_testing.h"
#include "waf/bola.h"
#include "waf/engine.h"
#include "waf/ssrf.h"

namespace velnor::waf {
namespace {

using core::http::Request;
using core::http::testing::NewRequest;

// Builds a request whose declared length equals its body. The length matters because CaptureBody
// reads nothing when it is 0, as it is for the requests without a body.
Request Req(std::string method, std::string target, std::string body = "",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r = NewRequest(method, target, body);
  r.content_length = static_cast<int64_t>(body.size());
  // Add and not Set, so that a header can be given twice, as X-Original-URL is below.
  for (auto& [k, v] : headers) r.header.Add(k, v);
  return r;
}

// Wraps inner in the given number of objects, each under the key "n": Nest(2, "1") gives
// {"n":{"n":1}}. A key inside inner then lies that many levels below the top.
std::string Nest(int levels, const std::string& inner) {
  std::string s = inner;
  for (int i = 0; i < levels; ++i) s = "{\"n\":" + s + "}";
  return s;
}

TEST(SSRF, OnlyTheVectorsAreSearched) {
  Rule rule;
  rule.id = "ssrf.loopback";
  rule.name = rule.id;
  // The category is recognised after trimming and in any case. It makes the rule search the SSRF
  // vectors in place of its own fields.
  rule.category = " SSRF ";
  rule.action = "block";
  // For an ordinary rule this field would cover the path, so the first case shows that it is not
  // consulted.
  rule.fields = {"url"};
  rule.pattern = std::make_shared<RE2>(R"(127\.0\.0\.1|169\.254\.169\.254)");
  Engine e;
  e.UpdateRules({rule});
  const std::string json = "application/json";
  struct Case {
    Request r;
    bool want;
  };
  // A parameter name is decoded, trimmed and lower-cased, then compared whole:
  // "%20Redirect_URI%20" counts, "redirect-uri" and "uri2" do not. Each value of a repeated
  // parameter is searched, but only the first of a repeated header. A value is decoded until
  // "%252E" has become "%2E" and then ".". In JSON a key five levels down is still found and one
  // at six is not. A form body and text/json are not searched.
  Case cases[] = {
      // Its targets are not used: the path is no vector.
      {Req("GET", "/fetch/127.0.0.1"), false},
      {Req("GET", "/x?%20Redirect_URI%20=http://127.0.0.1/"), true},
      {Req("GET", "/x?redirect-uri=http://127.0.0.1/"), false},
      {Req("GET", "/x?uri2=http://127.0.0.1/"), false},
      {Req("GET", "/x?url=a&url=http://127.0.0.1/"), true},
      // Names are no candidates.
      {Req("GET", "/x?127.0.0.1=url"), false},
      // Values are decoded before the search.
      {Req("GET", "/x?next=http%3A%2F%2F127%252E0%252E0%252E1"), true},
      {Req("GET", "/x", "", {{"X-Original-URL", "/ok"}, {"X-Original-URL", "http://127.0.0.1/"}}), false},
      {Req("GET", "/x", "", {{"X-Original-URL", "http://127.0.0.1/"}}), true},
      {Req("GET", "/x", "", {{"Referer", "http://169.254.169.254/latest"}}), true},
      {Req("POST", "/x", Nest(5, R"({"webhook":"http://127.0.0.1/"})"), {{"Content-Type", json}}), true},
      {Req("POST", "/x", Nest(6, R"({"webhook":"http://127.0.0.1/"})"), {{"Content-Type", json}}), false},
      {Req("POST", "/x", R"({"items":[{"url":"http://127.0.0.1/"}]})", {{"Content-Type", json}}), true},
      {Req("POST", "/x", R"({"note":"http://127.0.0.1/"})", {{"Content-Type", json}}), false},
      {Req("POST", "/x", R"({"url":"http://127.0.0.1/"})",
           {{"Content-Type", "application/vnd.api+json; charset=utf-8"}}), true},
      {Req("POST", "/x", R"({"url":"http://127.0.0.1/"})", {{"Content-Type", "text/json"}}), false},
      {Req("POST", "/x", "url=http://127.0.0.1/", {{"Content-Type", "application/x-www-form-urlencoded"}}), false},
  };
  for (Case& c : cases) {
    // Names the request in a failure message; the JSON and header rows share a target, so the
    // message may fit several of them.
    std::string what = c.r.method + " " + c.r.request_uri;
    EXPECT_EQ(e.Inspect(c.r, "192.0.2.1").matched, c.want) << what;
  }
}

// The README's lines and the netns end-to-end cases against the built-in
// rules: which rule wins decides whether a loopback client is let by.
TEST(SSRF, BuiltinRulesOnTheDocumentedRequests) {
  Engine e;
  // Loads the real rule set, so these cases also depend on the order in which the built-in rules
  // are tried.
  e.UpdateRules(BaselineRules());
  const std::string json = "application/json";
  const std::string browser = "Mozilla/5.0";
  struct Case {
    Request r;
    std::string want_id;  // "" for no match
  };
  Case cases[] = {
      {Req("GET", "/v1/nodes?callback=http://2852039166/latest/meta-data/", "", {{"User-Agent", browser}}),
       "velnor.ssrf.cloud_metadata"},
      {Req("POST", "/v1/nodes", R"({"hooks":{"webhook":"http://2852039166/"}})",
           {{"User-Agent", browser}, {"Content-Type", json}}),
       "velnor.ssrf.obfuscated_ip"},
      {Req("GET", "/v1/nodes?note=http://2852039166/latest/meta-data/", "", {{"User-Agent", browser}}), ""},
      {Req("GET", "/v1/nodes?redirect_uri=http://10.0.0.5:8500/", "", {{"User-Agent", browser}}),
       "velnor.ssrf.internal_services"},
      {Req("GET", "/v1/nodes?comment=http://10.0.0.5:8500/", "", {{"User-Agent", browser}}), ""},
      {Req("POST", "/v1/users", R"({"a":{"b":{"c":{"d":{"url":"http://127.0.0.1/"}}}}})",
           {{"User-Agent", browser}, {"Content-Type", json}}),
       "velnor.ssrf.internal_services"},
      {Req("POST", "/v1/users", "url=http://127.0.0.1/",
           {{"User-Agent", browser}, {"Content-Type", "application/x-www-form-urlencoded"}}),
       ""},
  };
  for (Case& c : cases) {
    std::string what = c.r.method + " " + c.r.request_uri;
    MatchResult m = e.Inspect(c.r, "203.0.113.5");
    EXPECT_EQ(m.matched ? m.rule.id : "", c.want_id) << what;
  }
}

TEST(SSRF, JSONFieldsAndContentTypes) {
  // The fields come out flat, each under its own key without the path, so "d" has no entry and "e"
  // is filled from inside it. Values become text as written ("1.50"), null is dropped and an
  // escaped key is decoded to "url". Text after the first value is ignored here, while the
  // sanitiser leaves such a body unchanged.
  auto fields = ExtractJSONFieldsRecursive(R"({"a":true,"b":1.50,"c":null,"d":{"e":"x"},"e":"y","u\u0072l":"z"} trailing)",
                                           5);
  EXPECT_EQ(fields["a"], "true");
  EXPECT_EQ(fields["b"], "1.50");
  // Uses contains because the index operator would insert the missing key.
  EXPECT_FALSE(fields.contains("c"));
  EXPECT_FALSE(fields.contains("d"));
  EXPECT_EQ(fields["url"], "z");
  // Both "e" keys land in the same entry, and the test leaves open which one wins.
  EXPECT_TRUE(fields["e"] == "x" || fields["e"] == "y");
  EXPECT_TRUE(ExtractJSONFieldsRecursive("   ", 5).empty());
  // Cut-off JSON yields no fields and no error.
  EXPECT_TRUE(ExtractJSONFieldsRecursive("{\"a\":", 5).empty());

  struct Case {
    std::string ct;
    bool json;
  };
  // Case, outer blanks and parameters are ignored. "application/json" or a type ending in "+json"
  // counts, even a bare "+json"; "application/jsonx" shows that a prefix is not enough.
  const Case cases[] = {{"application/json", true},   {" Application/JSON ; charset=utf-8", true},
                        {"application/problem+json", true}, {"+json", true},
                        {"text/json", false},          {"application/jsonx", false},
                        {"", false}};
  for (const Case& c : cases) {
    core::http::Header h;
    // The empty row sends no header at all, so it tests absence and not an empty value.
    if (!c.ct.empty()) h.Add("Content-Type", c.ct);
    EXPECT_EQ(IsJSONContentType(h), c.json) << c.ct;
  }
}

// A token whose payload is claims (its signature is never looked at).
std::string Bearer(const std::string& claims, bool padded = false) {
  // Covers two encodings of the payload: base64url and standard Base64. The claims {"org_id":"o"}
  // are 14 bytes long, so their standard form ends in one "=" that the decoder has to accept.
  std::string payload = padded ? Base64Encode(claims) : Base64URLEncode(claims);
  return "Bearer eyJhbGciOiJSUzI1NiJ9." + payload + ".sig";
}

TEST(BOLA, TenantAndObjectExtraction) {
  struct Tenant {
    std::string authorization;
    std::string want;
  };
  // A claim counts only as a non-empty string: an empty tenant_id falls through to org, and the
  // number 5 to workspace. A payload that is no object, a token without three parts or another
  // scheme gives "". The scheme matches in any case here; substr(7) cuts off "Bearer " so that
  // "bearer " can replace it.
  const Tenant tenants[] = {
      {Bearer(R"({"tenant_id":"a"})"), "a"},
      {Bearer(R"({"aud":["x"],"tid":"t1"})"), "t1"},
      {Bearer(R"({"tenant_id":"","org":"x"})"), "x"},
      {Bearer(R"({"tenant_id":5,"workspace":"w"})"), "w"},
      {Bearer(R"({"org_id":"o"})", true), "o"},
      {"bearer " + Bearer(R"({"oid":"o2"})").substr(7), "o2"},
      {Bearer(R"({"sub":"u"})"), ""},
      {Bearer(R"(["tenant_id"])"), ""},
      {"Bearer opaque-token", ""},
      {"Bearer a.b", ""},
      {"Bearer ", ""},
      {"Basic dXNlcjpwdw==", ""},
      {"", ""},
  };
  for (const Tenant& t : tenants) EXPECT_EQ(ExtractTenantFromJWT(t.authorization), t.want) << t.authorization;

  struct Object {
    std::string path;
    std::string want;
  };
  // The first collection in the path supplies the id, so "acme" wins over "r1". Collection names
  // are case-sensitive. An id may contain "-" but not begin with it, and a longer one is cut: 130
  // letters become 128.
  const Object objects[] = {
      {"/v1/items/abc", "abc"},
      {"/api/orgs/acme/repos/r1", "acme"},
      {"/users/", ""},
      {"/v1/Users/abc", ""},
      {"/v1/nodes/n_1-x/keys", "n_1-x"},
      {"/v1/nodes/-x", ""},
      {"/v1/tokens/" + std::string(130, 'a'), std::string(128, 'a')},
  };
  for (const Object& o : objects) EXPECT_EQ(ExtractObjectIDFromURL(o.path), o.want) << o.path;
}

TEST(BOLA, OwnerStaysWhileFreshAndLRUEvicts) {
  FakeClock clock;
  BOLACache cache(10, Duration::Seconds(60), &clock);
  EXPECT_FALSE(cache.CheckAndRecord("abc", "A").cross_tenant);
  clock.Advance(Duration::Seconds(30));
  // A foreign access is reported but does not take the object over, so A passes again below and B
  // is reported again.
  auto b = cache.CheckAndRecord("abc", "B");
  EXPECT_TRUE(b.cross_tenant);
  EXPECT_EQ(b.owner, "A");
  EXPECT_FALSE(cache.CheckAndRecord("abc", "A").cross_tenant);
  EXPECT_TRUE(cache.CheckAndRecord("abc", "B").cross_tenant);
  // Each access renews the entry; after a lifetime without one, the next
  // tenant owns it.
  clock.Advance(Duration::Seconds(60));
  // The last access was at 30 seconds and it is now 90, so the entry is exactly 60 seconds old and
  // still valid. It expires only beyond that, as the next step of 61 seconds shows.
  EXPECT_TRUE(cache.CheckAndRecord("abc", "B").cross_tenant);
  clock.Advance(Duration::Seconds(61));
  EXPECT_FALSE(cache.CheckAndRecord("abc", "B").cross_tenant);
  EXPECT_TRUE(cache.CheckAndRecord("abc", "A").cross_tenant);
  EXPECT_EQ(cache.expirations(), 1u);

  BOLACache small(2, Duration::Seconds(60), &clock);
  small.CheckAndRecord("o1", "A");
  small.CheckAndRecord("o2", "A");
  // A plain access moves o1 to the front; without it o1 would be the one dropped for o3.
  small.CheckAndRecord("o1", "A");  // o2 is now the least recently used
  small.CheckAndRecord("o3", "A");
  EXPECT_EQ(small.Size(), 2u);
  EXPECT_EQ(small.evictions(), 1u);
  EXPECT_FALSE(small.CheckAndRecord("o2", "B").cross_tenant);  // forgotten: B owns it now
  // Recording o2 again pushed out o1, the oldest entry by then, so o3 still belongs to A.
  EXPECT_TRUE(small.CheckAndRecord("o3", "B").cross_tenant);
}

TEST(BOLA, Settings) {
  struct Enabled {
    const char* v;
    bool want;
  };
  // Unset and empty leave the check on. Any case and outer blanks are accepted, but a word that is
  // not on the list, even "enabled", turns it off.
  const Enabled enabled[] = {{nullptr, true}, {"", true},      {" TRUE ", true}, {"1", true},  {"yes", true},
                             {"On", true},    {"enabled", false}, {"off", false},  {"0", false}};
  for (const Enabled& e : enabled) EXPECT_EQ(BOLAEnabledFromEnv(e.v), e.want) << (e.v ? e.v : "unset");
  EXPECT_EQ(BOLAMaxSizeFromEnv(nullptr), 10000);
  // Blanks are trimmed here, unlike in ParseBodyInspectionLimit, where " 2048" falls back to the
  // default.
  EXPECT_EQ(BOLAMaxSizeFromEnv(" 2 "), 2);
  EXPECT_EQ(BOLAMaxSizeFromEnv("0"), 10000);
  EXPECT_EQ(BOLAMaxSizeFromEnv("-5"), 10000);
  EXPECT_EQ(BOLAMaxSizeFromEnv("2k"), 10000);
  // The number is taken as seconds. "1h" gives the same hour as an unset variable, so units cannot
  // be used to set another lifetime.
  EXPECT_EQ(BOLATTLFromEnv(" 60 "), Duration::Seconds(60));
  EXPECT_EQ(BOLATTLFromEnv("0"), Duration::Hours(1));
  EXPECT_EQ(BOLATTLFromEnv("1h"), Duration::Hours(1));
  EXPECT_EQ(BOLATTLFromEnv(nullptr), Duration::Hours(1));
}

TEST(BOLA, EngineReportsOnlyWithoutAnyMatch) {
  FakeClock clock;
  // Shared with the engine's check, so the test can read from its size what an inspection
  // recorded.
  auto cache = std::make_shared<BOLACache>(100, Duration::Seconds(60), &clock);
  Rule log_rule;
  log_rule.id = "log.marker";
  log_rule.name = log_rule.id;
  log_rule.category = "test";
  log_rule.action = "log";
  // No fields are set, so the rule searches every target but the method; the query below is enough
  // to match it.
  log_rule.pattern = std::make_shared<RE2>("marker");
  Engine e;
  e.UpdateRules({log_rule});
  e.SetCrossTenantCheck(std::make_shared<BOLACheck>(cache));
  auto as = [](std::string tenant, std::string target) {
    return Req("GET", target, "", {{"Authorization", Bearer(R"({"tenant_id":")" + tenant + R"("})")}});
  };
  // The first access makes tenant A the owner of "abc" and reports nothing, so B's request for the
  // same path is the cross-tenant one.
  Request a = as("A", "/v1/items/abc");
  EXPECT_FALSE(e.Inspect(a, "192.0.2.1").matched);
  Request b = as("B", "/v1/items/abc");
  MatchResult m = e.Inspect(b, "192.0.2.2");
  ASSERT_TRUE(m.matched);
  EXPECT_EQ(m.rule.id, "velnor.auth.bola_cross_tenant");
  EXPECT_EQ(m.rule.name, "BOLA-CrossTenant");
  EXPECT_EQ(m.rule.action, "log");
  EXPECT_EQ(m.rule.severity, 8);
  // A request some rule matched (a log rule too) records nothing.
  Request marked = as("B", "/v1/items/other?q=marker");
  EXPECT_EQ(e.Inspect(marked, "192.0.2.2").rule.id, "log.marker");
  // Still only "abc": "other" was not recorded although the matching rule merely logs.
  EXPECT_EQ(cache->Size(), 1u);
  // Without a token there is no tenant to compare, so the object is neither reported nor recorded.
  Request anonymous = Req("GET", "/v1/items/zzz");
  EXPECT_FALSE(e.Inspect(anonymous, "192.0.2.2").matched);
  EXPECT_EQ(cache->Size(), 1u);
}

}  // namespace
}  // namespace velnor::waf
