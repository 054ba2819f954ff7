/*
 * Compiles a rule list into an immutable Plan and walks one request through it. Install builds the
 * plan outside the lock and swaps it in; an inspection copies the shared pointer and keeps that
 * plan to its end, so a reload never changes a walk halfway. Inspect first runs the candidate
 * texts and marks the pattern rules they match, then merges three ascending streams of rule
 * indexes (marked pattern rules, SSRF rules, condition rules that hold) so that list order decides
 * the winner. Rule indexes into Plan::rules tie its tables together.
 */
#include "waf/engine.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include <re2/set.h>

#include "base/strings.h"
#include "waf/bola.h"
#include "waf/condition_plan.h"
#include "waf/condition_rules.h"
#include "waf/decode.h"
#include "waf/metrics.h"
#include "waf/request_classes.h"
#include "waf/ssrf.h"

namespace velnor::waf {

namespace {

// The kinds of candidate text. A pattern rule belongs to every class its
// targets name.
enum CandidateClass : size_t {
  kPathClass,
  kQueryClass,
  kParamsClass,
  kBodyClass,
  kMethodClass,
  kHeadersDefaultClass,
  kHeadersSmugglingClass,
  kHeadersAuthClass,
  kClassCount,
};

// kNever marks a rule with neither conditions nor a usable pattern. It keeps its place in the
// list, so indexes and counts still hold, but no stream of the walk yields it.
enum class RuleKind : uint8_t { kNever, kCondition, kSSRF, kPattern };

// Large enough for the baseline and a few thousand stored rules in one set.
constexpr int64_t kSetMaxMem = 64 << 20;

const std::vector<std::string_view> kDefaultHeaders = {"User-Agent",   "Referer",         "X-Original-URL",
                                                       "Origin",       "X-Forwarded-Host", "Content-Type",
                                                       "Accept",       "X-Forwarded-For", "X-Real-IP",
                                                       "Spring-Cloud-Function-Routing-Expression"};
const std::vector<std::string_view> kSmugglingHeaders = {"TE",         "Content-Length",    "Content-Type",
                                                         "Connection", "Upgrade",           "Sec-WebSocket-Key",
                                                         "Sec-WebSocket-Version", "HTTP2-Settings"};
const std::vector<std::string_view> kAuthHeaders = {"Authorization",  "Cookie",        "X-Api-Key",
                                                    "X-Auth-Token",   "Proxy-Authorization", "X-Forwarded-Host"};

CandidateClass HeaderClass(const Rule& rule) {
  if (IsSmugglingCategory(rule)) return kHeadersSmugglingClass;
  if (IsAuthCategory(rule)) return kHeadersAuthClass;
  return kHeadersDefaultClass;
}

const std::vector<std::string_view>& HeaderNames(CandidateClass c) {
  if (c == kHeadersSmugglingClass) return kSmugglingHeaders;
  if (c == kHeadersAuthClass) return kAuthHeaders;
  return kDefaultHeaders;
}

// A header name of a set as the header map keys it, and as candidates
// spell it.
struct CanonicalHeader {
  // Compared byte for byte with the keys of the request's header map, while name starts the
  // candidate text. A pattern such as "^TE: " thus meets the spelling of the set, however the map
  // keys the field.
  std::string canonical;
  std::string_view name;
};

const std::vector<CanonicalHeader>& CanonicalHeaders(CandidateClass c) {
  static const auto* sets = [] {
    auto* s = new std::array<std::vector<CanonicalHeader>, kClassCount>();
    for (CandidateClass k : {kHeadersDefaultClass, kHeadersSmugglingClass, kHeadersAuthClass}) {
      for (std::string_view name : HeaderNames(k)) (*s)[k].push_back({core::http::Header::Canonical(name), name});
    }
    return s;
  }();
  return (*sets)[c];
}

}  // namespace

struct Plan {
  struct ClassSet {
    std::vector<size_t> members;  // every rule of the class
  };
  std::vector<Rule> rules;
  std::vector<RuleKind> kinds;
  // Bit c set: the pattern rule belongs to class c.
  std::vector<uint8_t> class_mask;
  std::array<ClassSet, kClassCount> classes;
  // Every pattern rule once, for every class: a pattern compiled into one
  // set per class cost a reload as many compilations as it has classes.
  // Matches of rules outside the candidate's class are dropped.
  std::unique_ptr<RE2::Set> set;  // null when it could not be built
  // Needed because only pattern rules enter the set, which numbers them in the order of Add. With
  // pattern rules at 1 and 3 and other kinds at 0 and 2, set_rules is {1, 3} and set index 1 means
  // rule 3.
  std::vector<size_t> set_rules;  // set index -> rule index
  bool any_ssrf = false;
  // The condition rules: entry k is rule condition_rules[k].
  ConditionPlan conditions;
  std::vector<size_t> condition_rules;
  std::vector<size_t> ssrf_rules;  // ascending
};

static_assert(kClassCount <= 8, "class_mask holds one bit per class");

namespace {

// A set that cannot be built does not fail the plan: set stays null and MatchCandidate tries the
// patterns one by one.
std::shared_ptr<const Plan> BuildPlan(std::vector<Rule> rules, std::atomic<uint64_t>& fallbacks) {
  auto plan = std::make_shared<Plan>();
  plan->rules = std::move(rules);
  plan->class_mask.assign(plan->rules.size(), 0);
  for (size_t i = 0; i < plan->rules.size(); ++i) {
    const Rule& r = plan->rules[i];
    RuleKind kind = RuleKind::kNever;
    // Conditions take precedence: a rule that has them is not searched by its pattern, even when
    // it carries one.
    if (r.definition != nullptr && r.definition->HasConditions()) {
      kind = RuleKind::kCondition;
      plan->conditions.Add(*r.definition);
      plan->condition_rules.push_back(i);
    } else if (r.pattern != nullptr && r.pattern->ok()) {
      // An SSRF rule keeps mask 0, which leaves its pattern out of the set and out of the class
      // lists.
      kind = IsSSRFCategory(r) ? RuleKind::kSSRF : RuleKind::kPattern;
    }
    plan->kinds.push_back(kind);
    if (kind == RuleKind::kSSRF) {
      plan->any_ssrf = true;
      plan->ssrf_rules.push_back(i);
    }
    if (kind != RuleKind::kPattern) continue;
    uint8_t& mask = plan->class_mask[i];
    // Setting a bit twice changes nothing, so repeated fields do no harm. Fields {"url", "query"}
    // set bits 0, 1 and 2, a mask of 7.
    auto add = [&](CandidateClass c) { mask |= static_cast<uint8_t>(1u << c); };
    if (r.fields.empty()) {
      for (CandidateClass c : {kPathClass, kQueryClass, kParamsClass, kBodyClass}) add(c);
      add(HeaderClass(r));
    }
    // A name that is none of these five adds no bit; a rule with only such names, for example
    // {"path"}, keeps mask 0 and cannot match.
    for (const std::string& f : r.fields) {
      if (f == "url") {
        add(kPathClass);
      } else if (f == "query") {
        add(kQueryClass);
        add(kParamsClass);
      } else if (f == "body") {
        add(kBodyClass);
      } else if (f == "headers") {
        add(HeaderClass(r));
      } else if (f == "method") {
        add(kMethodClass);
      }
    }
  }
  plan->conditions.Compile();
  std::vector<size_t> in_set;
  for (size_t i = 0; i < plan->rules.size(); ++i) {
    uint8_t mask = plan->class_mask[i];
    if (mask == 0) continue;
    in_set.push_back(i);
    for (size_t c = 0; c < kClassCount; ++c) {
      if ((mask >> c) & 1u) plan->classes[c].members.push_back(i);
    }
  }
  // With no pattern rule the set stays null without counting as a fallback; Inspect then calls
  // MatchCandidate for no class, as all are empty.
  if (in_set.empty()) return plan;
  RE2::Options opts;
  opts.set_max_mem(kSetMaxMem);
  auto set = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
  bool ok = true;
  for (size_t i : in_set) {
    // Add returns a negative number when it cannot parse the pattern. One refusal gives up the
    // whole set, because a set lacking a rule would miss that rule's matches without notice.
    if (set->Add(plan->rules[i].pattern->pattern(), nullptr) < 0) {
      ok = false;
      break;
    }
  }
  if (ok && set->Compile()) {
    plan->set = std::move(set);
    plan->set_rules = std::move(in_set);
  } else {
    // A failed build counts once for the plan here; the candidates that later go rule by rule
    // because of it add nothing.
    fallbacks.fetch_add(1, std::memory_order_relaxed);
  }
  return plan;
}

// Runs every rule of class c over one candidate, marking matches.
void MatchCandidate(const Plan& plan, CandidateClass c, std::string_view candidate, std::vector<char>& matched,
                    std::vector<int>& scratch, std::atomic<uint64_t>& fallbacks) {
  const uint8_t bit = static_cast<uint8_t>(1u << c);
  if (plan.set != nullptr) {
    scratch.clear();
    RE2::Set::ErrorInfo info{};
    // Match returns false both when nothing matched and when the search itself failed, for example
    // out of memory. info.kind tells the two apart, and only a failure goes on to the loop below.
    if (plan.set->Match(candidate, &scratch, &info)) {
      for (int k : scratch) {
        size_t i = plan.set_rules[static_cast<size_t>(k)];
        // The set knows nothing of classes. A body-only rule has mask 8; if its pattern is found
        // in the path, whose bit is 1, the AND gives 0 and the match is dropped.
        if (plan.class_mask[i] & bit) matched[i] = 1;
      }
      return;
    }
    if (info.kind == RE2::Set::kNoError) return;  // no rule matched
    fallbacks.fetch_add(1, std::memory_order_relaxed);
  }
  for (size_t i : plan.classes[c].members) {
    if (!matched[i] && RE2::PartialMatch(candidate, *plan.rules[i].pattern)) matched[i] = 1;
  }
}

}  // namespace

// Installs the plan of an empty list, so plan_ is never null and readers use it unchecked.
Engine::Engine() : set_fallbacks_(std::make_shared<std::atomic<uint64_t>>(0)) {
  auto plan = BuildPlan({}, *set_fallbacks_);
  WriterMutexLock lock(mu_);
  plan_ = std::move(plan);
}

Engine::~Engine() = default;

int64_t EffectivePriority(const Rule& rule) { return rule.priority > 0 ? rule.priority : 1000; }

void Engine::Install(std::vector<Rule> rules) {
  // Compiling takes a while: do it before taking the lock.
  auto plan = BuildPlan(std::move(rules), *set_fallbacks_);
  WriterMutexLock lock(mu_);
  plan_ = std::move(plan);
}

void Engine::UpdateRules(const std::vector<Rule>& rules) {
  std::vector<Rule> sorted = rules;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Rule& a, const Rule& b) { return EffectivePriority(a) < EffectivePriority(b); });
  Install(std::move(sorted));
}

