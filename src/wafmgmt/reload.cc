/*
 * Turns stored rows into the engine's rule list and installs it, from a worker thread or on the
 * caller's. A load sorts the rows into overrides and custom rules, the composition merges them
 * with the baseline, and ReloadNow hands the result to the engine under reload_mu_. Request only
 * raises wanted_ under mu_; Loop compares it with served_ and reloads when they differ. ReloadNow
 * takes mu_ while it holds reload_mu_, so the worker lets go of mu_ before calling it.
 */
#include "wafmgmt/reload.h"

#include <set>

#include <re2/re2.h>

#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/parts/waf_rules_ops.h"
#include "waf/condition_rules.h"
#include "waf/rule.h"

namespace velnor::wafmgmt {

namespace {

// An enabled row with an empty or unknown mode counts as active; " Draft " is trimmed and lowered
// to "draft" and does not.
bool IsActive(const store::WAFRule& r) {
  if (!r.enabled) return false;
  std::string mode = AsciiLower(TrimSpace(r.mode));
  return mode != "draft" && mode != "disabled";
}

// Built on the first call and never freed, so no destructor runs at exit while another thread may
// still look up an id.
const std::set<std::string>& BuiltinIDs() {
  static const auto* ids = [] {
    auto* s = new std::set<std::string>;
    for (const waf::Rule& r : waf::BaselineRules()) s->insert(r.id);
    return s;
  }();
  return *ids;
}

void Warn(core::StructuredLogger* logger, std::string_view event, const store::WAFRule& r, const std::string* err) {
  if (logger == nullptr) return;
  if (err != nullptr) {
    logger->Warn(event, {{"rule_id", r.id}, {"rule_name", r.name}, {"error", *err}});
  } else {
    logger->Warn(event, {{"rule_id", r.id}, {"rule_name", r.name}});
  }
}

// RE2's own logging is off because the caller reports *error together with the rule. error is
// written only on failure and must not be null.
std::shared_ptr<const RE2> Compile(const std::string& pattern, std::string* error) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, opts);
  if (re->ok()) return re;
  *error = re->error();
  return nullptr;
}

}  // namespace

// Drops what a failed load left behind; kept_ still holds the patterns of the last good one.
void PatternCache::Begin() { next_.clear(); }

// Looks in this load first, then in the last committed one, and compiles only after both miss. A
// text that fails is not remembered, so each row that uses it gets its own error.
std::shared_ptr<const RE2> PatternCache::Get(const std::string& pattern, std::string* error) {
  if (auto it = next_.find(pattern); it != next_.end()) return it->second;
  std::shared_ptr<const RE2> re;
  if (auto it = kept_.find(pattern); it != kept_.end()) {
    re = it->second;
  } else {
    re = Compile(pattern, error);
    if (re == nullptr) return nullptr;
  }
  next_.emplace(pattern, re);
  return re;
}

// If kept_ had A and B and the load asked for A and C, kept_ now has A and C. B lives on only
// while someone else, such as a rule, shares it.
void PatternCache::Commit() {
  kept_.swap(next_);
  next_.clear();
}

Result<LoadedRules> LoadWAFRulesFromStore(store::HybridStore* s, core::StructuredLogger* logger,
                                          PatternCache* cache) {
  LoadedRules out;
  if (s == nullptr) return out;
  auto rules = store::ListWAFRules(*s);
  if (!rules) return Fail(Wrap(rules.error(), "failed to query WAF rules"));
  int64_t candidates = 0;
  for (const store::WAFRule& r : *rules) {
    bool builtin = !r.signature_id.empty() && BuiltinIDs().contains(r.signature_id);
    // The first row for a signature wins, active or not, and later ones are not counted as
    // candidates.
    if (builtin && out.overrides.contains(r.signature_id)) continue;  // each signature once
    if (!IsActive(r)) {
      if (builtin) out.overrides[r.signature_id] = {.active = false, .action = r.action, .priority = r.priority};
      continue;
    }
    // Counted before parsing and compiling, so that the check at the end can tell broken rules
    // from none.
    candidates++;
    if (builtin) {
      // The built-in rule keeps its compiled pattern; the row decides the rest.
      out.overrides[r.signature_id] = {.active = true, .action = r.action, .priority = r.priority};
      out.managed_rule_count++;
      continue;
    }
    waf::Rule e;
    if (!r.definition_json.text.empty()) {
      auto def = waf::ParseRuleDefinitionJSON(r.definition_json.text);
      if (!def) {
        std::string msg = def.error().message();
        Warn(logger, "waf_rule_definition_invalid", r, &msg);
        continue;
      }
      e.definition = *def;
    }
    // A rule may have both a definition and a pattern; if the pattern is broken the whole rule is
    // skipped, even with a good definition.
    if (!TrimSpace(r.pattern).empty()) {
      std::string msg;
      auto re = cache != nullptr ? cache->Get(r.pattern, &msg) : Compile(r.pattern, &msg);
      if (re == nullptr) {
        Warn(logger, "waf_rule_compilation_failed", r, &msg);
        continue;
      }
      e.pattern = std::move(re);
    }
    if (!e.pattern && !e.definition) {
      Warn(logger, "waf_rule_runtime_empty", r, nullptr);
      continue;
    }
    e.id = r.id;
    e.name = r.name;
    e.category = r.category;
    e.description = r.description;
    e.severity = r.severity;
    e.action = r.action;
    e.priority = r.priority;
    e.fields = r.fields;
    out.custom.push_back(std::move(e));
    out.managed_rule_count++;
  }
  // Two active rows that both fail give 2 candidates and 0 kept, an error. With every row switched
  // off there are 0 candidates, and the load succeeds.
  if (candidates > 0 && out.managed_rule_count == 0) return Fail("no active WAF rules compiled successfully");
  return out;
}

