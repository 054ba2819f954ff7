// Rollouts against the built coordinator with PostgreSQL: the README's
// walk-through, line for line, after a node's enrolment (as the first run
// leaves it), with curl following the update-event stream meanwhile.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/strings.h"
#include "store/pg_test_util.h"
#include "tests/e2e/harness.h"

namespace velnor::e2e {
namespace {

constexpr const char* kKEK = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
constexpr const char* kAdmin = "static-admin-0123456789";

class RolloutsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    VELNOR_REQUIRE_PG();
    pgdb_ = std::make_unique<store::testing::TestDatabase>();
    ASSERT_TRUE(pgdb_->ok());
    // The release server is loopback and closed: the status check never
    // leaves the machine.
    auto s = Serve({.args = {"--api-token", kAdmin, "--db-url", pgdb_->url(), "--update-manifest-url",
                             "https://127.0.0.1:1/mesh/version.json"},
                    .env = {{"VELNOR_COORDINATOR_CA_KEK", kKEK}}});
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
  }
  void TearDown() override {
    if (srv_.proc) {
      srv_.proc->Signal(SIGTERM);
      EXPECT_EQ(srv_.proc->Wait(), 0) << srv_.proc->Stderr();
    }
  }
  HttpResponse Call(std::string method, std::string_view path, std::string token = "", std::string body = "") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    auto r = Fetch({.method = method, .url = srv_.URL(path), .headers = headers, .body = body});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : HttpResponse{};
  }

  std::unique_ptr<store::testing::TestDatabase> pgdb_;
  Serving srv_;
  TempDir dir_{"velnor-rollouts"};
};

TEST_F(RolloutsE2E, ReadmeWalkThroughRollsOutToTheNode) {
  std::string block = ReadmeBlock(std::string(VELNOR_SOURCE_DIR) + "/README.md", "rollouts");
  ASSERT_GT(std::count(block.begin(), block.end(), '\n'), 10) << "no rollouts block in the README";
  // The node of the first run.
  auto key = Call("POST", "/v1/auth/device/auth-key", kAdmin, R"({"ttl_seconds":300})");
  auto node = Call("POST", "/v1/enroll", kAdmin,
                   R"({"name":"laptop","os":"linux","e2e_public_key":"laptop-key","auth_key":")" +
                       JSONField(key.body, "auth_key") + "\"}");
  ASSERT_EQ(node.status, 201) << node.body;
  std::ofstream(dir_.File("steps.sh")) << block;
  std::string cmd = "cd " + dir_.path() + " && API=http://" + srv_.addr + " TOKEN=" + kAdmin +
                    " J='Content-Type: application/json' NODE_ID=" + JSONField(node.body, "id") +
                    " NODE_TOKEN=" + JSONField(node.body, "token") + " sh -eu steps.sh >steps.out 2>&1";
  int st = std::system(cmd.c_str());
  std::string out = ReadFile(dir_.File("steps.out"));
  ASSERT_EQ(st, 0) << out;
  std::vector<std::string> lines = Split(std::string(TrimSpace(out)), "\n");
  ASSERT_EQ(lines.size(), 5u) << out;
  EXPECT_TRUE(lines[0].starts_with("{\"current_rollout_id\":\"roll_")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(",\"rollout_target_version\":\"1.4.0\"}")) << lines[0];
  EXPECT_EQ(lines[1], "{\"ok\":true}");
  EXPECT_EQ(lines[2], "{\"status\":\"completed\",\"succeeded\":1,\"total_peers\":1}");
  // The stream saw the report and the rollout's moves, and a ping.
  EXPECT_GE(std::stoi(lines[3]), 3) << ReadFile(dir_.File("updates.log"));
  EXPECT_GE(std::stoi(lines[4]), 1) << ReadFile(dir_.File("updates.log"));
  std::string updates = ReadFile(dir_.File("updates.log"));
  EXPECT_NE(updates.find("\"status\":\"result_success\",\"detail\":\"1.3.0-\\u003e1.4.0\""), std::string::npos)
      << updates;
  EXPECT_NE(updates.find("\"status\":\"rollout_completed\""), std::string::npos) << updates;

  // The status check reports the unreachable release server as such.
  auto status = Call("GET", "/v1/system/update-status", kAdmin);
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("\"repo_reachable\":false"), std::string::npos) << status.body;
  EXPECT_NE(status.body.find("\"update_method\":\"manual_host_terminal\""), std::string::npos) << status.body;
}

}  // namespace
}  // namespace velnor::e2e
