// Loading stored rules into an engine of the test's own, on both storage
// modes: each built-in signature once, decided by its stored row; failed
// loads keep the engine; bursts of changes coalesce and the last one wins.
#include <gtest/gtest.h>

// Records are written with the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <thread>

#include "core/http_testing.h"
#include "store/parts/store_mode_test_util.h"
#include "store/parts/waf_rules_ops.h"
#include "waf/rule.h"
#include "wafmgmt/baseline.h"
#include "wafmgmt/reload.h"

namespace velnor::wafmgmt {
namespace {

using store::testing::Mode;
using store::testing::Must;

class ReloadTest : public store::testing::StoreModeTest {
 protected:
  void Configure(store::HybridStoreConfig& c) override {
    if (with_bundle_) SetWAFStoreHooks(c.hooks);
  }
  EngineReloader& Reloader(ReloadPacing pacing = {Duration(), Duration()}) {
    if (!reloader_) reloader_ = std::make_unique<EngineReloader>(store_, &engine_, &logger_, pacing);
    return *reloader_;
  }
  void TearDown() override {
    reloader_.reset();
    StoreModeTest::TearDown();
  }
  store::WAFRule Stored(std::string_view sig) {
    for (auto& r : Must(store::ListWAFRules(store()))) {
      if (r.signature_id == sig) return r;
    }
    ADD_FAILURE() << "no row " << sig;
    return {};
  }
  std::optional<waf::Rule> InEngine(std::string_view id) {
    std::optional<waf::Rule> found;
    for (auto& r : engine_.Rules()) {
      if (r.id == id) {
        EXPECT_FALSE(found) << id << " runs twice";
        found = r;
      }
    }
    return found;
  }
  store::WAFRule Custom(std::string name, std::string pattern = "abc") {
    store::WAFRule r;
    r.name = std::move(name);
    r.pattern = std::move(pattern);
    r.category = "sqli";
    r.severity = 5;
    r.enabled = true;
    return r;
  }

