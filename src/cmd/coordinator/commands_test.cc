// The dispatch of maintenance commands and the one rule that needs a moved
// clock (the remediation window's state); the commands' outcomes against
// real files are shown end to end with the built binary.
#include "cmd/coordinator/commands.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "store/sqlite_db.h"

namespace velnor {
namespace {

// The equal size together with a successful lookup of each distinct word pins the table to exactly
// this list, so a command added to or dropped from it fails here until the list follows.
TEST(MaintenanceCommandsTest, WordsMatchExactly) {
  const char* words[] = {"--migrate-sshca", "--migrate-meshca", "--migrate-meshca-table", "--rotate-meshca",
                         "--rotate-sshca", "--trust-remediation-until", "--prune-stale-host-keys"};
  ASSERT_EQ(MaintenanceCommands().size(), std::size(words));
  for (const char* w : words) {
    const MaintenanceCommand* cmd = FindMaintenanceCommand(w);
    ASSERT_NE(cmd, nullptr) << w;
    EXPECT_EQ(cmd->word, w);
  }
  // Near misses in case, an attached value, the number of dashes and the empty word: the lookup
  // has to compare whole words, not prefixes.
  for (const char* w : {"--ROTATE-MESHCA", "--rotate-meshca=1", "-rotate-meshca", "rotate-meshca", ""}) {
    EXPECT_EQ(FindMaintenanceCommand(w), nullptr) << w;
  }
}

// Collects the command's output in err and supplies a clock the test can move. The callbacks from
// io() capture this and the clock's address, so the object must stay in place while a CommandIO
// made from it is in use.
struct Captured {
  std::string err;
  FakeClock clock;
  CommandIO io() {
    return CommandIO{[this](std::string_view t) { err += t; }, [] { return Result<std::string>(""); }, &clock};
  }
};

TEST(MaintenanceCommandsTest, AnExceptionEndsTheCommandWithStatusOne) {
  MaintenanceCommand throws{"--boom", [](const std::vector<std::string>&, CommandIO&) -> int {
                              throw std::runtime_error("disk on fire");
                            }};
  Captured c;
  EXPECT_EQ(RunMaintenanceCommand(throws, {}, c.io()), 1);
  // The prefix is the command's word without its dashes: "--boom" gives "boom: ".
  EXPECT_EQ(c.err, "boom: disk on fire\n");
}

TEST(MaintenanceCommandsTest, RemediationWindowStateFollowsTheClock) {
  // The process id keeps test processes running at the same time out of each other's database.
  std::string dir = testing::TempDir() + "/velnor-commands-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::string path = dir + "/coordinator.db";
  {
    // The inner scope destroys this handle before the command opens the same file through --store.
    // The primary key is what the command's ON CONFLICT(key) relies on.
    store::SQLiteDB db(path);
    ASSERT_TRUE(db.ExecScript(Context::Background(),
                              "CREATE TABLE config (key TEXT PRIMARY KEY, value TEXT NOT NULL, "
                              "updated_at TEXT NOT NULL DEFAULT (datetime('now')))"));
  }
  const MaintenanceCommand& cmd = *FindMaintenanceCommand("--trust-remediation-until");
  Captured c;
  c.clock.Set(Time::Date(2026, 9, 19, 23, 59, 59));

  // 02:00:00.75 at +02:00 is 00:00:00.75 UTC, stored as 00:00:00Z without the fraction. The clock
  // stands one second before it, so the window is open.
  EXPECT_EQ(RunMaintenanceCommand(cmd, {"--store", path, "2026-09-20T02:00:00.75+02:00"}, c.io()), 0);
  EXPECT_NE(c.err.find("trust-remediation-until: armed until 2026-09-20T00:00:00Z\n"
                       "  effect:  gate BYPASSES pre-rotation token renewals"),
            std::string::npos)
      << c.err;

  struct Case {
    Time now;
    std::string state;
  } cases[] = {
      {Time::Date(2026, 9, 19, 23, 59, 59), "OPEN (gate bypassing pre-rotation tokens, logged)"},
      {Time::Date(2026, 9, 20), "CLOSED (past deadline — gate enforcing)"},  // strictly before, or closed
  };
  // Only the clock changes between the rounds; the stored row stays the same. err is cleared
  // because it accumulates.
  for (const auto& k : cases) {
    c.err.clear();
    c.clock.Set(k.now);
    EXPECT_EQ(RunMaintenanceCommand(cmd, {"--store", path, "status"}, c.io()), 0);
    EXPECT_NE(c.err.find("  window:      " + k.state + "\n  until:       2026-09-20T00:00:00Z\n"), std::string::npos)
        << c.err;
  }

  // Armed in the past: stored all the same, and said to have no effect.
  c.err.clear();
  // The clock still stands at 2026-09-20 from the last case, one day past this deadline.
  EXPECT_EQ(RunMaintenanceCommand(cmd, {"--store", path, "2026-09-19T00:00:00Z"}, c.io()), 0);
  EXPECT_NE(c.err.find("  effect:  window is in the past — the gate stays enforcing\n"), std::string::npos) << c.err;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velnor
