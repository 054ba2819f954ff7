// Host protection of the built binary: in mode nftables it installs table
// inet velnor and puts the API's bans into its sets (run in a network
// namespace of the test's own, with a tmpfs over /etc/fail2ban so the
// host's fail2ban is never touched); without nft it warns and serves on.
#include <gtest/gtest.h>

#include <unistd.h>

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

}  // namespace
}  // namespace velnor::e2e
