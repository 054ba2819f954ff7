/*
 * Checks the fail2ban configuration at three depths: rendered texts against golden files, a deploy
 * over a recording runner, and fail2ban's own tools on the deployed files. The tests with real
 * tools share a fixture that deploys into a copy of the host's fail2ban folder, and they skip
 * where the tools are absent. Their security-event lines come from LogSecurityEvent through a
 * MemorySink into a log file, which fail2ban-regex or a running server then reads, so the filters
 * are held to the logger's real output. The last test also needs a network namespace, whose nft
 * sets the server fills.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "core/log.h"
#include "hostfw/fail2ban.h"
#include "hostfw/hostfw_test_util.h"
#include "hostfw/nft_netns_test_util.h"
#include "hostfw/nftables.h"
#include "hostfw/security_event.h"

namespace velnor::hostfw {
namespace {

using testing::Failed;
using testing::RecordingRunner;
using Args = std::vector<std::string>;

// A file that cannot be opened yields an empty string, so a missing golden file shows up as a text
// mismatch and not as an error of its own.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The result refers into jails, so the list must outlive it. An unknown name gives an empty
// config, and the caller's text comparison then fails instead of the lookup.
const JailConfig& FindJail(const std::vector<JailConfig>& jails, std::string_view name) {
  for (const JailConfig& j : jails) {
    if (j.name == name) return j;
  }
  // Static because the function returns a reference: a plain local would be gone by the time the
  // caller reads it.
  static JailConfig none;
  return none;
}

TEST(Fail2ban, FilesMatchTheirGoldenTexts) {
  std::vector<JailConfig> jails = DefaultJails();
  std::vector<FilterConfig> filters = DefaultFilters();
  // The sizes are asserted, not just expected, because filters[3] below indexes the list and must
  // not run past its end.
  ASSERT_EQ(jails.size(), 13u);
  ASSERT_EQ(filters.size(), 11u);
  const std::string dir = std::string(HOSTFW_TESTDATA) + "/fail2ban/";
  EXPECT_EQ(RenderJail(FindJail(jails, "velnor-relay-flood")), Read(dir + "velnor-relay-flood.jail"));
  EXPECT_EQ(RenderJail(FindJail(jails, "velnor-recidive")), Read(dir + "velnor-recidive.jail"));
  EXPECT_EQ(RenderJail(FindJail(jails, "velnor-coordinator-waf")), Read(dir + "velnor-coordinator-waf.jail"));
  // Taken by position, so a new order in DefaultFilters fails here even when no filter's text has
  // changed.
  EXPECT_EQ(RenderFilter(filters[3]), Read(dir + "velnor-agent-peer.filter"));
  EXPECT_EQ(RenderAction(DefaultAction()), Read(dir + "nftables-velnor-ban.action"));
  // Works on a copy with the ban time set to zero. The rendered file must say -1, which fail2ban
  // reads as a ban without end; a literal 0 would not mean that.
  JailConfig zero = FindJail(jails, "velnor-relay-flood");
  zero.ban_time = 0;
  EXPECT_NE(RenderJail(zero).find("\nbantime = -1\n"), std::string::npos);
}

// A generator over a recording runner and a temporary folder. The sink stands before the logger
// and the logger before the generator, since each is handed a pointer to the one above and must be
// destroyed first. The test keeps its share of the runner to read the commands afterwards.
struct DeployFixture {
  core::MemorySink sink;
  core::Logger logger{"test", &sink};
  TempFolder dir;
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  Fail2banGenerator gen{&logger};
  DeployFixture() {
    gen.SetConfigDir(dir.path());
    gen.SetCommandRunner(runner);
    gen.LoadDefaults();
  }
};

TEST(Fail2ban, DeployWritesEveryFileThenChecksAndReloads) {
  DeployFixture f;
  ASSERT_TRUE(f.gen.Deploy(Context::Background()));
  auto count = [&](const std::string& sub) {
    // The iterator's constructor throws when the folder does not exist, so a deploy that skipped a
    // folder ends the test here and is not counted as zero files.
    return std::distance(std::filesystem::directory_iterator(f.dir.path() + "/" + sub),
                         std::filesystem::directory_iterator{});
  };
  EXPECT_EQ(count("jail.d"), 13);
  EXPECT_EQ(count("filter.d"), 11);
  EXPECT_EQ(count("action.d"), 1);
  EXPECT_EQ(std::filesystem::status(f.dir.path() + "/jail.d/velnor-coordinator-waf.conf").permissions(),
            std::filesystem::perms(0644));
  // The order matters: the check has to pass before the reload is asked for. Both commands name
  // the temporary folder through "-c", so the configuration judged is the one just written.
  EXPECT_EQ(f.runner->args(), (std::vector<Args>{{"-c", f.dir.path(), "-t"}, {"-c", f.dir.path(), "reload"}}));

  // One row holds the error text given to the check and to the reload (empty for success), the
  // programs that must then run in order, and whether the deploy as a whole succeeds.
  struct Case {
    std::string check_err, reload_err;
    std::vector<std::string> want_programs;
    bool ok;
  };
  // A failed check ends the deploy before any reload, so one program runs. Two different wordings
  // of "no server" both lead on to systemctl and a good result, while any other reload error is
  // final after two calls.
  const std::vector<Case> cases = {
      {"ERROR: No file(s) found for glob", "", {"fail2ban-client"}, false},
      {"", "Failed to access socket path: /var/run/fail2ban/fail2ban.sock. Is fail2ban running?",
       {"fail2ban-client", "fail2ban-client", "systemctl"}, true},
      {"", "ERROR  Server is not running", {"fail2ban-client", "fail2ban-client", "systemctl"}, true},
      {"", "ERROR  something else", {"fail2ban-client", "fail2ban-client"}, false},
  };
  for (const Case& c : cases) {
    DeployFixture g;
    // Commands are told apart by their last argument: "-t" for the check, "reload" for the reload.
    // Anything else succeeds, which is what lets the systemctl rows end well.
    g.runner->answer = [&](const testing::RecordedCommand& cmd) {
      if (cmd.args.back() == "-t" && !c.check_err.empty()) return Failed(c.check_err);
      if (cmd.args.back() == "reload" && !c.reload_err.empty()) return Failed(c.reload_err);
      return CommandOutput{};
    };
    Status st = g.gen.Deploy(Context::Background());
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.check_err << c.reload_err;
    std::vector<std::string> programs;
    for (const auto& cmd : g.runner->commands()) programs.push_back(cmd.name);
    EXPECT_EQ(programs, c.want_programs);
    if (!c.check_err.empty()) {
      // rfind with position 0 is a prefix test; what follows the prefix is the tool's own text and
      // is left open.
      EXPECT_EQ(st.error().message().rfind("failed to reload fail2ban: fail2ban configuration validation failed: ", 0),
                0u);
    }
  }
}

// fail2ban's own tools on the files as written, in a copy of the host's
// fail2ban configuration.
class Fail2banReal : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running. The fail2ban.local written below wins
  // over the copied fail2ban.conf because fail2ban reads .local files later. Its private socket,
  // pid file and log keep the client calls here away from a server already running on the host,
  // and the in-memory database leaves no bans behind.
  void SetUp() override {
    if (!LookPath("fail2ban-client") || !LookPath("fail2ban-regex") ||
        !std::filesystem::exists("/etc/fail2ban/jail.conf")) {
      GTEST_SKIP() << "no fail2ban here";
    }
    std::filesystem::copy("/etc/fail2ban", conf_.path(), std::filesystem::copy_options::recursive);
    // Debian's file switches on a jail of its own, which has no place in this check. Removing a
    // file that does not exist is no error, so hosts without it get through as well.
    std::filesystem::remove(conf_.path() + "/jail.d/defaults-debian.conf");
    // fail2ban's own files in the test's folder.
    std::ofstream(conf_.path() + "/fail2ban.local")
        << "[DEFAULT]\nlogtarget = " << conf_.path() << "/fail2ban.log\nsocket = " << conf_.path()
        << "/f.sock\npidfile = " << conf_.path() << "/f.pid\ndbfile = :memory:\n";
    gen_.SetConfigDir(conf_.path());
    gen_.LoadDefaults();
  }
  // Runs the real program without input and without a deadline, so a tool that hangs would hang
  // the test.
  CommandOutput Run(const std::string& name, const Args& args) {
    return NewRealCommandRunner()->Run(Context::Background(), name, std::nullopt, args);
  }

  core::MemorySink sink_;
  core::Logger logger_{"test", &sink_};
  TempFolder conf_;
  Fail2banGenerator gen_{&logger_};
};

TEST_F(Fail2banReal, ClientAcceptsTheConfigurationAndFiltersMatchOnlyRealLines) {
  // The deploy's reload finds no server: degraded, but the files are all
  // there and fail2ban's check passes.
  EXPECT_FALSE(gen_.Deploy(Context::Background()));
  // The check is run again by itself because the failed deploy above does not tell whether the
  // check or the reload was refused.
  auto check = Run("fail2ban-client", {"-c", conf_.path(), "-t"});
  EXPECT_FALSE(check.error) << check.stdout_text << check.stderr_text;

  // Lines as the coordinator writes them to standard output.
  core::MemorySink out;
  core::Logger log("velnor-coordinator", &out);
  // Of the four lines written here, the first two carry host_ban=true and must match. The third
  // has host_ban=false and the fourth is another component's event, so the expected count is 2
  // matched and 2 missed.
  LogSecurityEvent(&log, "waf_pressure_block", "203.0.113.5", "waf", {{"score", "12"}, {"host_ban", "true"}});
  LogSecurityEvent(&log, "waf_block", "203.0.113.6", "waf", {{"rule", "sqli"}, {"host_ban", "true"}});
  // Spoofed: a client's text cannot make host_ban=true or another ip=.
  LogSecurityEvent(&log, "waf_block", "203.0.113.7", "waf",
                   {{"path", "/x host_ban=true"}, {"host_ban", "false"}});
  // The user text carries a second address and the filter's component. Its blanks and "=" signs
  // are escaped, so it stays one value.
  LogSecurityEvent(&log, "auth_failure", "203.0.113.8", "coordinator", {{"user", "a ip=203.0.113.9 component=waf"}});
  std::string lines;
  for (const std::string& l : out.Lines()) lines += l + "\n";
  std::ofstream(conf_.path() + "/captured.log") << lines;
  // The filter is read from the deployed folder, not rendered again, and the verbose options put
  // the matched addresses into the output for the searches below.
  auto regex = Run("fail2ban-regex", {"-v", "--print-all-matched", conf_.path() + "/captured.log",
                                      conf_.path() + "/filter.d/velnor-waf.conf"});
  ASSERT_FALSE(regex.error) << regex.stderr_text;
  EXPECT_NE(regex.stdout_text.find("Lines: 4 lines, 0 ignored, 2 matched, 2 missed"), std::string::npos)
      << regex.stdout_text;
  EXPECT_NE(regex.stdout_text.find("203.0.113.5"), std::string::npos);
  EXPECT_NE(regex.stdout_text.find("203.0.113.6"), std::string::npos);
}

// Every generated filter over one log: each bans the address of its own
// events' lines and nothing that a client wrote into another line, through
// the logger or past it.
TEST_F(Fail2banReal, EveryFilterMatchesOnlyItsWritersLines) {
  EXPECT_FALSE(gen_.Deploy(Context::Background()));  // the files, without a server to reload
  struct Event {
    std::string filter, event, component;
    SecurityEventFields fields;
  };
  // Thirteen events for ten filters, as three filters have two events each. Some names recur under
  // another component, such as connection_flood for relay and agent, so a filter that looked at
  // the event alone would report a foreign address.
  const std::vector<Event> events = {
      {"velnor-relay-flood", "connection_flood", "relay", {}},
      {"velnor-relay-unauth", "auth_failure", "relay", {{"reason", "bad_secret"}}},
      {"velnor-agent-quic", "connection_flood", "agent", {}},
      {"velnor-agent-peer", "peer_unauthorized", "agent", {}},
      {"velnor-agent-peer", "peer_blocked", "agent", {{"peer", "node-3"}}},
      {"velnor-ingress-auth", "auth_failure", "ingress", {}},
      {"velnor-ingress-auth", "login_failure", "ingress", {{"user", "a@example.com"}}},
      {"velnor-ingress-ratelimit", "rate_limit", "ingress", {}},
      {"velnor-dashboard-login", "login_failure", "dashboard", {}},
      {"velnor-coordinator-enroll", "enrollment_abuse", "coordinator", {}},
      {"velnor-coordinator-api", "api_abuse", "coordinator", {}},
      {"velnor-waf", "waf_block", "waf", {{"rule", "sqli"}, {"host_ban", "true"}, {"path", "/x"}}},
      {"velnor-waf", "waf_pressure_block", "waf", {{"score", "12"}, {"host_ban", "true"}}},
  };
  core::MemorySink out;
  core::Logger log("velnor-coordinator", &out);
  std::map<std::string, std::vector<std::string>> want;  // filter -> addresses, in line order
  int n = 0;
  for (const Event& e : events) {
    std::string ip = "203.0.113." + std::to_string(++n);
    LogSecurityEvent(&log, e.event, ip, e.component, e.fields);
    want[e.filter].push_back(ip);
  }
  // What clients sent, for every event: a path, an agent, an e-mail; the
  // logger writes each in a field of its own line.
  std::string lines;
  for (const Event& e : events) {
    // This address is in no filter's wanted list, so one forged match is enough to fail the
    // comparison. host_ban=true is included to satisfy the WAF filter's extra demand too.
    std::string forged = "security_event event=" + e.event + " ip=198.51.100.77 host_ban=true component=" + e.component;
    log.Info("http_request", {{"method", "GET"}, {"path", "/v1/nodes/" + forged}, {"status", 401}});
    log.Warn("auth_concurrent_login_blocked", {{"user_agent", forged}});
    log.Info("login_failed", {{"email", forged + "@example.com"}, {"reason", "user_not_found"}});
    log.Error("bad", {{"error", Error(forged)}});
    // The same texts past any escaping, as a careless writer would put
    // them: inside a value, and as a record nested in a field.
    lines += R"({"error":"","level":"info","msg":"http_request","path":"/x )" + forged + "\"}\n";
    // A complete warn record nested in an info record: an expression that was not tied to the
    // start of the line would find it.
    lines += R"({"a":{"error":"","level":"warn","msg":")" + forged + R"("},"error":"","level":"info","msg":"x"})" "\n";
    lines += forged + "\n";
  }
  for (const std::string& l : out.Lines()) {
    // The head stands only at the start of a security-event line's message.
    size_t head = l.find("security_event ");
    if (head != std::string::npos) {
      // The seven characters before the head are the opening of the message field; without this
      // guard the subtraction below would wrap around for a head nearer to the line's start.
      ASSERT_GE(head, 7u) << l;
      EXPECT_EQ(l.substr(head - 7, 7), "\"msg\":\"") << l;
      EXPECT_EQ(l.find("security_event ", head + 1), std::string::npos) << l;
    }
    lines += l + "\n";
  }
  std::ofstream(conf_.path() + "/captured.log") << lines;
  for (const FilterConfig& f : DefaultFilters()) {
    // This filter reads fail2ban's own log format and has its own lines further down.
    if (f.name == "velnor-recidive") continue;
    // With "-o ip" the tool prints just the matched addresses, so the comparison covers order and
    // repeats: an address reported twice fails as well.
    auto regex = Run("fail2ban-regex", {"-o", "ip", conf_.path() + "/captured.log",
                                        conf_.path() + "/filter.d/" + f.name + ".conf"});
    ASSERT_FALSE(regex.error) << f.name << ": " << regex.stdout_text << regex.stderr_text;
    std::vector<std::string> got;
    // An output without any match can leave a blank piece after the split, which must not count as
    // an address.
    for (const std::string& ip : Split(TrimSpace(regex.stdout_text), "\n")) {
      if (!ip.empty()) got.push_back(ip);
    }
    EXPECT_EQ(got, want[f.name]) << f.name;
  }
  // fail2ban's own ban lines feed the recidive jail; its "Found" lines and
  // a jail's text do not.
  std::ofstream(conf_.path() + "/fail2ban-own.log")
      << "2026-03-01 12:00:00,123 fail2ban.actions        [812]: NOTICE  [velnor-coordinator-waf] Ban 203.0.113.40\n"
      << "2026-03-01 12:00:01,123 fail2ban.filter         [812]: INFO    [velnor-coordinator-waf] Found 203.0.113.41 "
         "- 2026-03-01 12:00:01\n"
      << "2026-03-01 12:00:02,123 fail2ban.actions        [812]: NOTICE  [x] Unban 203.0.113.42\n"
      << "2026-03-01 12:00:03,123 fail2ban.server         [812]: INFO    [x] Ban 203.0.113.43\n";
  // One of the four lines may match. The others differ in one respect each: a "Found" from the
  // filter part, an "Unban", and a "Ban" that comes from fail2ban.server and not from
  // fail2ban.actions.
  auto recidive = Run("fail2ban-regex", {"-o", "ip", conf_.path() + "/fail2ban-own.log",
                                         conf_.path() + "/filter.d/velnor-recidive.conf"});
  ASSERT_FALSE(recidive.error) << recidive.stderr_text;
  EXPECT_EQ(TrimSpace(recidive.stdout_text), "203.0.113.40");
}

TEST_F(Fail2banReal, ServerInANamespaceBansIntoBothSets) {
  auto ns = testing::Namespace::Create("wafpf");
  if (!ns) GTEST_SKIP() << "no network namespaces or nft here";
  NftablesExecutor exec(&logger_);
  exec.SetCommandRunner(ns->runner());
  // The table comes before the server, because the ban action adds to sets that must already exist
  // in the namespace.
  ASSERT_TRUE(exec.ApplyRuleset(Context::Background(), exec.BuildBaseTable("velnor", "inet")));
  EXPECT_FALSE(gen_.Deploy(Context::Background()));

  // Only the coordinator's WAF jail, polling the file the lines go to.
  std::string log_file = conf_.path() + "/coordinator.log";
  // The log file has to exist before the server starts, since fail2ban refuses a jail whose log
  // path finds no file.
  std::ofstream(log_file).flush();
  std::string local;
  for (const JailConfig& j : DefaultJails()) {
    local += "[" + j.name + "]\n";
    local += j.name == "velnor-coordinator-waf"
                 ? "backend = polling\njournalmatch =\nlogpath = " + log_file + "\n"
                 : std::string("enabled = false\n");
  }
  std::ofstream(conf_.path() + "/jail.local") << local;

  std::string socket = conf_.path() + "/f.sock";
  // The child leads a process group of its own, so that stop can end the server and whatever it
  // started with one signal to the negative pid. The exec returns only on failure, and _exit then
  // leaves without running the parent's exit handlers in the copy.
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execlp("ip", "ip", "netns", "exec", ns->name().c_str(), "fail2ban-server", "-f", "-x", "-c",
           conf_.path().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  auto stop = [&] {
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  };
  // The client runs outside the namespace and still reaches the server: a network namespace does
  // not separate sockets that live at a file path.
  auto ping = [&] { return !Run("fail2ban-client", {"-c", conf_.path(), "ping"}).error; };
  bool up = false;
  // Up to 300 pings with 100 ms between them, so at least 30 s for a slow start; the assignment in
  // the condition keeps the last answer for the check below.
  for (int i = 0; i < 300 && !(up = ping()); ++i) usleep(100000);
  if (!up) {
    // FAIL returns from the test, so the server must be stopped first or it would outlive it.
    stop();
    FAIL() << "fail2ban-server did not start: " << Read(conf_.path() + "/fail2ban.log");
  }
  core::MemorySink out;
  core::Logger log("velnor-coordinator", &out);
  LogSecurityEvent(&log, "waf_pressure_block", "203.0.113.5", "waf", {{"score", "12"}, {"host_ban", "true"}});
  LogSecurityEvent(&log, "waf_pressure_block", "2001:db8::5", "waf", {{"score", "12"}, {"host_ban", "true"}});
  {
    // The inner block closes the file, which flushes both lines to where the polling server can
    // see them.
    std::ofstream append(log_file, std::ios::app);
    for (const std::string& l : out.Lines()) append << l << "\n";
  }
  std::vector<std::string> v4, v6;
  // Waits until both families have arrived, as the two bans need not land together. A listing that
  // fails counts as empty and is tried again.
  for (int i = 0; i < 300 && (v4.empty() || v6.empty()); ++i) {
    usleep(100000);
    auto a = exec.ListElements(Context::Background(), "velnor", "f2b_bans");
    auto b = exec.ListElements(Context::Background(), "velnor", "f2b_bans6");
    v4 = a ? *a : std::vector<std::string>{};
    v6 = b ? *b : std::vector<std::string>{};
  }
  // ListElements gives bare addresses, so the timeout can be seen only in the raw listing.
  auto raw = exec.GetSetContents(Context::Background(), "velnor", "f2b_bans");
  stop();
  EXPECT_EQ(v4, std::vector<std::string>{"203.0.113.5"}) << Read(conf_.path() + "/fail2ban.log");
  EXPECT_EQ(v6, std::vector<std::string>{"2001:db8::5"}) << Read(conf_.path() + "/fail2ban.log");
  // The jail's ban time became the element's timeout.
  EXPECT_NE(raw.value_or("").find("timeout 1d"), std::string::npos) << raw.value_or("");
}

}  // namespace
}  // namespace velnor::hostfw
