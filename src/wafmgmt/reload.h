// The engine's rule list rebuilt from the stored rules: loading, the
// composition with the built-in rules, and the reloader that applies it
// after every change.
//
// A stored row whose signature id names a built-in rule is not a second
// copy of it: it decides whether that built-in rule runs and with which
// action and priority, so switching a managed row off takes its signature
// out of the engine and each signature runs once. Other stored rules are
// appended after the built-in ones.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "core/log.h"
#include "waf/engine.h"

namespace velnor::store {
class HybridStore;
}

namespace velnor::wafmgmt {

// What a stored row says about the built-in rule with its signature id.
struct BuiltinOverride {
  bool active = false;
  std::string action;
  int64_t priority = 0;
};

struct LoadedRules {
  std::vector<waf::Rule> custom;                       // in the store's order
  std::map<std::string, BuiltinOverride> overrides;  // by signature id
  int64_t managed_rule_count = 0;                     // stored rules that took effect
};

// Compiled stored patterns by text, kept from one load to the next, so a
// reload compiles only the patterns that changed. Not thread-safe.
class PatternCache {
 public:
  // Starts a load.
  void Begin();
  // The compiled pattern, shared when the last committed load had the same
  // text; null with *error set when it does not compile.
  std::shared_ptr<const RE2> Get(const std::string& pattern, std::string* error);
  // Ends a load that succeeded: only the patterns it asked for are kept.
  void Commit();

 private:
  std::unordered_map<std::string, std::shared_ptr<const RE2>> kept_, next_;
};

// Reads every stored rule (ListWAFRules) and keeps the enabled ones whose
// mode is neither "draft" nor "disabled" (trimmed, any case): a definition
// that does not parse ("waf_rule_definition_invalid"), a pattern that does
// not compile ("waf_rule_compilation_failed") or a rule with neither
// ("waf_rule_runtime_empty") is logged as a warning and skipped. Errors:
// "failed to query WAF rules: ...", and "no active WAF rules compiled
// successfully" when there were active rules and none was kept. Without a
// store: nothing, no error. logger and cache may be null.
Result<LoadedRules> LoadWAFRulesFromStore(store::HybridStore* store, core::StructuredLogger* logger,
                                          PatternCache* cache = nullptr);

// baseline with the overrides applied (a switched-off signature left out),
// then the custom rules.
std::vector<waf::Rule> ComposeEngineRules(std::vector<waf::Rule> baseline, const LoadedRules& loaded);

struct ReloadCounts {
  int64_t managed_rule_count = 0;
  int64_t active_rule_count = 0;
};

// How the reloader coalesces: after a request it waits settle for more,
// and starts reloads at least min_gap apart. Zero for both reloads at once.
struct ReloadPacing {
  Duration settle = Duration::Milliseconds(100);
  Duration min_gap = Duration::Milliseconds(500);
};

// One worker thread with a generation counter: every Request raises the
// wanted generation; the worker reloads once for whatever generations have
// gathered, so a burst of changes costs few reloads and the last change
// always reaches the engine. ReloadNow reloads on the caller's thread.
// Reloads are serialised, so the list installed last is read last. A
// failed reload leaves the engine as it was. Thread-safe.
class EngineReloader {
 public:
  EngineReloader(std::shared_ptr<store::HybridStore> store, waf::Engine* engine, core::StructuredLogger* logger,
                 ReloadPacing pacing = {});
  // Stops the worker (a reload under way finishes).
  ~EngineReloader();
  EngineReloader(const EngineReloader&) = delete;
  EngineReloader& operator=(const EngineReloader&) = delete;

  // Asks for a reload in the background; returns at once. Logs
  // "waf_auto_reload_success" or "waf_auto_reload_failed".
  void Request() EXCLUDES(mu_);
  // Reloads now; the counts, or the loading error.
  Result<ReloadCounts> ReloadNow() EXCLUDES(reload_mu_);
  // Blocks until every request made so far has been served (tests,
  // benchmarks).
  void WaitIdle() EXCLUDES(mu_);
  // Reloads run so far, by either road.
  int64_t reloads() const EXCLUDES(mu_);
  void Stop() EXCLUDES(mu_);

 private:
  void Loop() EXCLUDES(mu_);

  std::shared_ptr<store::HybridStore> store_;
  waf::Engine* engine_;
  core::StructuredLogger* logger_;
  const ReloadPacing pacing_;
  Mutex reload_mu_;
  mutable Mutex mu_ ACQUIRED_AFTER(reload_mu_);
  CondVar cv_;
  uint64_t wanted_ GUARDED_BY(mu_) = 0;
  uint64_t served_ GUARDED_BY(mu_) = 0;
  int64_t reloads_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  PatternCache patterns_ GUARDED_BY(reload_mu_);
  std::thread worker_;
};

}  // namespace velnor::wafmgmt