// Takes the baseline by value, so its rules can be altered and moved out; the custom ones are
// copied because loaded is const.
std::vector<waf::Rule> ComposeEngineRules(std::vector<waf::Rule> baseline, const LoadedRules& loaded) {
  std::vector<waf::Rule> out;
  out.reserve(baseline.size() + loaded.custom.size());
  for (waf::Rule& r : baseline) {
    auto it = loaded.overrides.find(r.id);
    if (it != loaded.overrides.end()) {
      if (!it->second.active) continue;
      r.action = it->second.action;
      r.priority = it->second.priority;
    }
    out.push_back(std::move(r));
  }
  for (const waf::Rule& r : loaded.custom) out.push_back(r);
  return out;
}

EngineReloader::EngineReloader(std::shared_ptr<store::HybridStore> store, waf::Engine* engine,
                               core::StructuredLogger* logger, ReloadPacing pacing)
    : store_(std::move(store)), engine_(engine), logger_(logger), pacing_(pacing) {
  worker_ = std::thread([this] { Loop(); });
}

EngineReloader::~EngineReloader() { Stop(); }

void EngineReloader::Stop() {
  {
    MutexLock l(mu_);
    stopping_ = true;
  }
  cv_.SignalAll();
  // Joins without mu_, which Loop needs in order to finish. After an explicit Stop, the
  // destructor's call finds nothing left to join.
  if (worker_.joinable()) worker_.join();
}

void EngineReloader::Request() {
  {
    MutexLock l(mu_);
    wanted_++;
  }
  // Wakes all, since WaitIdle callers wait on the same variable and a single signal could go to
  // one of them instead of the worker.
  cv_.SignalAll();
}

Result<ReloadCounts> EngineReloader::ReloadNow() {
  // Held from the read to the install, so a slower reload cannot put an older list over a newer
  // one.
  MutexLock serial(reload_mu_);
  {
    MutexLock l(mu_);
    // Counts attempts, so a load that fails is included.
    reloads_++;
  }
  patterns_.Begin();
  // An error returns here, before Commit and UpdateRules, so both the kept patterns and the engine
  // stay as they were.
  VELNOR_ASSIGN_OR_RETURN(LoadedRules loaded, LoadWAFRulesFromStore(store_.get(), logger_, &patterns_));
  patterns_.Commit();
  std::vector<waf::Rule> rules = ComposeEngineRules(waf::BaselineRules(), loaded);
  engine_->UpdateRules(rules);
  return ReloadCounts{loaded.managed_rule_count, static_cast<int64_t>(engine_->GetRuleCount())};
}

// Also returns when the reloader stops, even if requests were left without a reload.
void EngineReloader::WaitIdle() {
  MutexLock l(mu_);
  while (served_ < wanted_ && !stopping_) cv_.Wait(mu_);
}

int64_t EngineReloader::reloads() const {
  MutexLock l(mu_);
  return reloads_;
}

void EngineReloader::Loop() {
  // Zero means no reload yet, so the first one waits only for settle.
  int64_t last_start = 0;
  MutexLock l(mu_);
  while (true) {
    while (served_ == wanted_ && !stopping_) cv_.Wait(mu_);
    if (stopping_) break;
    // Let a burst gather, and keep reloads apart.
    int64_t at = MonotonicNanos() + pacing_.settle.count();
    // With settle 100 ms and min_gap 500 ms, a request seen 200 ms after the last start runs at
    // 500, the later of 300 and 500; one seen at 700 runs at 800.
    if (last_start != 0) at = std::max(at, last_start + pacing_.min_gap.count());
    while (!stopping_ && MonotonicNanos() < at) cv_.WaitUntil(mu_, at);
    if (stopping_) break;
    // Taken before the store is read: a request that arrives during the reload leaves wanted_
    // above gen and brings another round.
    uint64_t gen = wanted_;
    last_start = MonotonicNanos();
    l.Unlock();
    // An exception that left the thread function would end the process.
    try {
      auto counts = ReloadNow();
      if (logger_ != nullptr) {
        if (counts) {
          logger_->Info("waf_auto_reload_success", {{"managed_rule_count", counts->managed_rule_count},
                                                    {"active_rule_count", counts->active_rule_count}});
        } else {
          logger_->Error("waf_auto_reload_failed", {{"error", counts.error()}});
        }
      }
    } catch (const std::exception& e) {
      if (logger_ != nullptr) logger_->Error("waf_auto_reload_failed", {{"error", std::string(e.what())}});
    }
    l.Lock();
    // Set after a failure too, so a failed reload is not repeated until the next Request.
    served_ = gen;
    cv_.SignalAll();
  }
  // Requests still pending at the stop are marked as served and the waiters woken, though no
  // reload ran for them.
  served_ = wanted_;
  cv_.SignalAll();
}

}  // namespace velnor::wafmgmt