  bool with_bundle_ = true;
  waf::Engine engine_;
  core::MemorySink log_sink_;
  core::Logger logger_{"coordinator", &log_sink_};
  std::unique_ptr<EngineReloader> reloader_;
};

TEST_P(ReloadTest, StoredRowsDecideTheirBuiltinRule) {
  const size_t builtins = waf::BaselineRules().size();
  auto counts = Reloader().ReloadNow();
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(engine_.GetRuleCount(), builtins);
  EXPECT_EQ(counts->active_rule_count, static_cast<int64_t>(builtins));
  // Off: the signature leaves the engine. Another action: it runs with it.
  store::WAFRule off = Stored("velnor.sqli.union_select");
  off.enabled = false;
  off.mode = "disabled";
  ASSERT_TRUE(*store::UpdateWAFRule(store(), off.id, off));
  store::WAFRule logged = Stored("velnor.xss.script_tag");
  logged.action = "log";
  logged.priority = 5;
  ASSERT_TRUE(*store::UpdateWAFRule(store(), logged.id, logged));
  ASSERT_TRUE(store::CreateWAFRule(store(), Custom("custom")));
  ASSERT_TRUE(Reloader().ReloadNow());
  EXPECT_EQ(engine_.GetRuleCount(), builtins);  // one off, one custom
  EXPECT_FALSE(InEngine("velnor.sqli.union_select"));
  auto xss = InEngine("velnor.xss.script_tag");
  ASSERT_TRUE(xss);
  EXPECT_EQ(xss->action, "log");
  EXPECT_EQ(engine_.Rules().front().id, "velnor.xss.script_tag");  // priority 5 first
  EXPECT_TRUE(xss->pattern != nullptr);
  // A draft rule and a disabled custom rule never reach it.
  store::WAFRule draft = Custom("draft");
  draft.mode = "draft";
  ASSERT_TRUE(store::CreateWAFRule(store(), draft));
  ASSERT_TRUE(Reloader().ReloadNow());
  EXPECT_EQ(engine_.GetRuleCount(), builtins);
}

TEST_P(ReloadTest, FailedLoadKeepsTheEngine) {
  with_bundle_ = false;
  Reopen();
  // (With PostgreSQL the schema's synthetic rows have no pattern.)
  for (auto& r : Must(store::ListWAFRules(store()))) ASSERT_TRUE(*store::DeleteWAFRule(store(), r.id));
  // No active stored rule: the built-in rules alone.
  ASSERT_TRUE(Reloader().ReloadNow());
  const size_t builtins = engine_.GetRuleCount();
  EXPECT_EQ(builtins, waf::BaselineRules().size());
  ASSERT_TRUE(store::CreateWAFRule(store(), Custom("ok")));
  ASSERT_TRUE(Reloader().ReloadNow());
  EXPECT_EQ(engine_.GetRuleCount(), builtins + 1);
  // Every active stored rule broken: the load fails and the engine stays.
  for (auto& r : Must(store::ListWAFRules(store()))) ASSERT_TRUE(*store::DeleteWAFRule(store(), r.id));
  ASSERT_TRUE(store::CreateWAFRule(store(), Custom("bad", "(")));
  store::WAFRule def = Custom("bad definition", "");
  def.definition_json.text = "{\"logic\":\"xor\"}";
  ASSERT_TRUE(store::CreateWAFRule(store(), def));
  auto failed = Reloader().ReloadNow();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no active WAF rules compiled successfully");
  EXPECT_EQ(engine_.GetRuleCount(), builtins + 1);
  EXPECT_FALSE(store::testing::LinesWith(log_sink_, "waf_rule_compilation_failed").empty());
  EXPECT_FALSE(store::testing::LinesWith(log_sink_, "waf_rule_definition_invalid").empty());
}

// A reload compiles only what changed: an unchanged pattern keeps its
// compiled object, an edited one runs with its new text.
TEST_P(ReloadTest, AnEditKeepsTheUnchangedPatterns) {
  ASSERT_TRUE(store::CreateWAFRule(store(), Custom("keep", "kept-[0-9]+")));
  store::WAFRule edit = Must(store::CreateWAFRule(store(), Custom("edit", "old-[0-9]+")));
  ASSERT_TRUE(Reloader().ReloadNow());
  auto pattern_of = [&](std::string_view name) -> std::shared_ptr<const RE2> {
    for (auto& r : engine_.Rules()) {
      if (r.name == name) return r.pattern;
    }
    return nullptr;
  };
  std::shared_ptr<const RE2> kept = pattern_of("keep");
  ASSERT_TRUE(kept);
  edit.pattern = "new-[0-9]+";
  ASSERT_TRUE(*store::UpdateWAFRule(store(), edit.id, edit));
  ASSERT_TRUE(Reloader().ReloadNow());
  EXPECT_EQ(pattern_of("keep"), kept);
  ASSERT_TRUE(pattern_of("edit"));
  EXPECT_EQ(pattern_of("edit")->pattern(), "new-[0-9]+");
  auto hit = [&](const std::string& path) {
    auto r = core::http::testing::NewRequest("GET", path, "");
    return engine_.Inspect(r, "192.0.2.1").rule.name;
  };
  EXPECT_EQ(hit("/new-1"), "edit");
  EXPECT_EQ(hit("/old-1"), "");
  EXPECT_EQ(hit("/kept-1"), "keep");
}

TEST_P(ReloadTest, ConcurrentChangesEndAtTheLastState) {
  EngineReloader& rl = Reloader({Duration::Milliseconds(5), Duration::Milliseconds(20)});
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; i++) {
    threads.emplace_back([&, i] {
      ASSERT_TRUE(store::CreateWAFRule(store(), Custom("c" + std::to_string(i))));
      rl.Request();
    });
  }
  for (auto& t : threads) t.join();
  rl.WaitIdle();
  EXPECT_EQ(engine_.GetRuleCount(), waf::BaselineRules().size() + 50);
  EXPECT_LT(rl.reloads(), 50);
  EXPECT_FALSE(store::testing::LinesWith(log_sink_, "waf_auto_reload_success").empty());
}

TEST_P(ReloadTest, ABurstCostsFewReloads) {
  EngineReloader& rl = Reloader(ReloadPacing{});
  for (int i = 0; i < 100; i++) rl.Request();
  rl.WaitIdle();
  EXPECT_EQ(rl.reloads(), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, ReloadTest, ::testing::Values(Mode::kMemory, Mode::kPostgres),
                         store::testing::ModeName);

}  // namespace
}  // namespace velnor::wafmgmt
