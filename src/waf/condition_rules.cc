/*
 * Turns the JSON text of a definition into an immutable object and evaluates that object against
 * requests. Parsing copies a tree of nodes into the structs, validates the result and attaches a
 * compiled expression to each "matches" condition whose pattern compiles. Evaluation goes from
 * RuleDefinition::Matches through RuleCondition::Matches, which picks the request value and
 * normalises the operator, to MatchConditionValue, which trims and compares. Expressions that were
 * not attached come from a process-wide cache, the mutable state shared between threads here,
 * guarded by its own mutex.
 */
#include "waf/condition_rules.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "waf/case_fold.h"
#include "waf/json_tree.h"
#include "waf/request_context.h"

namespace velnor::waf {
namespace {

using Kind = JSONNode::Kind;

// The decoding errors name the member and the type it needs; the reader's
// own text never reaches the operator.
Status WrongType(std::string_view where, std::string_view member, std::string_view type) {
  // The prefix brings its own trailing space: "condition 0 " with member "field" gives: condition
  // 0 member "field" must be a string.
  return Fail(fmt::format("{}member \"{}\" must be {}", where, member, type));
}

// A null leaves *out untouched, so it acts like an absent member; validation later reports a
// required text that stayed empty.
Status ReadString(const JSONNode& v, std::string_view where, std::string_view member, std::string* out) {
  if (v.kind == Kind::kNull) return Ok();
  if (v.kind != Kind::kString) return WrongType(where, member, "a string");
  *out = v.text;
  return Ok();
}

// A null element yields a default condition instead of a decoding error; its empty field then
// fails validation as unknown. A repeated member overwrites the earlier value unless the later one
// is null.
Status ReadCondition(const JSONNode& node, size_t index, RuleCondition* c) {
  if (node.kind == Kind::kNull) return Ok();
  if (node.kind != Kind::kObject) return Fail(fmt::format("condition {} must be a JSON object", index));
  std::string where = fmt::format("condition {} ", index);
  for (const auto& [key, v] : node.members) {
    if (EqualFoldAscii(key, "id")) {
      VELNOR_RETURN_IF_ERROR(ReadString(v, where, "id", &c->id));
    } else if (EqualFoldAscii(key, "field")) {
      VELNOR_RETURN_IF_ERROR(ReadString(v, where, "field", &c->field));
    } else if (EqualFoldAscii(key, "operator")) {
      VELNOR_RETURN_IF_ERROR(ReadString(v, where, "operator", &c->op));
    } else if (EqualFoldAscii(key, "value")) {
      VELNOR_RETURN_IF_ERROR(ReadString(v, where, "value", &c->value));
    } else if (EqualFoldAscii(key, "header_name")) {
      VELNOR_RETURN_IF_ERROR(ReadString(v, where, "header_name", &c->header_name));
    } else if (EqualFoldAscii(key, "negated")) {
      if (v.kind == Kind::kNull) continue;
      if (v.kind != Kind::kBool) return WrongType(where, "negated", "a boolean");
      c->negated = v.boolean;
    }
  }
  return Ok();
}

Status ReadDefinition(const JSONNode& root, RuleDefinition* def) {
  if (root.kind == Kind::kNull) return Ok();
  if (root.kind != Kind::kObject) return Fail("definition must be a JSON object");
  for (const auto& [key, v] : root.members) {
    if (EqualFoldAscii(key, "logic")) {
      VELNOR_RETURN_IF_ERROR(ReadString(v, "definition ", "logic", &def->logic));
    } else if (EqualFoldAscii(key, "conditions")) {
      // A repeated member replaces the list instead of extending it, and a later null leaves it
      // empty, which validation rejects.
      def->conditions.clear();
      if (v.kind == Kind::kNull) continue;
      if (v.kind != Kind::kArray) return WrongType("definition ", "conditions", "an array");
      for (size_t i = 0; i < v.elements.size(); ++i) {
        RuleCondition c;
        VELNOR_RETURN_IF_ERROR(ReadCondition(v.elements[i], i, &c));
        def->conditions.push_back(std::move(c));
      }
    }
  }
  return Ok();
}

// Returns the vocabulary's own view, not one of w, which dies with the call; the callers pass
// string literals, so the result stays valid. " IN " becomes "in", and an unlisted word gives an
// empty view.
std::string_view Canonical(std::string_view word, std::initializer_list<std::string_view> vocabulary) {
  std::string w = AsciiLower(TrimSpace(word));
  for (std::string_view v : vocabulary) {
    if (w == v) return v;
  }
  return {};
}

std::string Lower(std::string_view s) { return FoldString(s); }

}  // namespace

std::string NormalizeLogic(std::string_view logic) {
  // Blank text is handled first because Canonical would return "" for it, which callers read as
  // unknown logic.
  if (TrimSpace(logic).empty()) return "and";
  return std::string(Canonical(logic, {"and", "or"}));
}

std::string NormalizeConditionField(std::string_view field) {
  return std::string(Canonical(field, {"path", "uri", "query", "method", "header", "user_agent", "source_ip",
                                       "country", "asn", "body"}));
}

std::string NormalizeConditionOperator(std::string_view op) {
  return std::string(Canonical(op, {"eq", "in", "contains", "starts_with", "ends_with", "matches"}));
}

// The first failure wins, logic before the empty list, then field, operator, value and header name
// for each condition in turn. Logic "xor" without conditions is therefore reported as a logic
// problem. Whether a pattern compiles is not checked.
Status ValidateRuleDefinition(const RuleDefinition& def) {
  if (NormalizeLogic(def.logic).empty()) return Fail("definition logic must be 'and' or 'or'");
  if (def.conditions.empty()) return Fail("definition must contain at least one condition");
  for (size_t i = 0; i < def.conditions.size(); ++i) {
    const RuleCondition& c = def.conditions[i];
    std::string field = NormalizeConditionField(c.field);
    if (field.empty()) return Fail(fmt::format("condition {} has unknown field", i));
    if (NormalizeConditionOperator(c.op).empty()) return Fail(fmt::format("condition {} has unknown operator", i));
    if (TrimSpace(c.value).empty()) return Fail(fmt::format("condition {} must include a value", i));
    if (field == "header" && TrimSpace(c.header_name).empty()) {
      return Fail(fmt::format("condition {} must include header_name for header field", i));
    }
  }
  return Ok();
}

Result<std::shared_ptr<const RuleDefinition>> ParseRuleDefinitionJSON(std::string_view raw) {
  if (raw.empty()) return std::shared_ptr<const RuleDefinition>();
  bool rest_blank = false;
  std::unique_ptr<JSONNode> root = ParseJSONTree(raw, &rest_blank);
  if (root == nullptr || !rest_blank) return Fail("definition is not valid JSON");
  auto def = std::make_shared<RuleDefinition>();
  VELNOR_RETURN_IF_ERROR(ReadDefinition(*root, def.get()));
  VELNOR_RETURN_IF_ERROR(ValidateRuleDefinition(*def));
  // Patterns are compiled here, once, so evaluation rarely needs the cache.
  for (RuleCondition& c : def->conditions) {
    if (NormalizeConditionOperator(c.op) != "matches") continue;
    auto re = std::make_shared<RE2>(std::string(TrimSpace(c.value)), RE2::Quiet);
    // A pattern that does not compile leaves compiled null and the definition still parses.
    // Evaluation then asks the cache, gets null and counts a miss. The value is trimmed as in
    // MatchConditionValue, so both routes search with the same expression.
    if (re->ok()) c.compiled = std::move(re);
  }
  return std::shared_ptr<const RuleDefinition>(std::move(def));
}

std::string ActualValue(const RuleCondition& c, const RequestContext& ctx) {
  std::string field = NormalizeConditionField(c.field);
  if (field == "path") return ctx.path;
  if (field == "uri") return ctx.uri;
  if (field == "query") return ctx.query;
  if (field == "method") return ctx.method;
  if (field == "header") {
    const std::vector<std::string>& values = ctx.headers.Values(TrimSpace(c.header_name));
    // A header sent several times is tested by its first value alone.
    return values.empty() ? std::string() : values.front();
  }
  if (field == "user_agent") return ctx.user_agent;
  if (field == "source_ip") return ctx.source_ip;
  if (field == "country") return ctx.country;
  if (field == "asn") return ctx.asn;
  if (field == "body") return ctx.body;
  return {};
}

// The operator must already be canonical: "IN" or an unknown word falls through to false.
bool MatchConditionValue(std::string_view actual, std::string_view op, std::string_view expected,
                         const RE2* compiled) {
  actual = TrimSpace(actual);
  expected = TrimSpace(expected);
  if (op == "eq") return EqualFold(actual, expected);
  if (op == "in") {
    // Items are trimmed after the split, so "us, de ,FR" offers "us", "de" and "FR".
    for (const std::string& item : Split(expected, ",")) {
      if (EqualFold(TrimSpace(item), actual)) return true;
    }
    return false;
  }
  if (op == "contains") return Lower(actual).find(Lower(expected)) != std::string::npos;
  if (op == "starts_with") return Lower(actual).starts_with(Lower(expected));
  if (op == "ends_with") return Lower(actual).ends_with(Lower(expected));
  if (op == "matches") {
    // Declared outside the branch so that it owns the cached expression until the search ends;
    // another thread may evict the entry meanwhile.
    std::shared_ptr<const RE2> cached;
    if (compiled == nullptr) {
      cached = ConditionRegexCache().Get(expected);
      compiled = cached.get();
    }
    return compiled != nullptr && RE2::PartialMatch(actual, *compiled);
  }
  return false;
}

bool RuleCondition::Matches(const RequestContext& ctx) const {
  std::string actual = ActualValue(*this, ctx);
  bool hit = MatchConditionValue(actual, NormalizeConditionOperator(op), value, compiled.get());
  // Negation comes last, so an unknown operator or a pattern that does not compile is a miss and
  // makes a negated condition hold.
  return negated ? !hit : hit;
}

bool RuleDefinition::Matches(const RequestContext& ctx) const {
  if (conditions.empty()) return false;
  std::string l = NormalizeLogic(logic);
  if (l == "and") {
    for (const RuleCondition& c : conditions) {
      if (!c.Matches(ctx)) return false;
    }
    return true;
  }
  if (l == "or") {
    for (const RuleCondition& c : conditions) {
      if (c.Matches(ctx)) return true;
    }
  }
  return false;
}

// The map's keys are views into the pattern strings held by the list nodes. Nodes keep their
// address while linked, so keys and iterators stay valid as the order changes.
std::shared_ptr<const RE2> RegexCache::Get(std::string_view pattern) {
  MutexLock lock(mu_);
  if (auto it = items_.find(pattern); it != items_.end()) {
    // Relinks the node at the recently used end without copying it, so the map needs no update.
    order_.splice(order_.end(), order_, it->second);
    return it->second->re;
  }
  // Counted before the result is known, so failures count too; a bad pattern is compiled again on
  // every call.
  ++compilations_;
  auto re = std::make_shared<RE2>(std::string(pattern), RE2::Quiet);
  if (!re->ok()) return nullptr;
  order_.push_back(Entry{std::string(pattern), re});
  auto last = std::prev(order_.end());
  items_.emplace(last->pattern, last);
  while (order_.size() > capacity_) {
    // The map entry must go first, because its key views the string that pop_front destroys.
    items_.erase(order_.front().pattern);
    order_.pop_front();
  }
  return re;
}

size_t RegexCache::Size() const {
  MutexLock lock(mu_);
  return order_.size();
}

size_t RegexCache::Compilations() const {
  MutexLock lock(mu_);
  return compilations_;
}

RegexCache& ConditionRegexCache() {
  // Never deleted, so threads still evaluating while the process exits do not meet a destroyed
  // cache.
  static RegexCache* cache = new RegexCache();
  return *cache;
}

}  // namespace velnor::waf
