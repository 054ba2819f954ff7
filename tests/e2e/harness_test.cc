// The harness itself, over /bin/sh, so that its waits and statuses can be
// trusted by the tests that use it.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace velnor::e2e {
namespace {

// Runs short /bin/sh scripts and loopback requests through the harness and compares what it
// reports with results known in advance: captured output, log fields, exit status, timeouts and
// free ports.
TEST(HarnessTest, CapturesLinesEnvironmentAndStatus) {
  auto p = Process::Start({.args = {"-c", "echo '{\"msg\":\"a\",\"v\":\"'$X'\"}'; pwd; echo oops >&2; exit 3"},
                           .env = {{"X", "42"}},
                           .binary = "/bin/sh"});
  ASSERT_TRUE(p) << p.error().message();
  auto line = (*p)->WaitForLog("a");
  ASSERT_TRUE(line);
  EXPECT_EQ(LogText(*line, "v"), "42");
  EXPECT_EQ((*p)->Wait(), 3);
  ASSERT_TRUE((*p)->WaitOutputClosed());
  EXPECT_EQ((*p)->StdoutLines().at(1), (*p)->dir());
  // Of the two stdout lines only the echoed one is JSON; the line from pwd shows in StdoutLines
  // but does not count as a log.
  EXPECT_EQ((*p)->Logs().size(), 1u);
  EXPECT_EQ((*p)->Stderr(), "oops\n");
  EXPECT_FALSE((*p)->WaitForLog("never", Duration::Seconds(5))) << "closed output ends the wait";
}

TEST(HarnessTest, SignalsAndTimeouts) {
  // With exec, sleep takes over the shell's pid, so SIGTERM ends it directly and the status is 128
  // + 15 = 143.
  auto p = Process::Start({.args = {"-c", "echo '{\"msg\":\"ready\"}'; exec sleep 30"}, .binary = "/bin/sh"});
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->WaitForLog("ready"));
  EXPECT_EQ((*p)->Wait(Duration::Milliseconds(50)), std::nullopt);
  (*p)->Signal(SIGTERM);
  EXPECT_EQ((*p)->Wait(), 128 + SIGTERM);
}

TEST(HarnessTest, FreePortsAndUnreachableFetch) {
  int port = FreePort();
  EXPECT_GT(port, 0);
  EXPECT_GT(FreeUDPPort(), 0);
  auto r = Fetch({.url = "http://127.0.0.1:" + std::to_string(port) + "/", .timeout = Duration::Seconds(5)});
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace velnor::e2e
