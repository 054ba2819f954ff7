// A test fixture that runs every case against both storage modes (the
// memory maps on a real SQLite file, and PostgreSQL on the test script's
// server), on a test folder and with a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/hybrid_store_test_util.h"
#include "store/pg_test_util.h"

namespace velnor::store::testing {

enum class Mode { kMemory, kPostgres };

// The value of r (a failed r fails the test): a prvalue, safe in a
// range-for.
template <typename T>
T Must(Result<T> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? std::move(*r) : T{};
}

inline std::string ModeName(const ::testing::TestParamInfo<Mode>& info) {
  return info.param == Mode::kMemory ? "Memory" : "Postgres";
}

class StoreModeTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (pg()) {
      if (TestServerURL().empty()) GTEST_SKIP() << "VELNOR_TEST_PG_URL is not set (run under scripts/pg-test-server)";
      db_ = std::make_unique<TestDatabase>();
      ASSERT_TRUE(db_->ok());
    }
    Open();
  }
  void TearDown() override {
    if (store_) store_->Close().IgnoreError("test teardown");
  }

  bool pg() const { return GetParam() == Mode::kPostgres; }

  // Adds what the tests need (hooks) to the configuration before each open.
  virtual void Configure(HybridStoreConfig&) {}

  void Open() {
    auto config = TestConfig(dir_, &sink_, &clock_);
    if (pg()) config.pg_url = db_->url();
    Configure(config);
    auto s = NewHybridStore(config);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void Reopen() {
    ASSERT_TRUE(store_->Close());
    store_.reset();
    Open();
  }

  HybridStore& store() { return *store_; }

  // Runs sql on the PostgreSQL store.
  void Exec(const std::string& sql, const SqlArgs& args = {}) {
    ASSERT_TRUE(pg());
    auto r = store_->DB()->Exec(Context::Background(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  TempDir dir_;
  core::MemorySink sink_;
  FakeClock clock_{Time::Date(2026, 3, 1, 12, 0, 0)};
  std::unique_ptr<TestDatabase> db_;
  std::shared_ptr<HybridStore> store_;
};

}  // namespace velnor::store::testing