void Engine::AddRule(Rule rule) {
  std::vector<Rule> rules = Rules();
  rules.push_back(std::move(rule));
  Install(std::move(rules));
}

size_t Engine::GetRuleCount() const {
  ReaderMutexLock lock(mu_);
  return plan_->rules.size();
}

std::vector<Rule> Engine::Rules() const {
  ReaderMutexLock lock(mu_);
  return plan_->rules;
}

void Engine::SetCrossTenantCheck(std::shared_ptr<const CrossTenantCheck> check) {
  WriterMutexLock lock(mu_);
  cross_tenant_ = std::move(check);
}

const std::vector<std::string_view>& SuspiciousHeadersForRule(const Rule& rule) {
  return HeaderNames(HeaderClass(rule));
}

MatchResult Engine::Inspect(core::http::Request& r) const { return Inspect(r, GetClientIP(r)); }

MatchResult Engine::Inspect(core::http::Request& r, std::string_view client_ip, const InspectOptions& opts) const {
  std::shared_ptr<const Plan> plan;
  std::shared_ptr<const CrossTenantCheck> cross_tenant;
  {
    ReaderMutexLock lock(mu_);
    plan = plan_;
    cross_tenant = cross_tenant_;
  }
  Metrics& m = WAFMetrics();
  m.RulesEvaluatedTotal.Add(plan->rules.size());

  bool truncated = false;
  std::shared_ptr<const std::string> captured =
      opts.inspect_body ? CaptureBody(r, BodyInspectionLimit(), &truncated) : nullptr;
  if (truncated) m.BodyTruncatedTotal.Inc();
  // hints describe the captured bytes, and so ctx.body while the sanitiser
  // leaves it as it is.
  std::optional<BodyKeyHints> hints;
  std::string body;
  if (captured != nullptr) {
    hints.emplace(*captured);
    // True means body received a changed text, which the hints no longer describe; false means the
    // captured bytes stand, and they are copied in here.
    if (SanitizeRequestBodyInto(r, *captured, &*hints, &body)) {
      hints.reset();
    } else {
      body = *captured;
    }
  }
  RequestContext ctx = BuildRequestContext(r, std::string(client_ip), std::move(body));

  const size_t n = plan->rules.size();
  // Bytes of 0 or 1 rather than vector<bool>, because next_pattern scans them with memchr.
  std::vector<char> matched(n, 0);
  std::vector<int> scratch;
  std::string storage;
  std::atomic<uint64_t>& fallbacks = *set_fallbacks_;
  auto run = [&](CandidateClass c, std::string_view text) {
    if (plan->classes[c].members.empty()) return;
    MatchCandidate(*plan, c, InspectionCandidateView(text, storage), matched, scratch, fallbacks);
  };

  run(kPathClass, ctx.path);
  if (!ctx.query.empty()) run(kQueryClass, ctx.query);
  QueryParams params;
  bool params_parsed = false;
  // Shared by the parameter class and the SSRF vectors. The flag, not an empty params, records the
  // work, so a query without pairs is not parsed twice.
  auto parse_params = [&] {
    if (!params_parsed) {
      params = std::move(ParseFormPairs(r.raw_query).pairs);
      params_parsed = true;
    }
  };
  if (!plan->classes[kParamsClass].members.empty()) {
    parse_params();
    for (const auto& [name, value] : params) {
      // Name and value are separate candidates, so an anchored pattern can fit either: k=a+b
      // yields "k" and "a b".
      run(kParamsClass, name);
      run(kParamsClass, value);
    }
  }
  // An absent body is not run as an empty text, which a pattern such as ^$ would match.
  if (!ctx.body.empty()) run(kBodyClass, ctx.body);
  run(kMethodClass, ctx.method);
  // The header candidates, from the fields the request has: every field
  // once against the (canonical) names of each set. Matches are a union,
  // so the order of the candidates does not matter.
  std::string candidate;
  for (const auto& [field, values] : ctx.headers.fields()) {
    for (CandidateClass c : {kHeadersDefaultClass, kHeadersSmugglingClass, kHeadersAuthClass}) {
      if (plan->classes[c].members.empty()) continue;
      for (const CanonicalHeader& h : CanonicalHeaders(c)) {
        if (h.canonical != field) continue;
        for (const std::string& v : values) {
          if (v.empty()) continue;
          candidate.assign(h.name);
          candidate += ": ";
          candidate += v;
          run(c, candidate);
        }
        if (values.size() >= 2) {
          // A pattern may span values, so repeats are also tried joined: a and b give
          // "X-Forwarded-For: a", "X-Forwarded-For: b" and "X-Forwarded-For: a, b".
          std::string joined = Join(values, ", ");
          if (!joined.empty()) {
            candidate.assign(h.name);
            candidate += ": ";
            candidate += joined;
            run(c, candidate);
          }
        }
      }
    }
  }

  // The walk: the first non-"log" match wins; else the first "log" match.
  // The SSRF vectors are gathered and decoded once, for the first SSRF
  // rule the walk reaches.
  std::optional<std::vector<std::string>> ssrf_candidates;
  auto ssrf_match = [&](const RE2& pattern) {
    if (!ssrf_candidates) {
      parse_params();
      ssrf_candidates.emplace();
      for (const std::string& text : SSRFVectorTexts(params, ctx, hints ? &*hints : nullptr)) {
        ssrf_candidates->push_back(InspectionCandidate(text));
      }
    }
    for (const std::string& c : *ssrf_candidates) {
      if (RE2::PartialMatch(c, pattern)) return true;
    }
    return false;
  };
  ConditionPlan::Evaluation conditions(plan->conditions, ctx, &fallbacks);
  // Only rules that can match are visited, in list order: pattern rules
  // that matched a candidate, every SSRF rule, and the condition rules that
  // hold, worked out when the walk first gets past a condition rule.
  const char* marks = matched.data();
  // Gives the next marked rule at or after from, or n when there is none; n serves all three
  // streams as the end mark.
  auto next_pattern = [&](size_t from) {
    const void* p = from < n ? std::memchr(marks + from, 1, n - from) : nullptr;
    return p == nullptr ? n : static_cast<size_t>(static_cast<const char*>(p) - marks);
  };
  size_t pattern_at = next_pattern(0);
  size_t ssrf_next = 0;
  const std::vector<uint32_t>* holding = nullptr;
  size_t holding_next = 0;
  std::optional<size_t> first_log;
  std::optional<bool> bot_exempt;
  for (;;) {
    size_t ssrf_at = ssrf_next < plan->ssrf_rules.size() ? plan->ssrf_rules[ssrf_next] : n;
    // Compares with the lowest condition rule, so none can be passed before Holding runs. With
    // condition rule 5 and a blocking pattern match at 2, the walk returns without that work; if
    // rule 2 only logs and nothing else comes before 5, the next round does it.
    if (holding == nullptr && !plan->condition_rules.empty() &&
        plan->condition_rules.front() < std::min(pattern_at, ssrf_at)) {
      holding = &conditions.Holding();
    }
    size_t condition_at = n;
    if (holding != nullptr && holding_next < holding->size()) {
      // holding lists entries of conditions, so condition_rules turns one into a rule index. The
      // merge relies on holding being ascending.
      condition_at = plan->condition_rules[(*holding)[holding_next]];
    }
    // A rule is in one stream at most, so below n the three never tie, and the branches below
    // advance just the stream that gave i.
    const size_t i = std::min({pattern_at, ssrf_at, condition_at});
    if (i >= n) break;
    const Rule& rule = plan->rules[i];
    bool hit = true;
    if (i == pattern_at) {
      pattern_at = next_pattern(i + 1);
    } else if (i == ssrf_at) {
      ++ssrf_next;
      hit = ssrf_match(*rule.pattern);
    } else {
      ++holding_next;
    }
    if (!hit) continue;
    if (rule.category == "bot" && opts.bot_exempt) {
      if (!bot_exempt) bot_exempt = opts.bot_exempt();
      // Skipped before its action is read, so an exempt bot rule does not become first_log either.
      if (*bot_exempt) continue;
    }
    std::string action = NormalizeAction(rule.action);
    if (action == "log") {
      if (!first_log) first_log = i;
      continue;
    }
    MatchResult result{true, rule};
    // Changes the result's own copy, so the shared plan keeps the action as installed.
    result.rule.action = std::move(action);
    return result;
  }
  if (first_log) {
    MatchResult result{true, plan->rules[*first_log]};
    result.rule.action = "log";
    return result;
  }
  // Reached only when no rule won: a "log" match has already returned above.
  if (cross_tenant != nullptr) {
    if (std::optional<MatchResult> hit = cross_tenant->Check(r, ctx)) return *hit;
  }
  return MatchResult{};
}

Engine& GetEngine() {
  // The language makes the first initialisation thread-safe. The engine is never deleted, so
  // threads still running at process exit can use it.
  static Engine* engine = [] {
    auto* e = new Engine();
    e->UpdateRules(BaselineRules());  // every priority is 0: the order stays
    e->SetCrossTenantCheck(BOLACheckFromEnv());
    return e;
  }();
  return *engine;
}

std::vector<Rule> BuildManagedRuleSet(const std::vector<Rule>& overlay) {
  std::vector<Rule> rules = BaselineRules();
  rules.insert(rules.end(), overlay.begin(), overlay.end());
  return rules;
}

}  // namespace velnor::waf
