#include "cmd/coordinator/commands.h"

#include <gtest/gtest.h>

namespace velnor {
namespace {

TEST(MaintenanceCommandsTest, WordsMatchExactly) {
  const char* words[] = {"--migrate-sshca", "--migrate-meshca", "--migrate-meshca-table", "--rotate-meshca",
                         "--rotate-sshca", "--trust-remediation-until", "--prune-stale-host-keys"};
  ASSERT_EQ(MaintenanceCommands().size(), std::size(words));
  for (const char* w : words) {
    const MaintenanceCommand* cmd = FindMaintenanceCommand(w);
    ASSERT_NE(cmd, nullptr) << w;
    EXPECT_EQ(cmd->word, w);
  }
  for (const char* w : {"--ROTATE-MESHCA", "--rotate-meshca=1", "-rotate-meshca", "rotate-meshca", ""}) {
    EXPECT_EQ(FindMaintenanceCommand(w), nullptr) << w;
  }
}

TEST(MaintenanceCommandsTest, ExitStatuses) {
  MaintenanceCommand ok{"ok", [](const std::vector<std::string>&) -> Result<std::function<Status()>> {
                          return []() -> Status { return Ok(); };
                        }};
  MaintenanceCommand bad_flags{"flags", [](const std::vector<std::string>&) -> Result<std::function<Status()>> {
                                 return Fail("flag provided but not defined: -x");
                               }};
  MaintenanceCommand fails{"fails", [](const std::vector<std::string>& args) -> Result<std::function<Status()>> {
                             EXPECT_EQ(args, (std::vector<std::string>{"-store", "x"}));
                             return []() -> Status { return Fail("open store: boom"); };
                           }};
  EXPECT_EQ(RunMaintenanceCommand(ok, {}), 0);
  EXPECT_EQ(RunMaintenanceCommand(bad_flags, {"-x"}), 2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunMaintenanceCommand(fails, {"-store", "x"}), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "open store: boom\n");
}

TEST(MaintenanceCommandsTest, MigrateMeshCAIsDisabled) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunMaintenanceCommand(*FindMaintenanceCommand("--migrate-meshca"), {"-kek", "x"}), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("--migrate-meshca-table"), std::string::npos);
  EXPECT_EQ(err.find('\n'), err.size() - 1);
}

}  // namespace
}  // namespace velnor
