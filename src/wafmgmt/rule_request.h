// The body of a rule create or update, and its checks. Pure functions,
// safe from any thread; reached by outside input (fuzz/wafmgmt_fuzz.cc).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/parts/waf_part.h"

namespace velnor::wafmgmt {

// Every body of these routes is read up to this many bytes; a value that
// does not end within them is "Invalid request body".
inline constexpr int64_t kBodyLimit = 1 << 20;
inline constexpr size_t kMaxPatternBytes = 2000;
// The largest priority both stores hold (the column is a 32-bit integer).
inline constexpr int64_t kMaxPriority = 2147483647;

struct WAFRuleRequest {
  std::string name;
  std::string description;
  std::string pattern;
  std::string category;
  int64_t severity = 0;
  std::string action;
  int64_t priority = 0;
  std::string mode;
  json::RawMessage definition_json;
  std::string expression;
  std::vector<std::string> fields;
  bool enabled = false;
};
VELNOR_JSON(WAFRuleRequest,
    F("name", &WAFRuleRequest::name),
    F("description", &WAFRuleRequest::description),
    F("pattern", &WAFRuleRequest::pattern),
    F("category", &WAFRuleRequest::category),
    F("severity", &WAFRuleRequest::severity),
    F("action", &WAFRuleRequest::action),
    F("priority", &WAFRuleRequest::priority),
    F("mode", &WAFRuleRequest::mode),
    F("definition_json", &WAFRuleRequest::definition_json),
    F("expression", &WAFRuleRequest::expression),
    F("fields", &WAFRuleRequest::fields),
    F("enabled", &WAFRuleRequest::enabled));

struct ToggleRequest {
  bool enabled = false;
};
VELNOR_JSON(ToggleRequest, F("enabled", &ToggleRequest::enabled));

// The first JSON value of body into out; false when it is not one of that
// shape.
bool DecodeWAFRuleRequest(std::string_view body, WAFRuleRequest& out);

// The checks after decoding, in order; the first failure is the 400
// message ("Missing required fields: name, category", "Unknown WAF
// category", "Severity must be between 1 and 10", "Unknown WAF rule
// action", "Unknown WAF rule mode", "Priority must be greater than or
// equal to 0", "Priority must be at most 2147483647", "Rule must include
// pattern or definition_json", "Invalid
// regex pattern: ...", "Pattern too long (max 2000 characters)", "Invalid
// definition_json payload: ..."). On success the rule to store: name and
// description as sent, pattern and expression trimmed, the canonical
// category, normalised action and mode, priority 0 as 1000, the
// definition's raw text.
Result<store::WAFRule> ValidateWAFRuleRequest(const WAFRuleRequest& req);

}  // namespace velnor::wafmgmt
