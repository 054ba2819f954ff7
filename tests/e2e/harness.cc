/*
 * Runs a program as a child process and lets a test watch its output and speak HTTP to it over
 * loopback. Process::Start spawns the child with pipes on its output streams, then starts two
 * reader threads and a reaper thread. These fill one mutex-guarded State and notify its condition
 * variable, on which the waiting methods block until their predicate holds or a deadline passes.
 * Serve builds on this: it picks a port, starts the child, waits for a log line, then polls with
 * Fetch, a blocking libcurl request. The remaining helpers read files, shell output and JSON
 * fields.
 */
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/strings.h"

extern char** environ;

namespace velnor::e2e {

std::string CoordinatorPath() {
  const char* dir = std::getenv("VELNOR_TEST_BINARY_DIR");
  if (dir == nullptr || *dir == '\0') return "";
  return std::string(dir) + "/src/cmd/coordinator/coordinator";
}

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp overwrites the six X characters in place, so tmpl must be a writable buffer and holds
  // the real path afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  path_ = mkdtemp(tmpl.data()) ? tmpl : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

namespace {

int AnyLoopbackPort(int type);

// The kernel may hand a just-closed port out again, so calls in a row could
// give one port to two servers; a port is given once per process.
int FreeLoopbackPort(int type) {
  static std::mutex mu;
  // Keyed by socket type as well as number, since TCP and UDP ports are separate spaces: TCP 40001
  // and UDP 40001 can both be given.
  static std::set<std::pair<int, int>> given;
  std::lock_guard lock(mu);
  for (;;) {
    int port = AnyLoopbackPort(type);
    // A repeated port makes insert report false and the loop asks again. A failure (-1) is
    // returned at once and not recorded, so it can be reported on later calls too.
    if (port < 0 || given.insert({type, port}).second) return port;
  }
}

int AnyLoopbackPort(int type) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to choose a free port at bind; getsockname then reads back which one it
  // chose.
  addr.sin_port = 0;
  int port = -1;
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  // Closing frees the port for the server under test, but also for other processes, so the number
  // is a hint and not a reservation. Serve retries for this reason.
  close(fd);
  return port;
}

// Counts on the steady clock, so a change of the system's wall time neither shortens nor stretches
// a wait.
std::chrono::steady_clock::time_point DeadlineAfter(Duration d) {
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(d.count());
}

}  // namespace

int FreePort() { return FreeLoopbackPort(SOCK_STREAM); }
int FreeUDPPort() { return FreeLoopbackPort(SOCK_DGRAM); }
std::string FreeLoopbackAddr() { return "127.0.0.1:" + std::to_string(FreePort()); }

// Shared with the reader and reaper threads, which may outlive nothing: the
// destructor joins them.
struct Process::State {
  // Guards the data fields below. The thread handles are outside it: Start sets them and the
  // destructor joins them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  // Standard output received after the last line feed; it is not visible in lines until its line
  // feed or end of file arrives.
  std::string partial;
  std::string err;
  bool out_closed = false;
  bool err_closed = false;
  bool exited = false;
  // Meaningful once exited is true; the reaper sets both under one lock.
  int status = -1;
  std::thread out_reader, err_reader, reaper;
};

namespace {

// Runs on its own thread until end of file or a read error, then closes fd, which it owns.
// Standard output is cut into lines, while standard error is kept as one text.
void ReadStream(Process::State* st, int fd, bool is_stdout) {
  char buf[8192];
  while (true) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // Taken after read returns, so a silent child does not block the callers that need the lock.
    std::lock_guard lock(st->mu);
    if (n <= 0) {
      if (is_stdout) {
        // A last line without a line feed still counts. It is pushed before out_closed is set,
        // under the same lock, so a waiter that sees the stream closed has every line.
        if (!st->partial.empty()) st->lines.push_back(std::exchange(st->partial, {}));
        st->out_closed = true;
      } else {
        st->err_closed = true;
      }
      st->cv.notify_all();
      break;
    }
    if (is_stdout) {
      st->partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      // One read may hold several lines or part of one: "a\nb" after a partial "x" pushes "xa" and
      // leaves "b" for the next read.
      while ((nl = st->partial.find('\n')) != std::string::npos) {
        st->lines.push_back(st->partial.substr(0, nl));
        st->partial.erase(0, nl + 1);
      }
    } else {
      st->err.append(buf, static_cast<size_t>(n));
    }
    st->cv.notify_all();
  }
  close(fd);
}

