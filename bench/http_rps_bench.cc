// Requests per second on "/healthz" through the whole middleware chain
// (request log to /dev/null), against nginx serving a small static file,
// both loaded by wrk with the same settings in the same run.
//
//   build/bench/bench/http_rps_bench [--threads=2] [--connections=64] [--duration=5]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "core/health.h"
#include "core/http_server.h"
#include "core/middleware.h"

extern char** environ;

namespace {

using namespace velnor;
using namespace velnor::core;

std::string Flag(int argc, char** argv, const std::string& name, const std::string& def) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--" + name + "=", 0) == 0) return a.substr(name.size() + 3);
  }
  return def;
}

// Runs argv, returns its standard output.
std::string Capture(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  std::string out;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) {
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    waitpid(pid, nullptr, 0);
  } else {
    close(fds[1]);
  }
  close(fds[0]);
  posix_spawn_file_actions_destroy(&fa);
  return out;
}

double RequestsPerSec(const std::string& wrk_out) {
  auto p = wrk_out.find("Requests/sec:");
  if (p == std::string::npos) return 0;
  return std::atof(wrk_out.c_str() + p + 13);
}

int FreePort() {
  http::Server probe([](http::ResponseWriter&, http::Request&) {});
  if (!probe.Listen("127.0.0.1:0")) return 0;
  std::string a = probe.Addr();
  return std::atoi(a.c_str() + a.rfind(':') + 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string threads = Flag(argc, argv, "threads", "2");
  std::string conns = Flag(argc, argv, "connections", "64");
  std::string duration = Flag(argc, argv, "duration", "5");
  int io_threads = std::atoi(Flag(argc, argv, "io_threads", "4").c_str());
  int workers = std::atoi(Flag(argc, argv, "workers", "64").c_str());

  std::string here = std::filesystem::path(__FILE__).parent_path().string();
  if (std::system((here + "/http_tools.sh").c_str()) != 0) {
    std::fprintf(stderr, "cannot install wrk and nginx\n");
    return 1;
  }
  std::string nginx = access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";

  // Our server: the coordinator's chain with the log on /dev/null.
  int devnull = open("/dev/null", O_WRONLY);
  FdSink sink(devnull);
  Logger log("coordinator", &sink);
  auto mux = http::NewMuxWithReady("coordinator", nullptr);
  http::Handler chain = http::WrapHandlerWithRecovery(
      &log, http::WrapHandlerWithSecurityHeaders(http::WrapHandlerWithLogging(&log, http::MuxHandler(mux))));
  http::ServerOptions opts;
  opts.io_threads = io_threads;
  opts.max_workers = workers;
  http::Server server(chain, opts);
  if (!server.Listen("127.0.0.1:0")) return 1;
  std::thread serving([&] { server.Serve().IgnoreError("the benchmark measures the answers"); });
  std::string ours = "http://" + server.Addr() + "/healthz";

  // nginx with as many workers as we have I/O threads, a small file, and
  // its access log on /dev/null as well.
  std::string dir = std::filesystem::temp_directory_path() / "velnor-bench-nginx-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return 1;
  chmod(dir.c_str(), 0755);
  std::ofstream(dir + "/healthz") << "ok";
  int port = FreePort();
  std::ofstream(dir + "/nginx.conf") << "worker_processes " << io_threads << ";\n"
                                     << "daemon off;\nerror_log " << dir << "/error.log;\npid " << dir
                                     << "/nginx.pid;\nuser root;\n"
                                     << "events { worker_connections 4096; }\n"
                                     << "http { access_log /dev/null; keepalive_requests 100000;\n"
                                     << "  client_body_temp_path " << dir << "; proxy_temp_path " << dir
                                     << "; fastcgi_temp_path " << dir << "; uwsgi_temp_path " << dir
                                     << "; scgi_temp_path " << dir << ";\n"
                                     << "  server { listen 127.0.0.1:" << port << "; root " << dir
                                     << "; location / { } } }\n";
  pid_t nginx_pid;
  std::vector<std::string> nargs = {nginx, "-c", dir + "/nginx.conf", "-p", dir};
  std::vector<char*> nargv;
  for (auto& a : nargs) nargv.push_back(a.data());
  nargv.push_back(nullptr);
  if (posix_spawnp(&nginx_pid, nargv[0], nullptr, nullptr, nargv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start nginx\n");
    return 1;
  }
  std::string theirs = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
  for (int i = 0; i < 200 && Capture({"wrk", "-t1", "-c1", "-d1s", theirs}).find("Requests/sec") == std::string::npos;
       ++i) {
    usleep(20000);
  }

  std::vector<std::string> wrk = {"wrk", "-t" + threads, "-c" + conns, "-d" + duration + "s"};
  auto run = [&](const std::string& url) {
    auto args = wrk;
    args.push_back(url);
    Capture({"wrk", "-t1", "-c4", "-d1s", url});  // warm-up
    return Capture(args);
  };
  std::string ours_out = run(ours);
  std::string theirs_out = run(theirs);
  double a = RequestsPerSec(ours_out), b = RequestsPerSec(theirs_out);

  std::printf("wrk -t%s -c%s -d%ss, %d I/O threads / nginx workers, %d handler workers, %u cores\n",
              threads.c_str(), conns.c_str(), duration.c_str(), io_threads, workers,
              std::thread::hardware_concurrency());
  std::printf("coordinator /healthz (full chain): %10.0f req/s\n", a);
  std::printf("nginx static file:                 %10.0f req/s\n", b);
  std::printf("ratio: %.2f (goal >= 0.50)\n", b > 0 ? a / b : 0.0);
  std::printf("--- coordinator\n%s--- nginx\n%s", ours_out.c_str(), theirs_out.c_str());

  kill(nginx_pid, SIGQUIT);
  waitpid(nginx_pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  server.Shutdown(Duration::Seconds(5)).IgnoreError("benchmark teardown");
  serving.join();
  return 0;
}
