// The rule engine: decides for one request whether a WAF rule matches and
// which one. It holds the active rule list of the process (the built-in
// signature rules, then the stored rules) compiled into a plan: one RE2::Set
// of every pattern, so each pattern is compiled once and each candidate is
// decoded once and searched once; a match counts only for rules that look
// at that kind of candidate. The condition rules are compiled beside it
// (condition_plan.h), and the walk visits only rules that can match. The
// winner is the first
// rule in list order whose action is not "log"; else the first "log" rule;
// else the cross-tenant check's finding.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "core/http.h"
#include "waf/request_context.h"
#include "waf/rule.h"
#include "waf/seams.h"

namespace velnor::waf {

struct Plan;

// What one inspection leaves out.
struct InspectOptions {
  // False: the body is neither read nor seen by any rule.
  bool inspect_body = true;
  // Asked at most once, when a rule of category "bot" matches: true lets
  // every such rule by for this request, and the walk goes on to the rules
  // after it (a bot's exemption is no exemption from the others).
  std::function<bool()> bot_exempt;
};

class Engine {
 public:
  // An engine with an empty list.
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Replaces the list with a copy of rules sorted stably by effective
  // priority (Priority when above 0, else 1000). The caller's list is not
  // reordered; no rule is checked or dropped. Inspections already running
  // finish on the list they started with. Safe from any thread.
  void UpdateRules(const std::vector<Rule>& rules);
  // Appends one rule, unchecked.
  void AddRule(Rule rule);
  size_t GetRuleCount() const;
  // A copy of the installed list, in evaluation order.
  std::vector<Rule> Rules() const;

  // Inspects r and returns the winning match (or none). May replace r's
  // body with one that yields the same bytes. Never fails and takes no
  // lock while matching. client_ip is the request's client address
  // (GetClientIP).
  MatchResult Inspect(core::http::Request& r, std::string_view client_ip, const InspectOptions& opts) const;
  MatchResult Inspect(core::http::Request& r, std::string_view client_ip) const { return Inspect(r, client_ip, {}); }
  MatchResult Inspect(core::http::Request& r) const;

  // The cross-tenant check (null: none). Install before requests are
  // served.
  void SetCrossTenantCheck(std::shared_ptr<const CrossTenantCheck> check);

  // How often a candidate fell back to rule-by-rule matching because the
  // RE2::Set could not be built or ran out of memory.
  uint64_t SetFallbacks() const { return set_fallbacks_->load(std::memory_order_relaxed); }

 private:
  void Install(std::vector<Rule> rules);

  mutable SharedMutex mu_;
  std::shared_ptr<const Plan> plan_ GUARDED_BY(mu_);
  std::shared_ptr<const CrossTenantCheck> cross_tenant_ GUARDED_BY(mu_);
  std::shared_ptr<std::atomic<uint64_t>> set_fallbacks_;
};

// The process-wide engine, created on first use over BaselineRules in
// registration order, with the cross-tenant check the environment
// configures (BOLACheckFromEnv).
Engine& GetEngine();

// The baseline followed by copies of overlay in its order; nothing merged
// or de-duplicated.
std::vector<Rule> BuildManagedRuleSet(const std::vector<Rule>& overlay);

// The header names a rule's category inspects, in order.
const std::vector<std::string_view>& SuspiciousHeadersForRule(const Rule& rule);

// Effective priority: priority when above 0, else 1000.
int64_t EffectivePriority(const Rule& rule);

}  // namespace velnor::waf
