// The README's monitoring lines, exactly as written, against the built
// coordinator on the side store alone: a refused second login is recorded,
// listed with its console route, acknowledged, scored, and the retention
// set.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "tests/e2e/harness.h"

namespace velnor::e2e {
namespace {

constexpr const char* kToken = "static-monitoring-0123456789";

TEST(MonitoringE2E, ReadmeLines) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // As scripts/run hands the token of data/api-token over.
  auto s = Serve({.args = {"--store", dir.File("store.db"), "--api-token", std::string("admin+supervisor:") + kToken}});
  ASSERT_TRUE(s) << s.error().message();

  std::string steps = ReadmeBlock(std::string(VELNOR_SOURCE_DIR) + "/README.md", "monitoring");
  ASSERT_GT(steps.size(), 200u) << "no monitoring block in the README";
  steps = ReplaceAll(steps, "127.0.0.1:8080", s->addr);
  ASSERT_EQ(::system(("mkdir -p '" + dir.File("data") + "'").c_str()), 0);
  { std::ofstream(dir.File("data/api-token")) << kToken; }
  { std::ofstream(dir.File("steps.sh")) << steps; }

  std::string cmd = "cd '" + dir.path() + "' && sh -eu steps.sh 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = pclose(p);
  ASSERT_EQ(status, 0) << out;

  const std::string want =
      "200\n"
      "409\n"
      "{\"type\":\"auth.concurrent_login_blocked\",\"severity\":\"warning\",\"route\":\"#/notifications\"}\n"
      "{\"notification_id\":\"monitoring-event:evt-1\"}\n"
      "{\"status\":\"healthy\",\"compliance_score\":97}\n"
      "{\"retention_days\":14}\n";
  EXPECT_EQ(out, want);

  // The acknowledgement shows in the feed; the retention was stored.
  auto feed = Fetch({.url = s->URL("/v1/monitoring/events"), .headers = {{"Authorization", std::string("Bearer ") + kToken}}});
  ASSERT_TRUE(feed);
  EXPECT_NE(feed->body.find("\"acknowledged\":true"), std::string::npos) << feed->body;
  auto setting =
      Fetch({.url = s->URL("/v1/settings/telemetry"), .headers = {{"Authorization", std::string("Bearer ") + kToken}}});
  ASSERT_TRUE(setting);
  EXPECT_EQ(setting->body, "{\"retention_days\":14}\n");

  s->proc->Signal(SIGTERM);
  EXPECT_EQ(s->proc->Wait(), 0);
}

}  // namespace
}  // namespace velnor::e2e
