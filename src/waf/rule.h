// One WAF rule, built-in or stored, and the result of an inspection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

namespace velnor::waf {

// The conditions of a stored condition rule (condition_rules.h).
struct RuleDefinition;

// A plain value; copies share the compiled pattern and the definition,
// which nobody changes once a rule is installed.
struct Rule {
  std::string id;
  std::string name;
  std::string category;
  std::string description;
  int64_t severity = 0;
  // "log", "skip" and "challenge" (trimmed, any case) as written; anything
  // else, the empty text included, runs as "block" (NormalizeAction).
  std::string action;
  // Evaluation order after UpdateRules, ascending; 0 or below counts as 1000.
  int64_t priority = 0;
  std::shared_ptr<const RuleDefinition> definition;
  // The signature (RE2 syntax, default options, searched unanchored); keeps
  // its source text for WAF management.
  std::shared_ptr<const RE2> pattern;
  // "url", "query", "body", "headers", "method"; others are ignored; empty
  // means every target but the method.
  std::vector<std::string> fields;
};

struct MatchResult {
  bool matched = false;
  // A copy of the matched rule whose action holds the normalised action;
  // empty without a match.
  Rule rule;
};

// "log", "skip" or "challenge" when the trimmed, lower-cased action is one
// of them; otherwise "block".
std::string NormalizeAction(std::string_view action);

// The category tests of the engine: the trimmed category equals "ssrf",
// "smuggling" or "auth" without regard to case.
bool IsSSRFCategory(const Rule& rule);
bool IsSmugglingCategory(const Rule& rule);
bool IsAuthCategory(const Rule& rule);

// Whether a block by rule warrants a host-firewall ban: the id
// "velnor-auth-abuse-pressure" (trimmed, any case) or the category "abuse"
// or "scanner" (trimmed, any case).
bool ShouldEscalateRuleToFirewall(const Rule& rule);

// The 101 built-in signature rules in registration order, compiled once per
// process (the first call builds them; concurrent first callers wait). Each
// call returns a fresh list; the patterns inside are shared.
std::vector<Rule> BaselineRules();

}  // namespace velnor::waf
