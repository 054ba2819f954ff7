// Condition rules: a rule's definition, a small boolean expression over the
// request (its country is one of a list, its path starts with a prefix and
// its method is POST, ...). WAF management validates definitions with
// ParseRuleDefinitionJSON before storing a rule and parses them again when
// it loads the stored rules. A parsed definition is immutable and may be
// evaluated by any number of threads at once.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"
#include "base/mutex.h"

namespace velnor::waf {

struct RequestContext;

struct RuleCondition {
  std::string id;  // free identifier, not evaluated
  // "path", "uri", "query", "method", "header", "user_agent", "source_ip",
  // "country", "asn", "body" (trimmed, any case).
  std::string field;
  // "eq", "in", "contains", "starts_with", "ends_with", "matches" (trimmed,
  // any case).
  std::string op;
  std::string value;
  std::string header_name;  // for the field "header"
  bool negated = false;
  // The compiled value of a "matches" condition, made when the definition
  // was parsed; null otherwise (the process-wide cache then serves).
  std::shared_ptr<const RE2> compiled;

  // Whether the condition holds for the request (inverted when negated).
  bool Matches(const RequestContext& ctx) const;
};

struct RuleDefinition {
  std::string logic;  // "and" or "or" (trimmed, any case); empty means "and"
  std::vector<RuleCondition> conditions;

  bool HasConditions() const { return !conditions.empty(); }
  // "and": every condition holds, evaluated in order up to the first that
  // does not; "or": one holds, up to the first that does. False without
  // conditions or with an unknown logic. Never fails.
  bool Matches(const RequestContext& ctx) const;
};

// No definition (nullptr) and no error for zero bytes; else the decoded,
// validated definition or the first problem. Member names are matched
// without regard to case; other members are ignored.
Result<std::shared_ptr<const RuleDefinition>> ParseRuleDefinitionJSON(std::string_view raw);

// The first problem of a definition, or Ok.
Status ValidateRuleDefinition(const RuleDefinition& def);

// The canonical word, or "" when it is not in the vocabulary;
// NormalizeLogic turns blank text into "and".
std::string NormalizeLogic(std::string_view logic);
std::string NormalizeConditionField(std::string_view field);
std::string NormalizeConditionOperator(std::string_view op);

// The value a condition tests (empty when the request lacks it).
std::string ActualValue(const RuleCondition& c, const RequestContext& ctx);
// Applies a normalised operator; compiled, when given, is expected
// compiled (else the process-wide cache compiles it).
bool MatchConditionValue(std::string_view actual, std::string_view op, std::string_view expected,
                         const RE2* compiled = nullptr);

// Compiled patterns of "matches", least recently used evicted beyond the
// capacity. One mutex is held across lookup, compilation and eviction. An
// expression handed out stays valid after its entry is evicted.
class RegexCache {
 public:
  static constexpr size_t kMaxEntries = 1000;
  explicit RegexCache(size_t capacity = kMaxEntries) : capacity_(capacity) {}
  // The compiled pattern (RE2 syntax, default options), or null when it does
  // not compile (nothing is stored then).
  std::shared_ptr<const RE2> Get(std::string_view pattern);
  size_t Size() const;
  // How many compilations Get has run, successful or not.
  size_t Compilations() const;

 private:
  struct Entry {
    std::string pattern;
    std::shared_ptr<const RE2> re;
  };
  size_t capacity_;
  mutable Mutex mu_;
  std::list<Entry> order_ GUARDED_BY(mu_);  // least recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> items_ GUARDED_BY(mu_);
  size_t compilations_ GUARDED_BY(mu_) = 0;
};

// The process-wide cache.
RegexCache& ConditionRegexCache();

}  // namespace velnor::waf
