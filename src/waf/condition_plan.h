// The condition rules of an installed list, compiled for the engine: each
// condition's field and operator resolved once and its expected text
// folded once; per field, "eq" and "in" values, prefixes and suffixes in
// hash maps and the "matches" patterns in one RE2::Set, so that a request
// reads and folds each field once and meets only the conditions its values
// can satisfy. Holds exactly when RuleDefinition::Matches does.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <re2/set.h>

#include "waf/condition_rules.h"
#include "waf/request_context.h"

namespace velnor::waf {

class ConditionPlan {
 public:
  // One entry per definition, in the order they were added.
  size_t Add(const RuleDefinition& def);
  // Call once, after the last Add.
  void Compile();

  // Which conditions hold for one request (negation applied), worked out
  // on the first question.
  class Evaluation {
   public:
    // fallbacks (may be null) counts the fields whose "matches" patterns
    // fell back to one search each because their set failed.
    Evaluation(const ConditionPlan& plan, const RequestContext& ctx, std::atomic<uint64_t>* fallbacks = nullptr)
        : plan_(plan), ctx_(ctx), fallbacks_(fallbacks) {}
    bool Matches(size_t entry) {
      if (!ran_) Run();
      return entry_holds_[entry] != 0;
    }
    // The entries that hold, ascending.
    const std::vector<uint32_t>& Holding() {
      if (!ran_) Run();
      return holding_;
    }

   private:
    void Run();
    const ConditionPlan& plan_;
    const RequestContext& ctx_;
    std::vector<uint8_t> holds_;        // per condition
    std::vector<uint8_t> entry_holds_;  // per definition
    std::vector<uint32_t> holding_;
    bool ran_ = false;
    std::atomic<uint64_t>* fallbacks_;
  };

 private:
  enum class Op : uint8_t { kEq, kIn, kContains, kStartsWith, kEndsWith, kMatches, kNever };
  struct Cond {
    uint32_t slot;
    Op op;
    bool negated;
    std::string value;   // as written
    std::string folded;  // contains, starts_with, ends_with: the trimmed value, folded
    std::shared_ptr<const RE2> re;  // matches: null when it does not compile
  };
  struct Entry {
    uint32_t first;
    uint32_t count;
    bool is_or;
    bool never;  // unknown logic
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Index = std::unordered_map<std::string, std::vector<uint32_t>, TextHash, std::equal_to<>>;
  // The conditions on one value of the request.
  struct Slot {
    Index equal;  // eq: folded value, in: each folded item -> conditions
    Index prefixes, suffixes;
    std::vector<size_t> prefix_lengths, suffix_lengths;
    std::vector<uint32_t> contains;
    std::vector<uint32_t> matches;    // with the default options: in the set
    std::vector<uint32_t> singles;    // other options: searched one by one
    std::unique_ptr<RE2::Set> set;    // of matches (null: none, or it failed)
    bool fold = false;
  };
  // Slots 0..kFixedSlots-1 are the fields (kNoField reads ""); then one
  // per header name.
  enum FixedSlot : uint32_t {
    kPath, kURI, kQuery, kMethod, kUserAgent, kSourceIP, kCountry, kASN, kBody, kNoField, kFixedSlots
  };
  uint32_t SlotFor(const RuleCondition& c);
  std::string_view SlotValue(uint32_t slot, const RequestContext& ctx) const;

  std::vector<Cond> conds_;
  std::vector<uint8_t> negated_;  // per condition, 1 when negated
  std::vector<Entry> entries_;
  std::vector<Slot> slots_ = std::vector<Slot>(kFixedSlots);
  std::vector<std::string> header_names_;  // canonical; slot kFixedSlots + i
};

}  // namespace velnor::waf
