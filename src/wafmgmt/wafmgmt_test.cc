// The rule body's checks and the category table.
#include <gtest/gtest.h>

// Records are written with the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "wafmgmt/baseline.h"
#include "wafmgmt/categories.h"
#include "wafmgmt/rule_request.h"
#include "waf/rule.h"

namespace velnor::wafmgmt {
namespace {

// Decodes and validates like a caller would, and reduces the outcome to one string to compare. The
// text for a decoding failure is supplied here, because DecodeWAFRuleRequest returns only a bool.
std::string Check(const std::string& body) {
  WAFRuleRequest req;
  if (!DecodeWAFRuleRequest(body, req)) return "Invalid request body";
  auto r = ValidateWAFRuleRequest(req);
  return r ? "ok" : r.error().message();
}

// A body that passes all checks, with room for more members; extra must begin with a comma. An
// extra severity repeats a key already present, and the cases rely on the later one winning:
// severity 5 followed by 11 has to fail.
std::string Body(std::string extra) {
  return "{\"name\":\"n\",\"category\":\"sqli\",\"severity\":5,\"pattern\":\"abc\"" + extra + "}";
}

// Several bodies break two rules at once to pin the order: action "deny" with mode "x" must report
// the action. Priority 1099511627776 is 2^40, whose low 32 bits are zero, so a cut to 32 bits
// ahead of the check would let it pass as 0.
TEST(RuleRequestTest, ChecksInOrder) {
  // The longest accepted pattern and one byte beyond it.
  std::string p2000(2000, 'a'), p2001(2001, 'a');
  struct Case {
    std::string body, want;
  } cases[] = {
      {"not json", "Invalid request body"},
      {"{\"severity\":\"high\"}", "Invalid request body"},
      {"{\"category\":\"sqli\"}", "Missing required fields: name, category"},
      {"{\"name\":\"n\"}", "Missing required fields: name, category"},
      // Unknown category comes before every later check.
      {"{\"name\":\"n\",\"category\":\"abuse\",\"severity\":0,\"action\":\"deny\"}", "Unknown WAF category"},
      {"{\"name\":\"n\",\"category\":\" SQLI \",\"severity\":0}", "Severity must be between 1 and 10"},
      {Body(",\"severity\":11"), "Severity must be between 1 and 10"},
      {Body(",\"severity\":1"), "ok"},
      {Body(",\"severity\":10"), "ok"},
      {Body(",\"action\":\"deny\",\"mode\":\"x\""), "Unknown WAF rule action"},
      {Body(",\"action\":\" CHALLENGE \",\"mode\":\"x\""), "Unknown WAF rule mode"},
      {Body(",\"mode\":\"DRAFT\",\"priority\":-1"), "Priority must be greater than or equal to 0"},
      {Body(",\"priority\":2147483647"), "ok"},
      {Body(",\"priority\":2147483648"), "Priority must be at most 2147483647"},
      {Body(",\"priority\":1099511627776"), "Priority must be at most 2147483647"},
      {"{\"name\":\"n\",\"category\":\"sqli\",\"severity\":5,\"pattern\":\"  \"}",
       "Rule must include pattern or definition_json"},
      {"{\"name\":\"n\",\"category\":\"sqli\",\"severity\":5,\"pattern\":\"" + p2000 + "\"}", "ok"},
      {"{\"name\":\"n\",\"category\":\"sqli\",\"severity\":5,\"pattern\":\"" + p2001 + "\"}",
       "Pattern too long (max 2000 characters)"},
      // A pattern that does not compile says so whatever its length.
      {"{\"name\":\"n\",\"category\":\"sqli\",\"severity\":5,\"pattern\":\"(" + p2001 + "\"}",
       "Invalid regex pattern: missing ): (" + p2001},
      {"{\"name\":\"n\",\"category\":\"sqli\",\"severity\":5,\"definition_json\":{\"logic\":\"xor\","
       "\"conditions\":[{\"field\":\"path\",\"operator\":\"eq\",\"value\":\"/x\"}]}}",
       ""},
      {"{\"name\":\"n\",\"category\":\"sqli\",\"severity\":5,\"definition_json\":{\"logic\":\"or\","
       "\"conditions\":[{\"field\":\"country\",\"operator\":\"in\",\"value\":\"US,DE\"}]}}",
       "ok"},
  };
  for (const auto& c : cases) {
    std::string got = Check(c.body);
    // An empty want stands for a definition_json failure, where only the prefix is fixed and the
    // rest is the parser's own wording.
    if (c.want.empty()) {
      EXPECT_TRUE(got.starts_with("Invalid definition_json payload: ")) << got;
    } else {
      EXPECT_EQ(got, c.want) << c.body.substr(0, 120);
    }
  }
}

// Also pins what decoding tolerates: the key "NAME" fills name, and the text after the first JSON
// value is ignored. The name keeps its blanks, while category, pattern, action and expression lose
// theirs.
TEST(RuleRequestTest, NormalisesWhatItStores) {
  WAFRuleRequest req;
  ASSERT_TRUE(DecodeWAFRuleRequest(
      "{\"NAME\":\" n \",\"category\":\" XSS \",\"severity\":3,\"pattern\":\" a+ \",\"action\":\" LOG \","
      "\"expression\":\" e \",\"fields\":[\"query\"],\"priority\":0} trailing",
      req));
  auto r = ValidateWAFRuleRequest(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, " n ");
  EXPECT_EQ(r->category, "xss");
  EXPECT_EQ(r->pattern, "a+");
  EXPECT_EQ(r->action, "log");
  EXPECT_EQ(r->mode, "disabled");  // enabled absent
  EXPECT_EQ(r->priority, 1000);
  EXPECT_EQ(r->expression, "e");
  EXPECT_FALSE(r->enabled);
}

// The size and both ends of the table are pinned, so a category added or moved at either end has
// to be reflected here. A blank mode follows the enabled flag, while a mode that is given wins
// over it: "Draft" stays draft with enabled true.
TEST(CategoriesTest, TableAndNormalisation) {
  ASSERT_EQ(WAFCategories().size(), 12u);
  EXPECT_EQ(WAFCategories().front().id, "scanner");
  EXPECT_EQ(WAFCategories().back().sort_order, 120);
  EXPECT_NE(WAFCategoryByID(NormalizeWAFCategoryID(" Auth ")), nullptr);
  EXPECT_EQ(WAFCategoryByID("abuse"), nullptr);
  EXPECT_EQ(NormalizeWAFRuleAction(""), "block");
  EXPECT_EQ(NormalizeWAFRuleAction(" Skip"), "skip");
  // An unknown word yields nullopt instead of the default, which is what lets validation refuse
  // it.
  EXPECT_EQ(NormalizeWAFRuleAction("deny"), std::nullopt);
  EXPECT_EQ(NormalizeWAFRuleMode("", true), "active");
  EXPECT_EQ(NormalizeWAFRuleMode(" ", false), "disabled");
  EXPECT_EQ(NormalizeWAFRuleMode("Draft", true), "draft");
  EXPECT_EQ(NormalizeWAFRuleMode("paused", true), std::nullopt);
}

// Compares the two lists index by index, so the bundle must keep the engine's order as well as its
// ids. The version is a literal here and has to change together with the bundle's.
TEST(BaselineTest, OneBundleRulePerBuiltinRule) {
  auto engine = waf::BaselineRules();
  auto bundle = BaselineWAFRules();
  // Has to stop the test on a mismatch, because the loop indexes engine by the bundle's size.
  ASSERT_EQ(bundle.size(), engine.size());
  for (size_t i = 0; i < bundle.size(); i++) {
    EXPECT_EQ(bundle[i].signature_id, engine[i].id);
    // An engine rule may have no pattern; its bundle entry then holds an empty text.
    EXPECT_EQ(bundle[i].pattern, engine[i].pattern ? engine[i].pattern->pattern() : "");
    EXPECT_FALSE(bundle[i].action.empty());
    EXPECT_EQ(bundle[i].source, "system");
    EXPECT_EQ(bundle[i].bundle_id, "velnor-baseline");
    EXPECT_EQ(bundle[i].bundle_version, "11");
  }
}

}  // namespace
}  // namespace velnor::wafmgmt
