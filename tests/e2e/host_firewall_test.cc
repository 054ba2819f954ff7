// Host protection of the built binary: in mode nftables it installs table
// inet velnor and puts the API's bans into its sets (run in a network
// namespace of the test's own, with a tmpfs over /etc/fail2ban so the
// host's fail2ban is never touched); without nft it warns and serves on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/netns.h"

namespace velnor::e2e {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The shell lines of README block name.
std::string ReadmeLines(const std::string& name) {
  std::string readme = ReadAll(std::string(VELNOR_SOURCE_DIR) + "/README.md");
  std::string open = "<!-- " + name + " -->\n";
  size_t a = readme.find(open), b = readme.find("<!-- /" + name + " -->");
  if (a == std::string::npos || b == std::string::npos) return "";
  std::string script;
  std::istringstream lines(readme.substr(a + open.size(), b - a - open.size()));
  for (std::string line; std::getline(lines, line);) script += (line.starts_with("    ") ? line.substr(4) : line) + "\n";
  return script;
}

TEST(HostFirewallE2E, ReadmeLinesInstallTheTable) {
  auto ns = VethNamespace::Create("wafh");
  if (!ns) GTEST_SKIP() << ns.error().message();
  TempDir dir("wafp-hostfw");
  std::string script = ReadmeLines("host-firewall");
  ASSERT_FALSE(script.empty());
  script = ReplaceAll(script, "/var/lib/velnor/", dir.path() + "/");
  script = ReplaceAll(script, "\ncoordinator ", "\n" + CoordinatorPath() + " ");
  // Files the binary would write elsewhere go to the test's folder; the
  // namespace's own mounts keep a tmpfs over /etc/fail2ban from the host.
  std::string run = "export VELNOR_WAF_CHALLENGE_SECRET_FILE=" + dir.File("challenge.secret") +
                    " VELNOR_COORDINATOR_IDENTITY=" + dir.File("identity.json") + "\ncd " + dir.path() +
                    "\nmount -t tmpfs tmpfs /etc/fail2ban\n" + script + "kill $!\nwait $! || true\n";
  bool ok = false;
  std::string out = (*ns)->Run(run, &ok, 90);
  EXPECT_TRUE(ok) << out;
  EXPECT_EQ(out, "\tset f2b_bans {\n\tset f2b_bans6 {\n\tchain f2b_check {\n\tchain policy_input {\n"
                 "\tchain policy_output {\n"
                 "203.0.113.9 timeout 1h30m\n"
                 "[\"203.0.113.9\"]\n"
                 "0\n"
                 "null\n");
  std::string log = ReadAll(dir.File("coordinator.log"));
  EXPECT_NE(log.find("\"msg\":\"nftables_ruleset_applied\""), std::string::npos) << log;
  // No fail2ban configuration in the namespace: degraded, still ready.
  EXPECT_NE(log.find("\"msg\":\"fail2ban_deploy_degraded\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"enforcement\":\"direct_nftables\""), std::string::npos) << log;
  EXPECT_EQ(log.find("firewall_bootstrap_"), std::string::npos) << log;
  // The ban manager is built over the sets the start installed.
  EXPECT_EQ(log.find("nftables_unavailable_after_bootstrap"), std::string::npos) << log;
  EXPECT_NE(log.find("\"msg\":\"firewall_ban_added\""), std::string::npos) << log;
}

TEST(HostFirewallE2E, WithoutNftItWarnsAndServes) {
  TempDir dir("wafp-hostfw");
  auto s = Serve({.args = {"--store", dir.File("store.db"), "--firewall-mode", "nftables"},
                  .env = {{"PATH", dir.path()}}});
  ASSERT_TRUE(s) << s.error().message();
  bool warned = false;
  for (const json::Value& l : s->proc->Logs()) {
    if (LogText(l, "msg") != "firewall_bootstrap_unavailable") continue;
    warned = true;
    EXPECT_EQ(LogText(l, "error").rfind("host firewall protection unavailable: failed to initialize base table: "
                                        "dry-run validation failed: ",
                                        0),
              0u)
        << LogText(l, "error");
    EXPECT_EQ(LogText(l, "impact"), "host firewall enforcement disabled; coordinator API will continue");
  }
  EXPECT_TRUE(warned);
  s->proc->Signal(SIGTERM);
  EXPECT_EQ(s->proc->Wait(Duration::Seconds(60)), 0);
}

// An nft that is a wrapper script whose long command never ends: the
// bootstrap's deadline (10 seconds a command) ends the whole process group,
// so the start fails then (an nft that cannot answer is no unusable one)
// and the wrapped command does not outlive it.
TEST(HostFirewallE2E, AWrapperNftThatNeverEndsIsEndedAtTheDeadline) {
  TempDir dir("hostfw-wrapper");
  const std::string pids = dir.File("pids");
  {
    std::ofstream nft(dir.File("nft"));
    nft << "#!/bin/sh\n/bin/sleep 600 &\necho $! >>'" << pids << "'\nwait\n";
  }
  ASSERT_EQ(chmod(dir.File("nft").c_str(), 0755), 0);
  auto started = std::chrono::steady_clock::now();
  auto p = Process::Start({.args = {"--store", dir.File("store.db"), "--insecure-http", "--listen", FreeLoopbackAddr(),
                                    "--firewall-mode", "nftables"},
                           .env = {{"PATH", dir.path()}}});
  ASSERT_TRUE(p) << p.error().message();
  auto failed = (*p)->WaitForLog("firewall_bootstrap_error", Duration::Seconds(60));
  ASSERT_TRUE(failed) << "the start still waits for the wrapped command";
  EXPECT_NE(LogText(*failed, "error").find("signal: killed"), std::string::npos) << LogText(*failed, "error");
  auto status = (*p)->Wait(Duration::Seconds(30));
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(45));
  // Every wrapped command was ended with its wrapper (gone, or a zombie
  // for init to reap).
  std::istringstream listed(ReadAll(pids));
  int n = 0;
  for (std::string pid; std::getline(listed, pid);) {
    if (TrimSpace(pid).empty()) continue;
    n++;
    std::string stat;
    for (int i = 0; i < 100; i++) {
      stat = ReadAll("/proc/" + std::string(TrimSpace(pid)) + "/stat");
      size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') break;
      usleep(50000);
    }
    size_t close = stat.rfind(')');
    EXPECT_TRUE(close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z')
        << "pid " << pid << " still runs: " << stat;
  }
  EXPECT_GE(n, 1) << "the wrapper never ran";
}

}  // namespace
}  // namespace velnor::e2e