std::optional<json::Value> ParseObject(const std::string& line) {
  auto v = json::Parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  return *v;
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(StartOptions opts) {
  std::string binary = opts.binary.empty() ? CoordinatorPath() : opts.binary;
  if (binary.empty()) return Fail("VELNOR_TEST_BINARY_DIR is not set");
  char tmpl[] = "/tmp/velnor-e2e-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return Fail(Errorf("mkdtemp: {}", strerror(errno)));

  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<Process> p(new Process());
  p->dir_ = tmpl;
  p->state_ = std::make_shared<State>();

  std::vector<std::string> argv_s{binary};
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  std::map<std::string, std::string> env;
  if (opts.inherit_env) {
    for (char** e = environ; *e != nullptr; e++) {
      std::string_view kv(*e);
      size_t eq = kv.find('=');
      // Splits at the first '=', so "A=b=c" becomes A with the value "b=c".
      if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
  }
  // Applied after the inherited variables, so opts.env wins where both name the same key.
  for (const auto& [k, v] : opts.env) env[k] = v;
  // The coordinator keeps its own mesh identity in a file; each child gets
  // its own, not the one in /var/lib the default names.
  if (!env.contains("VELNOR_COORDINATOR_IDENTITY") &&
      std::find(opts.args.begin(), opts.args.end(), "--identity") == opts.args.end()) {
    env["VELNOR_COORDINATOR_IDENTITY"] = p->dir_ + "/remote_ssh_mesh_identity.json";
  }
  // The WAF's challenge key goes into the child's own folder, not the
  // system default under /var/lib.
  if (!env.contains("VELNOR_WAF_CHALLENGE_SECRET_FILE")) {
    env["VELNOR_WAF_CHALLENGE_SECRET_FILE"] = p->dir_ + "/challenge.secret";
  }
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  // These arrays point into the strings of argv_s and env_s, so neither vector may change from
  // here until posix_spawn returns. Both arrays must end in a null pointer.
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  // O_CLOEXEC keeps these descriptors out of other children spawned at the same time. Such a child
  // would hold a write end open and delay end of file for the reader. The dup2 copies made below
  // do not carry the flag, so the child keeps its standard streams.
  if (pipe2(out, O_CLOEXEC) != 0) return Fail("pipe failed");
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return Fail("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  // Sets the directory in the child alone; the test's own working directory, shared by all its
  // threads, stays as it is.
  posix_spawn_file_actions_addchdir_np(&fa, p->dir_.c_str());
  // The child starts with default signal handling whatever the test blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  // Both a blocked mask and ignored signals survive exec, so they are reset separately: the empty
  // mask unblocks everything, and the defaults set restores the three signals listed.
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int rc = posix_spawn(&pid, binary.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its copies of the write ends, or the readers would not see end of file
  // after the child exits.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    std::filesystem::remove_all(p->dir_);
    return Fail(Errorf("spawn {}: {}", binary, strerror(rc)));
  }
  p->pid_ = pid;
  // The threads hold a plain pointer, which stays valid because the destructor joins them before
  // state_ is released.
  State* st = p->state_.get();
  st->out_reader = std::thread(ReadStream, st, out[0], true);
  st->err_reader = std::thread(ReadStream, st, err[0], false);
  st->reaper = std::thread([st, pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(st->mu);
    st->exited = true;
    // Death by SIGKILL (9) gives 137, as a shell would report it.
    st->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    st->cv.notify_all();
  });
  return p;
}

Process::~Process() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->exited) kill(pid_, SIGKILL);
  }
  // The reaper ends when the child does. The readers end at end of file, which needs every holder
  // of the write ends to be gone, including processes the child started. The folder is removed
  // after that.
  state_->reaper.join();
  state_->out_reader.join();
  state_->err_reader.join();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void Process::Signal(int sig) {
  // Holding the lock keeps the reaper from reaping in between, so the pid
  // cannot have been reused.
  std::lock_guard lock(state_->mu);
  if (!state_->exited) kill(pid_, sig);
}

std::optional<int> Process::Wait(Duration timeout) {
  std::unique_lock lock(state_->mu);
  // The predicate is checked before the first sleep, so a child that has already exited returns at
  // once, and repeated calls give the same status.
  if (!state_->cv.wait_until(lock, DeadlineAfter(timeout), [&] { return state_->exited; })) return std::nullopt;
  return state_->status;
}

bool Process::Exited() {
  std::lock_guard lock(state_->mu);
  return state_->exited;
}

std::optional<json::Value> Process::WaitForLog(std::string_view msg, Duration timeout) {
  std::unique_lock lock(state_->mu);
  // Lives across wakeups so that each line is parsed once per call. It starts at 0, so a line
  // logged before the call is found too, and a second call for the same msg finds the same line
  // again.
  size_t seen = 0;
  std::optional<json::Value> found;
  state_->cv.wait_until(lock, DeadlineAfter(timeout), [&] {
    for (; seen < state_->lines.size(); seen++) {
      auto v = ParseObject(state_->lines[seen]);
      if (v && LogText(*v, "msg") == msg) {
        found = std::move(v);
        return true;
      }
    }
    // Ends the wait early with found still empty, since no more lines can come.
    return state_->out_closed;
  });
  return found;
}

std::vector<std::string> Process::StdoutLines() {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

std::vector<json::Value> Process::Logs() {
  std::vector<json::Value> out;
  // Works on a copy of the lines, so parsing happens without the lock and does not hold up the
  // reader.
  for (const auto& line : StdoutLines()) {
    if (auto v = ParseObject(line)) out.push_back(std::move(*v));
  }
  return out;
}

std::string Process::Stderr() {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

bool Process::WaitOutputClosed(Duration timeout) {
  std::unique_lock lock(state_->mu);
  // Separate from Wait because the exit may be noticed before the readers have drained the pipes;
  // wait here before judging the final output.
  return state_->cv.wait_until(lock, DeadlineAfter(timeout), [&] { return state_->out_closed && state_->err_closed; });
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  // An empty file and an unreadable one both give "", so a caller cannot tell them apart.
  text << in.rdbuf();
  return text.str();
}

std::string ShellOutput(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = pclose(p);
  // The raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS; on Linux exit code 1
  // reads as 256. It is left untouched when popen fails.
  if (status != nullptr) *status = st;
  return out;
}

std::string JSONField(const std::string& body, const char* key) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return "";
  const auto* f = v->as_object().if_contains(key);
  return f && f->is_string() ? std::string(f->as_string()) : "";
}

std::string ReadmeBlock(const std::string& readme_path, std::string_view name) {
  std::string readme = ReadFile(readme_path);
  std::string open = "<!-- " + std::string(name) + " -->\n";
  std::string close = "<!-- /" + std::string(name) + " -->";
  size_t a = readme.find(open);
  size_t b = readme.find(close);
  if (a == std::string::npos || b == std::string::npos || b < a) return "";
  std::string out;
  // The text starts after the opening marker and its line feed. With name "x" that marker is 11
  // characters, so a = 10 and b = 40 give 19 characters from offset 21.
  std::istringstream lines(readme.substr(a + open.size(), b - a - open.size()));
  // Strips one indent level: six leading spaces become two, and a line with fewer than four is
  // kept whole.
  for (std::string line; std::getline(lines, line);) out += (line.starts_with("    ") ? line.substr(4) : line) + "\n";
  return out;
}

std::string LogText(const json::Value& line, std::string_view key) {
  if (!line.is_object()) return "";
  const auto* v = line.as_object().if_contains(key);
  if (v == nullptr || !v->is_string()) return "";
  return std::string(v->as_string());
}

Result<Serving> Serve(StartOptions opts) {
  // Now and then the free port is another process's by the time the
  // coordinator binds it (many tests pick ports at once): a coordinator
  // that exits after it said it listens is started again on another port.
  std::string last;
  // Just one case leads to another attempt: the child logged the line and then exited before
  // answering. The other failures return at once.
  for (int attempt = 0; attempt < 3; attempt++) {
    Serving s;
    s.addr = FreeLoopbackAddr();
    // A fresh copy for each attempt, so the arguments of an earlier try do not pile up in opts.
    StartOptions o = opts;
    o.args.insert(o.args.end(), {"--insecure-http", "--listen", s.addr});
    VELNOR_ASSIGN_OR_RETURN(s.proc, Process::Start(std::move(o)));
    if (!s.proc->WaitForLog("http_listening")) {
      // Lets the readers finish if the child is exiting, so that the last line quoted is really
      // its last.
      s.proc->WaitOutputClosed(Duration::Seconds(5));
      auto lines = s.proc->StdoutLines();
      return Fail("no http_listening line; last line: " + (lines.empty() ? s.proc->Stderr() : lines.back()));
    }
    // The line is written just before the socket opens: connect until it
    // answers (a refused connection fails at once).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && !s.proc->Exited()) {
      // Any HTTP status counts as an answer, because Fetch fails on transport errors alone.
      if (Fetch({.url = s.URL("/healthz"), .timeout = Duration::Seconds(5)})) return s;
      usleep(10000);
    }
    if (!s.proc->Exited()) return Fail("the listener did not open");
    s.proc->WaitOutputClosed(Duration::Seconds(5));
    auto lines = s.proc->StdoutLines();
    last = "the coordinator exited before it answered on " + s.addr + "; last line: " +
           (lines.empty() ? s.proc->Stderr() : lines.back());
  }
  return Fail(last);
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return "";
}

namespace {

// Handed to both curl callbacks as their user pointer. It lives on Fetch's stack, which is enough
// because the transfer is finished when curl_easy_perform returns.
struct Transfer {
  const HttpRequest* req;
  HttpResponse* resp;
  bool stopped = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A new status line (after 1xx or a redirect) starts a fresh header set.
  if (line.starts_with("HTTP/")) {
    t->resp->headers.clear();
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp->headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                  std::string(TrimSpace(line.substr(colon + 1))));
  }
  // The callback must report every byte as handled; any other count makes curl abort the transfer.
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * n);
  if (t->req->on_body) {
    if (!t->req->on_body(chunk)) {
      // Returning 0 makes curl fail with CURLE_WRITE_ERROR; this flag lets Fetch tell a wanted
      // stop from a real error.
      t->stopped = true;
      return 0;
    }
  } else {
    t->resp->body.append(chunk);
  }
  return size * n;
}

