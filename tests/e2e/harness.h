// End-to-end test harness: runs the built coordinator as a child process in
// a temporary working directory, watches its JSON log on standard output,
// and talks HTTP to it over loopback.
//
//   auto p = e2e::Process::Start({.args = {"--insecure-http", "--listen", addr}});
//   ASSERT_TRUE(p) << p.error().message();
//   ASSERT_TRUE((*p)->WaitForLog("http_listening"));
//   auto r = e2e::Fetch({.url = "http://" + addr + "/healthz"});
//   (*p)->Signal(SIGTERM);
//   EXPECT_EQ((*p)->Wait(), 0);
//
// Everything here is thread-safe; no call sleeps longer than it must.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace velnor::e2e {

// $VELNOR_TEST_BINARY_DIR/src/cmd/coordinator/coordinator (CTest sets the
// variable); "" when the variable is unset.
std::string CoordinatorPath();

// A free TCP (or UDP) port on 127.0.0.1 at the time of the call.
int FreePort();
int FreeUDPPort();
// "127.0.0.1:<FreePort()>".
std::string FreeLoopbackAddr();

// A folder of the test's own under the system's temporary folder, for
// files that outlive one process; removed with its contents on destruction.
// Its path is "" when it could not be made.
class TempDir {
 public:
  // The folder is named <prefix>-XXXXXX.
  explicit TempDir(std::string_view prefix = "velnor-e2e");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name.
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

struct StartOptions {
  std::vector<std::string> args{};           // after the program name
  // The child's whole environment (with VELNOR_COORDINATOR_IDENTITY and
  // VELNOR_WAF_CHALLENGE_SECRET_FILE in its working directory unless
  // given)...
  std::map<std::string, std::string> env{};
  bool inherit_env = false;                  // ...unless this adds env to the test's own
  std::string binary{};                      // default: CoordinatorPath()
};

class Process {
 public:
  // Starts the binary with its working directory set to a new temporary
  // directory. Fails when the binary cannot be started.
  static Result<std::unique_ptr<Process>> Start(StartOptions opts);
  // Kills the child if it still runs (SIGKILL), reaps it and removes the
  // working directory.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The child's working directory (exists until destruction).
  const std::string& dir() const { return dir_; }

  // Sends sig to the child (ignored once it has been reaped).
  void Signal(int sig);
  // The exit status (0..255), or 128 + signal number when a signal ended the
  // child; nullopt when it is still running after timeout.
  std::optional<int> Wait(Duration timeout = Duration::Seconds(30));
  bool Exited();

  // The first log line whose "msg" is msg, parsed; waits for it up to
  // timeout. nullopt on timeout, or once standard output has closed without
  // such a line.
  std::optional<json::Value> WaitForLog(std::string_view msg, Duration timeout = Duration::Seconds(30));
  // Every standard-output line so far (without line feeds), and those that
  // are JSON objects, parsed.
  std::vector<std::string> StdoutLines();
  std::vector<json::Value> Logs();
  // Standard error so far.
  std::string Stderr();
  // Waits until both output streams have closed (the child and anything it
  // started have exited); false on timeout.
  bool WaitOutputClosed(Duration timeout = Duration::Seconds(30));

  struct State;

 private:
  Process() = default;
  pid_t pid_ = -1;
  std::string dir_;
  std::shared_ptr<State> state_;
};

// The coordinator serving plain HTTP on a loopback port.
struct Serving {
  std::unique_ptr<Process> proc;
  std::string addr;  // "127.0.0.1:<port>"
  std::string URL(std::string_view path) const { return "http://" + addr + std::string(path); }
};

// Starts the coordinator with opts plus "--insecure-http --listen <a free
// loopback address>" and waits until it answers "/healthz". Errors: it did
// not start, logged no "http_listening" (the error carries its last output
// line) or never opened the listener.
Result<Serving> Serve(StartOptions opts);

// The whole file at path; "" when it cannot be read.
std::string ReadFile(const std::string& path);

// The indented lines between "<!-- name -->" and "<!-- /name -->" of the
// file at readme_path, each without its four-space indent; "" when the
// markers are missing.
std::string ReadmeBlock(const std::string& readme_path, std::string_view name);

// The standard output of sh -c cmd; its wait status in *status when given.
std::string ShellOutput(const std::string& cmd, int* status = nullptr);

// The string member key of the JSON object body; "" when absent or not a
// string, or when body is not an object.
std::string JSONField(const std::string& body, const char* key);

// The text of field key of a log line, or "" when absent or not a text.
std::string LogText(const json::Value& line, std::string_view key);

struct TLSOptions {
  std::string ca_file{};      // trust only this CA (PEM); empty: the system store
  std::string client_cert{};  // PEM client certificate...
  std::string client_key{};   // ...and its key
  std::string min_version{};  // "1.0", "1.1", "1.2", "1.3" or "" (library default)
  std::string max_version{};  // same, upper bound
  bool insecure = false;    // skip certificate and host-name checks
};

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  TLSOptions tls{};
  // curl --resolve entries, "host:port:127.0.0.1", to reach test host names.
  std::vector<std::string> resolve{};
  bool http2 = false;  // offer h2 (over TLS through ALPN); else HTTP/1.1
  Duration timeout = Duration::Seconds(30);
  // Receives body bytes as they arrive (server-sent events); returning
  // false ends the transfer, which is then not an error. The response's
  // body stays empty when set.
  std::function<bool(std::string_view)> on_body{};
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  // The first value of header name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

// Sends one request (never through a proxy). Fails on connection and TLS
// errors and timeouts, with curl's message; any HTTP status is a success.
Result<HttpResponse> Fetch(const HttpRequest& req);

}  // namespace velnor::e2e
