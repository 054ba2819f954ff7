/*
 * Evaluates the conditions of many rules against one request in a single pass. Add files each
 * condition under a slot, one per request field or header name, in an index that suits its
 * operator. Compile then joins the slot's regular expressions into one set. Run reads each slot's
 * value once, marks the conditions that hold, applies negation and combines the marks into one
 * result per rule. A condition's id is its position in conds_, and the indexes refer to it by
 * that. Rules must all be added before Compile, since a pattern added later would be missing from
 * the set.
 */
#include "waf/condition_plan.h"

#include <algorithm>

#include "base/strings.h"
#include "core/http.h"
#include "waf/case_fold.h"

namespace velnor::waf {
namespace {

// 64 MiB per set. When matching runs out of this memory, RE2 reports an error and Run tries the
// patterns one by one.
constexpr int64_t kConditionSetMaxMem = 64 << 20;

// Whether re parses as a set with default options would parse it.
bool DefaultOptions(const RE2& re) {
  // All patterns in a set are parsed with the same options, so one compiled with others, such as
  // ignoring case, would change its meaning there. The memory limit and error logging are left out
  // because they do not alter what a pattern means.
  const RE2::Options& o = re.options();
  RE2::Options d;
  return o.encoding() == d.encoding() && o.posix_syntax() == d.posix_syntax() &&
         o.longest_match() == d.longest_match() && o.literal() == d.literal() && o.never_nl() == d.never_nl() &&
         o.dot_nl() == d.dot_nl() && o.never_capture() == d.never_capture() &&
         o.case_sensitive() == d.case_sensitive() && o.perl_classes() == d.perl_classes() &&
         o.word_boundary() == d.word_boundary() && o.one_line() == d.one_line();
}

// Keeps each length once, so Run does one lookup per distinct length, however many conditions
// share it.
void AddLength(std::vector<size_t>& lengths, size_t n) {
  if (std::find(lengths.begin(), lengths.end(), n) == lengths.end()) lengths.push_back(n);
}

}  // namespace

// Header names are compared in canonical form, so spellings that differ only in case share a slot.
// An unknown field gets kNoField, whose value is always empty; its conditions are still evaluated,
// against the empty text.
uint32_t ConditionPlan::SlotFor(const RuleCondition& c) {
  std::string field = NormalizeConditionField(c.field);
  if (field == "path") return kPath;
  if (field == "uri") return kURI;
  if (field == "query") return kQuery;
  if (field == "method") return kMethod;
  if (field == "user_agent") return kUserAgent;
  if (field == "source_ip") return kSourceIP;
  if (field == "country") return kCountry;
  if (field == "asn") return kASN;
  if (field == "body") return kBody;
  if (field != "header") return kNoField;
  std::string name = core::http::Header::Canonical(TrimSpace(c.header_name));
  for (size_t i = 0; i < header_names_.size(); ++i) {
    if (header_names_[i] == name) return static_cast<uint32_t>(kFixedSlots + i);
  }
  // header_names_ and slots_ grow together, which keeps a header's slot at kFixedSlots plus its
  // index.
  header_names_.push_back(std::move(name));
  slots_.emplace_back();
  return static_cast<uint32_t>(kFixedSlots + header_names_.size() - 1);
}

std::string_view ConditionPlan::SlotValue(uint32_t slot, const RequestContext& ctx) const {
  switch (slot) {
    case kPath: return ctx.path;
    case kURI: return ctx.uri;
    case kQuery: return ctx.query;
    case kMethod: return ctx.method;
    case kUserAgent: return ctx.user_agent;
    case kSourceIP: return ctx.source_ip;
    case kCountry: return ctx.country;
    case kASN: return ctx.asn;
    case kBody: return ctx.body;
    case kNoField: return {};
    default: break;
  }
  // Only the first value of a repeated header counts, and a missing header reads as empty.
  const std::vector<std::string>& values = ctx.headers.Values(header_names_[slot - kFixedSlots]);
  return values.empty() ? std::string_view() : std::string_view(values.front());
}

size_t ConditionPlan::Add(const RuleDefinition& def) {
  // A rule's conditions are stored in one run. With 5 already present, a rule of 3 gets first 5
  // and count 3, for ids 5, 6 and 7.
  Entry e{static_cast<uint32_t>(conds_.size()), static_cast<uint32_t>(def.conditions.size()), false, false};
  std::string logic = NormalizeLogic(def.logic);
  e.is_or = logic == "or";
  e.never = logic.empty();
  for (const RuleCondition& c : def.conditions) {
    uint32_t id = static_cast<uint32_t>(conds_.size());
    // Starts as kNever: a condition with an unknown operator enters no index, so its mark stays 0
    // and it holds only when negated.
    Cond k{SlotFor(c), Op::kNever, c.negated, c.value, {}, nullptr};
    // Taken after SlotFor, which may grow slots_ and so move its elements.
    Slot& slot = slots_[k.slot];
    std::string op = NormalizeConditionOperator(c.op);
    std::string_view expected = TrimSpace(c.value);
    if (op == "eq") {
      k.op = Op::kEq;
      slot.equal[FoldString(expected)].push_back(id);
    } else if (op == "in") {
      k.op = Op::kIn;
      // One id is filed under every item of the list, so a match on any of them finds the
      // condition.
      for (const std::string& item : Split(expected, ",")) slot.equal[FoldString(TrimSpace(item))].push_back(id);
    } else if (op == "contains" || op == "starts_with" || op == "ends_with") {
      k.folded = FoldString(expected);
      slot.fold = true;
      if (op == "contains") {
        k.op = Op::kContains;
        slot.contains.push_back(id);
      } else if (op == "starts_with") {
        k.op = Op::kStartsWith;
        AddLength(slot.prefix_lengths, k.folded.size());
        slot.prefixes[k.folded].push_back(id);
      } else {
        k.op = Op::kEndsWith;
        AddLength(slot.suffix_lengths, k.folded.size());
        slot.suffixes[k.folded].push_back(id);
      }
    } else if (op == "matches") {
      k.op = Op::kMatches;
      // A definition built in code brings no compiled pattern: the cache
      // compiles it, once, here.
      k.re = c.compiled != nullptr ? c.compiled : ConditionRegexCache().Get(expected);
      // A pattern that does not compile is put in no list, so it never matches.
      if (k.re != nullptr && !k.re->ok()) k.re = nullptr;
      if (k.re != nullptr) (DefaultOptions(*k.re) ? slot.matches : slot.singles).push_back(id);
    }
    if (!slot.equal.empty()) slot.fold = true;
    negated_.push_back(k.negated ? 1 : 0);
    conds_.push_back(std::move(k));
  }
  entries_.push_back(e);
  return entries_.size() - 1;
}

// A slot whose set cannot be built keeps a null set, and Run then tries its patterns singly.
void ConditionPlan::Compile() {
  for (Slot& slot : slots_) {
    if (slot.matches.empty()) continue;
    RE2::Options opts(RE2::Quiet);
    opts.set_max_mem(kConditionSetMaxMem);
    auto set = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
    bool ok = true;
    // RE2 numbers patterns in the order they are added, so a set index equals a position in
    // slot.matches. Run relies on this to get from a hit to its condition.
    for (uint32_t id : slot.matches) ok = ok && set->Add(conds_[id].re->pattern(), nullptr) >= 0;
    if (ok && set->Compile()) slot.set = std::move(set);
  }
}

void ConditionPlan::Evaluation::Run() {
  ran_ = true;
  holds_.assign(plan_.conds_.size(), 0);
  std::vector<int> hits;
  std::string folded;
  for (size_t s = 0; s < plan_.slots_.size(); ++s) {
    const Slot& slot = plan_.slots_[s];
    std::string_view actual = TrimSpace(plan_.SlotValue(static_cast<uint32_t>(s), ctx_));
    if (slot.fold) {
      folded = FoldString(actual);
    } else {
      folded.clear();
    }
    if (!slot.equal.empty()) {
      // Equal under folding implies equal folded texts; the index finds
      // the candidates and the operator itself decides.
      if (auto it = slot.equal.find(folded); it != slot.equal.end()) {
        for (uint32_t id : it->second) {
          const Cond& c = plan_.conds_[id];
          holds_[id] = MatchConditionValue(actual, c.op == Op::kEq ? "eq" : "in", c.value) ? 1 : 0;
        }
      }
    }
    std::string_view f = folded;
    // Looks up only the first n characters for each stored length. With lengths 3 and 5, a value
    // of 4 characters is looked up once.
    for (size_t n : slot.prefix_lengths) {
      if (n > f.size()) continue;
      if (auto it = slot.prefixes.find(f.substr(0, n)); it != slot.prefixes.end()) {
        for (uint32_t id : it->second) holds_[id] = 1;
      }
    }
    for (size_t n : slot.suffix_lengths) {
      if (n > f.size()) continue;
      if (auto it = slot.suffixes.find(f.substr(f.size() - n)); it != slot.suffixes.end()) {
        for (uint32_t id : it->second) holds_[id] = 1;
      }
    }
    for (uint32_t id : slot.contains) {
      if (f.find(plan_.conds_[id].folded) != std::string_view::npos) holds_[id] = 1;
    }
    if (!slot.matches.empty()) {
      bool done = false;
      if (slot.set != nullptr) {
        hits.clear();
        RE2::Set::ErrorInfo info{};
        if (slot.set->Match(actual, &hits, &info)) {
          for (int k : hits) holds_[slot.matches[static_cast<size_t>(k)]] = 1;
          done = true;
        } else {
          // Match returns false both for no hit and for a failure. Only kNoError means that
          // nothing matched; otherwise the patterns still have to be tried.
          done = info.kind == RE2::Set::kNoError;
        }
      }
      if (!done) {
        // A bare counter that orders no other memory, so relaxed is enough.
        if (fallbacks_ != nullptr) fallbacks_->fetch_add(1, std::memory_order_relaxed);
        for (uint32_t id : slot.matches) {
          if (RE2::PartialMatch(actual, *plan_.conds_[id].re)) holds_[id] = 1;
        }
      }
    }
    for (uint32_t id : slot.singles) {
      if (RE2::PartialMatch(actual, *plan_.conds_[id].re)) holds_[id] = 1;
    }
  }
  // Raw pointers: stores through uint8_t could alias the vectors' own
  // members, which would keep these loops from being vectorised.
  uint8_t* holds = holds_.data();
  const uint8_t* negated = plan_.negated_.data();
  const size_t conds = holds_.size();
  // Marks and flags are both 0 or 1, so this flips exactly the negated conditions.
  for (size_t i = 0; i < conds; ++i) holds[i] ^= negated[i];
  // "and" holds up to the first condition that does not; "or" from the
  // first that does.
  entry_holds_.assign(plan_.entries_.size(), 0);
  uint8_t* out = entry_holds_.data();
  const Entry* entries = plan_.entries_.data();
  const size_t count = entry_holds_.size();
  for (size_t k = 0; k < count; ++k) {
    const Entry& e = entries[k];
    // A rule without conditions or with unknown logic never holds; without this test an empty
    // "and" would come out true.
    if (e.never || e.count == 0) continue;
    // One comparison serves both kinds. For marks 1, 0, 1, "and" starts true and stops at the
    // second with false, while "or" starts false and stops at the first with true.
    bool result = !e.is_or;
    for (uint32_t i = e.first; i < e.first + e.count; ++i) {
      if ((holds[i] != 0) == e.is_or) {
        result = e.is_or;
        break;
      }
    }
    out[k] = result ? 1 : 0;
    // Indexes are added in ascending order and the list is not cleared here, so a second Run on
    // the same Evaluation would list rules twice.
    if (result) holding_.push_back(static_cast<uint32_t>(k));
  }
}

}  // namespace velnor::waf
