// Other processes' writes to the tables the views read, with PostgreSQL:
// the triggers are installed at every start, so a database made before them
// gets them, and a write through another connection is heard as another's
// (counted as a change of every view) while one through the store's own
// pool is heard as its own (counted by nobody: its operations signal).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "store/parts/dns_part.h"
#include "store/parts/foreign_writes.h"
#include "store/parts/store_mode_test_util.h"

namespace velnor::store::testing {
namespace {

class ForeignWritesTest : public StoreModeTest {};

TEST_P(ForeignWritesTest, AnOlderDatabaseGetsTheTriggersAndOthersWritesAreTold) {
  std::vector<std::string_view> tables(std::begin(ForeignWrites::kWatchedTables),
                                       std::end(ForeignWrites::kWatchedTables));
  tables.insert(tables.end(), std::begin(kDNSVersionTables), std::end(kDNSVersionTables));
  // As a database of a release before them: no trigger on these tables.
  for (std::string_view t : tables) Exec(fmt::format("DROP TRIGGER velnor_{0}_changed ON {0}", t));
  Reopen();
  for (int i = 0; i < 500 && !store_->RowChangesHeard(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(store_->RowChangesHeard());
  (void)ForeignWriteGeneration(*store_);  // follows the notifications from now on

  std::mutex mu;
  std::set<std::string> heard;
  Registration reg = store_->OnRowChange([&](std::string_view table, std::string_view, bool own) {
    std::lock_guard lock(mu);
    heard.insert(std::string(table) + (own ? " own" : " other"));
  });
  auto other = PgPool::Open(db_->url());
  ASSERT_TRUE(other) << other.error().message();
  const uint64_t before = store_->ChangeCount(HybridStore::kOtherProcess);
  std::set<std::string> want;
  for (std::string_view t : tables) {
    // A statement that touches no row fires a statement trigger all the same.
    const std::string sql = fmt::format("DELETE FROM {} WHERE false", t);
    ASSERT_TRUE((*other)->Exec(Context::Background(), sql));
    Exec(sql);
    want.insert(std::string(t) + " other");
    want.insert(std::string(t) + " own");
  }
  auto all = [&] {
    std::lock_guard lock(mu);
    return std::includes(heard.begin(), heard.end(), want.begin(), want.end());
  };
  for (int i = 0; i < 500 && !all(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(all());
  // The views' tables count for the views, once each; the DNS tables end
  // the cached DNS version instead.
  EXPECT_EQ(store_->ChangeCount(HybridStore::kOtherProcess) - before, std::size(ForeignWrites::kWatchedTables));
  (*other)->Close().IgnoreError("test cleanup");
}

INSTANTIATE_TEST_SUITE_P(Modes, ForeignWritesTest, ::testing::Values(Mode::kPostgres), ModeName);

}  // namespace
}  // namespace velnor::store::testing