// An unknown version text falls back to the library default, as an empty one does, and so gives no
// error.
long MinTLS(std::string_view v) {
  if (v == "1.0") return CURL_SSLVERSION_TLSv1_0;
  if (v == "1.1") return CURL_SSLVERSION_TLSv1_1;
  if (v == "1.2") return CURL_SSLVERSION_TLSv1_2;
  if (v == "1.3") return CURL_SSLVERSION_TLSv1_3;
  return CURL_SSLVERSION_DEFAULT;
}

long MaxTLS(std::string_view v) {
  if (v == "1.0") return CURL_SSLVERSION_MAX_TLSv1_0;
  if (v == "1.1") return CURL_SSLVERSION_MAX_TLSv1_1;
  if (v == "1.2") return CURL_SSLVERSION_MAX_TLSv1_2;
  if (v == "1.3") return CURL_SSLVERSION_MAX_TLSv1_3;
  return CURL_SSLVERSION_MAX_DEFAULT;
}

}  // namespace

Result<HttpResponse> Fetch(const HttpRequest& req) {
  static std::once_flag init;
  // Global setup must run once before any handle is made, and Fetch may be called from several
  // threads at the same time.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Fail("curl_easy_init failed");
  HttpResponse resp;
  Transfer t{&req, &resp};
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  for (const auto& [k, v] : req.headers) {
    // "Name;" sends a header with an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  for (const auto& r : req.resolve) resolve = curl_slist_append(resolve, r.c_str());

  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals for timeouts, which would be unsound in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Limits the whole transfer, not just the connection, so a stream read through on_body must also
  // end within it.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.Milliseconds()));
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, req.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (req.method == "HEAD") {
    // Tells curl to expect no body; with just the method name changed it would wait for the bytes
    // that Content-Length announces.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    // POSTFIELDS below would turn the request into a POST, so the method is named here, also for a
    // GET that carries a body.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || (req.method != "GET" && req.method != "HEAD")) {
    // Curl keeps this pointer and does not copy the data; req outlives the transfer. The explicit
    // size allows zero bytes in the body, and a POST without a body is sent with length 0.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  if (headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (resolve != nullptr) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  const TLSOptions& tls = req.tls;
  if (!tls.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, tls.ca_file.c_str());
  if (!tls.client_cert.empty()) curl_easy_setopt(curl, CURLOPT_SSLCERT, tls.client_cert.c_str());
  if (!tls.client_key.empty()) curl_easy_setopt(curl, CURLOPT_SSLKEY, tls.client_key.c_str());
  // The minimum and maximum occupy different bits of one option, so they are combined with OR and
  // must be set in a single call.
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, MinTLS(tls.min_version) | MaxTLS(tls.max_version));
  if (tls.insecure) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  // Both lists have to stay alive until the transfer is over, as curl refers to them without
  // copying.
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(curl);
  // A write error is forgiven when on_body asked to stop; the status and headers received so far
  // are then returned as a success.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped)) {
    return Fail(Errorf("{} {}: {}", req.method, req.url, curl_easy_strerror(rc)));
  }
  return resp;
}

}  // namespace velnor::e2e
