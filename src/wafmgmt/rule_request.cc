/*
 * Turns the JSON body of a WAF rule into a record for the store, or into the one message that
 * refuses it. Decoding fills the request first, then validation stops at the first failed check,
 * so the order of the checks decides what a body with several mistakes reports. The record is
 * built after the last check, from the values normalised on the way.
 */
#include "wafmgmt/rule_request.h"

#include <re2/re2.h>

#include "base/strings.h"
#include "waf/condition_rules.h"
#include "wafmgmt/categories.h"

namespace velnor::wafmgmt {

bool DecodeWAFRuleRequest(std::string_view body, WAFRuleRequest& out) {
  return static_cast<bool>(json::Decode(body, out));
}

Result<store::WAFRule> ValidateWAFRuleRequest(const WAFRuleRequest& req) {
  if (req.name.empty() || req.category.empty()) return Fail("Missing required fields: name, category");
  // The lookup takes the normalised id, so " SQLI " finds sqli, and the table's own spelling is
  // what gets stored.
  const WAFCategory* category = WAFCategoryByID(NormalizeWAFCategoryID(req.category));
  if (category == nullptr) return Fail("Unknown WAF category");
  if (req.severity < 1 || req.severity > 10) return Fail("Severity must be between 1 and 10");
  auto action = NormalizeWAFRuleAction(req.action);
  if (!action) return Fail("Unknown WAF rule action");
  auto mode = NormalizeWAFRuleMode(req.mode, req.enabled);
  if (!mode) return Fail("Unknown WAF rule mode");
  if (req.priority < 0) return Fail("Priority must be greater than or equal to 0");
  if (req.priority > kMaxPriority) return Fail("Priority must be at most 2147483647");
  std::string pattern(TrimSpace(req.pattern));
  if (pattern.empty() && req.definition_json.text.empty()) return Fail("Rule must include pattern or definition_json");
  if (!pattern.empty()) {
    RE2::Options opts;
    // RE2 logs compile errors by default; here the error text goes back to the client instead.
    opts.set_log_errors(false);
    RE2 re(pattern, opts);
    if (!re.ok()) return Fail("Invalid regex pattern: " + re.error());
    if (pattern.size() > kMaxPatternBytes) return Fail("Pattern too long (max 2000 characters)");
  }
  // Runs for pattern-only rules too, so the parser has to accept an empty text.
  if (auto def = waf::ParseRuleDefinitionJSON(req.definition_json.text); !def) {
    return Fail("Invalid definition_json payload: " + def.error().message());
  }
  store::WAFRule r;
  r.name = req.name;
  r.description = req.description;
  r.pattern = std::move(pattern);
  r.category = category->id;
  r.severity = req.severity;
  r.action = *action;
  r.priority = req.priority == 0 ? 1000 : req.priority;
  r.mode = *mode;
  r.definition_json = req.definition_json;
  r.expression = std::string(TrimSpace(req.expression));
  r.fields = req.fields;
  r.enabled = req.enabled;
  return r;
}

}  // namespace velnor::wafmgmt
