// The process entry as an operator meets it: exit statuses, the fatal log
// lines of start-up, maintenance words and shutdown signals.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "tests/e2e/harness.h"

namespace velnor::e2e {
namespace {

struct Outcome {
  std::optional<int> status;
  std::vector<json::Value> logs;
  std::vector<std::string> lines;
  std::string err;
};

Outcome RunToEnd(StartOptions opts) {
  auto p = Process::Start(std::move(opts));
  EXPECT_TRUE(p) << p.error().message();
  if (!p) return {};
  Outcome r;
  r.status = (*p)->Wait();
  (*p)->WaitOutputClosed();
  r.logs = (*p)->Logs();
  r.lines = (*p)->StdoutLines();
  r.err = (*p)->Stderr();
  return r;
}

// The one fatal line a failed start-up ends with.
const json::Value* LastLine(const Outcome& r) { return r.logs.empty() ? nullptr : &r.logs.back(); }

void ExpectFatal(const Outcome& r, std::string_view msg, std::string_view error) {
  ASSERT_EQ(r.status, 1);
  const json::Value* last = LastLine(r);
  ASSERT_NE(last, nullptr) << r.err;
  EXPECT_EQ(LogText(*last, "level"), "fatal");
  EXPECT_EQ(LogText(*last, "msg"), msg);
  EXPECT_EQ(LogText(*last, "error"), error);
  EXPECT_EQ(LogText(*last, "service"), "coordinator");
  EXPECT_EQ(r.logs.size(), r.lines.size()) << "every stdout line is a JSON log line";
}

TEST(EntryTest, WithoutTLSStartUpEndsWithTLSRequired) {
  Outcome r = RunToEnd({});
  ExpectFatal(r, "tls_required", "tls is required");
  ASSERT_GE(r.logs.size(), 2u);
  EXPECT_EQ(LogText(r.logs[0], "msg"), "sshca_kek_not_configured");
  bool store_opened = false;
  for (const auto& line : r.logs) store_opened |= LogText(line, "msg") == "hybrid_store_initialized";
  EXPECT_TRUE(store_opened) << "the components start before the server variant is chosen";
  EXPECT_EQ(LogText(r.logs[0], "level"), "warn");
  EXPECT_EQ(LogText(r.logs[0], "reason"),
            "CAKEK is empty — SSHCA will be stored in PLAINTEXT on disk. Acceptable for dev, not for production.");
  EXPECT_NE(LogText(r.logs[0], "remediation").find("VELNOR_COORDINATOR_REQUIRE_CA_KEK=true"), std::string::npos);
  EXPECT_NE(LogText(r.logs[0], "finding"), "");
  EXPECT_EQ(r.err, "");
}

TEST(EntryTest, ACMEDomainsOfOnlyCommasDoNotSelectACME) {
  Outcome r = RunToEnd({.args = {"-acme-domains", " , ,", "-acme-email", "ops@example.com"},
                    .env = {{"VELNOR_COORDINATOR_CA_KEK", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="}}});
  ExpectFatal(r, "tls_required", "tls is required");
  for (const auto& line : r.logs) {
    EXPECT_NE(LogText(line, "msg"), "sshca_kek_not_configured") << "a configured key-encryption key raises no warning";
  }
}

TEST(EntryTest, ConfigurationErrorsAreFatal) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
    bool usage;  // the flag list goes to standard error
  };
  const Case cases[] = {
      {"bad environment value beats the flag", {"-mtu", "1500"}, {{"VELNOR_COORDINATOR_MTU", "big"}},
       "parse mtu: strconv.ParseInt: parsing \"big\": invalid syntax", false},
      {"undefined flag", {"--insecure-http", "--nope"}, {}, "parse flags: flag provided but not defined: -nope", true},
      {"help", {"-h"}, {}, "parse flags: flag: help requested", true},
      {"empty listen", {"--listen="}, {}, "listen address is empty", false},
      {"validation", {"-firewall-mode", "PF", "-acme-domains", "a.example"}, {},
       "configuration validation failed:\n  - invalid firewall mode: PF (must be off, iptables, or nftables)\n  - ACME "
       "email is required when ACME domains are specified",
       false},
      {"tls cert without key", {"-tls-cert", "c.pem", "-insecure-http"}, {},
       "configuration validation failed:\n  - both tls-cert and tls-key must be provided together", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = RunToEnd({.args = c.args, .env = c.env});
    ExpectFatal(r, "config_error", c.error);
    EXPECT_EQ(r.logs.size(), 1u) << "nothing runs before the settings are good";
    EXPECT_EQ(r.err.find("Usage of coordinator:\n") != std::string::npos, c.usage) << r.err;
  }
}

TEST(EntryTest, FlagListDoesNotRevealSecrets) {
  const std::map<std::string, std::string> env = {
      {"VELNOR_COORDINATOR_API_TOKEN", "tok-0123456789"},
      {"VELNOR_COORDINATOR_CA_KEK", "a2VrLTAxMjM0NTY3ODlhYmNkZWYwMTIzNDU2Nzg5YWI="},
      {"VELNOR_COORDINATOR_DB_URL", "postgres://velnor:pw-0123456789@127.0.0.1/velnor"},
      {"VELNOR_COORDINATOR_RELAY_TOKEN", "relay-0123456789"},
      {"VELNOR_COORDINATOR_STORE", "/data/store.db"},
  };
  Outcome r = RunToEnd({.args = {"-no-such-flag"}, .env = env});
  ExpectFatal(r, "config_error", "parse flags: flag provided but not defined: -no-such-flag");
  for (const char* secret : {"tok-0123456789", "a2VrLTAx", "pw-0123456789", "relay-0123456789"}) {
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
    for (const auto& line : r.lines) EXPECT_EQ(line.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(r.err.find("  -db-url string\n    \tPostgreSQL connection URL; empty = no PostgreSQL (default is set; "
                       "value not shown)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("(default \"/data/store.db\")"), std::string::npos);
}

TEST(EntryTest, RequiredKEKThatIsBlankRefusesToStart) {
  Outcome r = RunToEnd({.args = {"-require-ca-kek", "-insecure-http"}, .env = {{"VELNOR_COORDINATOR_CA_KEK", "  \t "}}});
  ExpectFatal(r, "sshca_kek_required_production_mode", "");
  ASSERT_EQ(r.logs.size(), 1u);
  const json::Value& line = r.logs[0];
  EXPECT_EQ(LogText(line, "reason"),
            "RequireCAKEK is enabled but CAKEK is empty — refusing to start with a plaintext SSHCA on disk");
  std::string recovery = LogText(line, "recovery");
  EXPECT_NE(recovery.find("VELNOR_COORDINATOR_CA_KEK"), std::string::npos);
  EXPECT_NE(recovery.find("/etc/velnor/coordinator.kek"), std::string::npos);
  EXPECT_NE(recovery.find("sshca.key"), std::string::npos);
  EXPECT_NE(LogText(line, "finding"), "");
}

// A listener that holds the port, so that serving on it must fail whatever
// server is built.
class HeldPort {
 public:
  HeldPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~HeldPort() { close(fd_); }
  const std::string& addr() const { return addr_; }

 private:
  int fd_;
  std::string addr_;
};

TEST(EntryTest, ServerFailureIsFatal) {
  HeldPort held;
  Outcome r = RunToEnd({.args = {"--insecure-http", "--listen", held.addr()}});
  ASSERT_EQ(r.status, 1);
  ASSERT_NE(LastLine(r), nullptr);
  EXPECT_EQ(LogText(*LastLine(r), "msg"), "server_error");
  EXPECT_EQ(LogText(*LastLine(r), "level"), "fatal");
  EXPECT_NE(LogText(*LastLine(r), "error"), "");

  // TLS from files that do not exist cannot serve either.
  r = RunToEnd({.args = {"--tls-cert", "missing.crt", "--tls-key", "missing.key", "--listen", held.addr()}});
  ASSERT_EQ(r.status, 1);
  EXPECT_EQ(LogText(*LastLine(r), "msg"), "server_error");
}

TEST(EntryTest, MaintenanceWords) {
  Outcome r = RunToEnd({.args = {"--migrate-meshca", "-kek", "x"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.lines.empty()) << "no log line";
  EXPECT_NE(r.err.find("--migrate-meshca-table"), std::string::npos);
  EXPECT_TRUE(r.err.starts_with("migrate-meshca: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 6) << "the whole notice: " << r.err;

  for (const char* word : {"--migrate-sshca", "--migrate-meshca-table", "--rotate-meshca", "--rotate-sshca",
                           "--trust-remediation-until", "--prune-stale-host-keys"}) {
    r = RunToEnd({.args = {word}});
    ASSERT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << word;
    EXPECT_TRUE(r.lines.empty()) << word << ": the service must not start";
  }

  // Anything else goes to the settings loader.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case not_commands[] = {
      {{"--MIGRATE-MESHCA"}, "parse flags: flag provided but not defined: -MIGRATE-MESHCA"},
      {{"--migrate-meshca=1"}, "parse flags: flag provided but not defined: -migrate-meshca"},
      {{"-insecure-http=true", "--migrate-meshca"}, "parse flags: flag provided but not defined: -migrate-meshca"},
  };
  for (const auto& c : not_commands) {
    r = RunToEnd({.args = c.args});
    ExpectFatal(r, "config_error", c.error);
  }
}

// Needs a server that serves; skipped while only the stub is built.
TEST(EntryTest, SignalsEndTheServiceGracefully) {
  std::string addr = FreeLoopbackAddr();
  auto p = Process::Start({.args = {"--insecure-http", "--listen", addr}});
  ASSERT_TRUE(p) << p.error().message();
  auto& proc = **p;
  auto listening = proc.WaitForLog("http_listening", Duration::Seconds(30));
  if (!listening) {
    auto err = proc.WaitForLog("server_error", Duration::Seconds(1));
    if (err && LogText(*err, "error") == "http serving is not built") GTEST_SKIP() << "http serving is not built";
    FAIL() << "no http_listening line";
  }
  // The line comes just before the listener opens.
  bool up = false;
  for (int i = 0; i < 200 && !up; i++) {
    up = Fetch({.url = "http://" + addr + "/", .timeout = Duration::Seconds(2)}).has_value();
    if (!up) usleep(10000);
  }
  ASSERT_TRUE(up);
  proc.Signal(SIGTERM);
  proc.Signal(SIGINT);  // absorbed: the shutdown runs to its end
  EXPECT_EQ(proc.Wait(Duration::Seconds(40)), 0);
  EXPECT_TRUE(proc.WaitForLog("graceful_shutdown_complete", Duration::Seconds(1)));
}

}  // namespace
}  // namespace velnor::e2e
