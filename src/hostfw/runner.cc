/*
 * Resolves program names on PATH and runs them as child processes without a shell, either once
 * with all output collected or as a long-lived child fed one exchange at a time. Both ways build
 * the argument strings first, then the pipes, then spawn the child as leader of its own process
 * group, and close the child's ends in this process. A poll loop then moves the data, in waits of
 * at most 50 ms so that the end of the context is noticed. That end kills the whole group; the
 * child is reaped afterwards, so its pid is not used again.
 */
#include "hostfw/runner.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"

extern char** environ;

namespace velnor::hostfw {

// The first match in PATH order wins. A name with a slash is tested as it stands and not searched
// for; an empty name finds nothing.
std::optional<std::string> LookPath(std::string_view name) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    // Directories usually carry the execute bit too, so access alone would accept them; stat
    // follows symlinks, so a link to a program passes.
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return executable(p) ? std::optional<std::string>(p) : std::nullopt;
  }
  const char* path = getenv("PATH");
  for (std::string_view dir : Split(path != nullptr ? path : "", ":")) {
    // An empty PATH entry stands for the current directory: "nft" is then tried as "./nft".
    std::string p = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
    if (executable(p)) return p;
  }
  return std::nullopt;
}

namespace {

// Holds SIGPIPE back from this thread while in scope, dropping one that
// its writes raised (a write to a pipe's closed end raises it at the
// writing thread).
class PipeSignalBlock {
 public:
  // The mask belongs to this thread alone, whereas ignoring SIGPIPE would change it for the whole
  // process.
  PipeSignalBlock() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &saved_);
  }
  ~PipeSignalBlock() {
    sigset_t pipe, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // If the caller had SIGPIPE blocked already, a pending one may be its own and is left alone.
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1 && sigismember(&saved_, SIGPIPE) == 0) {
      timespec zero{0, 0};
      // The zero timeout takes the pending signal without waiting. This must come before the old
      // mask returns, or the signal would be delivered at that moment.
      while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  PipeSignalBlock(const PipeSignalBlock&) = delete;
  PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;

 private:
  sigset_t saved_;
};

// Every child leads a process group of its own, so that a deadline ends
// what it started too (a wrapper script's long command), not the child
// alone; a pipe held open by a process that survives the kill is waited
// for this long, no longer.
constexpr int kAfterKillWaitMs = 1000;

void KillGroup(pid_t pid) {
  // Negating 0 would signal the caller's own group, and negating -1 would aim at process 1.
  if (pid <= 0) return;
  if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
}

// How the child's status reads as an error; none for exit status 0.
std::optional<Error> StatusError(int status) {
  if (WIFSIGNALED(status)) return Errorf("signal: {}", strsignal(WTERMSIG(status)));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return Errorf("exit status {}", WEXITSTATUS(status));
  return std::nullopt;
}

// Owns the child and three descriptors. A positive pid_ means the child is not yet reaped; -1
// means the session is over for good.
class RealCommandSession : public CommandSession {
 public:
  RealCommandSession(pid_t pid, int in_fd, int out_fd, int err_fd)
      : pid_(pid), in_fd_(in_fd), out_fd_(out_fd), err_fd_(err_fd) {}
  ~RealCommandSession() override {
    // SIGKILL: the child gets no chance to write anything on its way out.
    if (pid_ > 0) Kill();
    for (int fd : {in_fd_, out_fd_, err_fd_}) {
      if (fd >= 0) close(fd);
    }
  }

  // Tells whether the child was reaped, not whether it still runs: one that died between exchanges
  // counts as alive until the next Exchange finds its outputs closed.
  bool Alive() const override { return pid_ > 0; }

  CommandOutput Exchange(const Context& ctx, std::string_view input, std::string_view until) override {
    CommandOutput out;
    if (pid_ <= 0) {
      out.error = Error("session ended");
      return out;
    }
    // Nothing has been sent yet, so a context that is over on entry fails this call but leaves the
    // child alive and the session usable.
    if (auto err = ctx.Err()) {
      out.error = *err;
      return out;
    }
    size_t written = 0;
    std::string err_text;
    char buf[65536];
    while (true) {
      // Tested on every round, so steady output cannot hold off the deadline. The child is killed
      // because the rest of a half-done answer would mix into the next one.
      if (ctx.Done()) {
        std::optional<Error> e = ctx.Err();
        Kill();
        out.error = e ? WrapWith(*e, "signal: killed") : Error("signal: killed");
        out.stderr_text = std::move(err_text);
        return out;
      }
      pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {in_fd_, POLLOUT, 0}};
      // Input stands last so that a count of 2 leaves it out. Once all is written, the writable
      // socket would otherwise wake poll at once, again and again.
      nfds_t n = written < input.size() ? 3 : 2;
      Duration left = ctx.Remaining();
      int wait_ms = 50;
      // With 200 ms left the wait is 50 ms, with 30 ms left it is 1 ms, and with nothing left it
      // is 0.
      if (left < Duration::Milliseconds(50)) wait_ms = left.count() <= 0 ? 0 : 1;
      if (poll(fds, n, wait_ms) < 0 && errno != EINTR) {
        // The message is built before Kill, whose system calls may change errno.
        out.error = Errorf("poll: {}", strerror(errno));
        Kill();
        out.stderr_text = std::move(err_text);
        return out;
      }
      bool ended = false;
      if (n == 3 && fds[2].revents != 0) {
        // A socket, so a child that is gone gives EPIPE, not SIGPIPE.
        ssize_t put = send(in_fd_, input.data() + written, input.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put > 0) written += static_cast<size_t>(put);
        // After a hard send error the input counts as written, which takes the socket out of the
        // poll; the loop goes on reading the child's last output up to its end.
        if (put < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      }
      if (fds[0].revents != 0) {
        ssize_t got = read(out_fd_, buf, sizeof buf);
        if (got > 0) out.stdout_text.append(buf, static_cast<size_t>(got));
        ended = ended || got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN);
      }
      if (fds[1].revents != 0) {
        ssize_t got = read(err_fd_, buf, sizeof buf);
        if (got > 0) {
          // The mark may be split over two reads, so the search steps back by its length: with 10
          // bytes held and a mark of 6, it starts at 4 instead of rescanning everything.
          size_t from = err_text.size() > until.size() ? err_text.size() - until.size() : 0;
          err_text.append(buf, static_cast<size_t>(got));
          size_t at = err_text.find(until, from);
          if (at != std::string::npos) {
            // Cuts off the mark and whatever came behind it in the same read.
            err_text.resize(at);
            out.stderr_text = std::move(err_text);
            return out;
          }
        }
        ended = ended || got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN);
      }
      // Tested after standard error was searched, so a mark that arrives in the round where an
      // output closes still completes the exchange.
      if (ended) break;
    }
    out.stderr_text = std::move(err_text);
    out.error = Reap(ctx);
    return out;
  }

 private:
  // Needs a positive pid_. Waiting for the killed child leaves no zombie, and -1 keeps later calls
  // from signalling a pid that the system may have given to another process.
  void Kill() {
    KillGroup(pid_);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  // The child closed its output: its status, or a kill at ctx's end.
  Error Reap(const Context& ctx) {
    int status = 0;
    while (true) {
      // Closed outputs do not prove that the child has exited, so this asks without blocking and
      // keeps watching the context.
      pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_ || (got < 0 && errno != EINTR)) break;
      if (ctx.Done()) {
        Kill();
        return Error("signal: killed");
      }
      // With no descriptors, poll is a plain 5 ms sleep.
      poll(nullptr, 0, 5);
    }
    pid_ = -1;
    // Even exit status 0 is an error here, because the child ended before the mark came.
    return StatusError(status).value_or(Error("exit status 0"));
  }

  pid_t pid_;
  int in_fd_, out_fd_, err_fd_;
};

// What exec needs of a command: name found on PATH, and its argument
// strings (name, then args).
struct Exec {
  std::string path;
  std::vector<std::string> args;
  // The argv of args, valid while this Exec is neither changed nor moved.
  std::vector<char*> Argv() {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // exec finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    return argv;
  }
};

Result<Exec> FindExec(std::string_view name, const std::vector<std::string>& args) {
  std::optional<std::string> path = LookPath(name);
  if (!path) return Fail(Errorf("exec: \"{}\": executable file not found in $PATH", name));
  // The resolved path is what gets run, while the child sees the name as the caller gave it as its
  // first argument.
  Exec e{std::move(*path), {std::string(name)}};
  e.args.insert(e.args.end(), args.begin(), args.end());
  return e;
}

// posix_spawn with the child's signals reset (a signal mask or an ignored
// SIGPIPE of the caller must not reach nft), as the leader of a new
// process group.
int Spawn(pid_t* pid, const std::string& path, const posix_spawn_file_actions_t* fa, char* const argv[],
          char* const envp[]) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Ignored signals stay ignored across exec, unlike handlers, so they have to be reset
  // explicitly.
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child's own pid the group id, which is what lets KillGroup address the group
  // by the negated pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  // posix_spawn returns the error number itself, so callers pass the result to strerror and do not
  // read errno.
  int rc = posix_spawn(pid, path.c_str(), fa, &attr, argv, envp);
  posix_spawnattr_destroy(&attr);
  return rc;
}

class RealCommandRunner : public CommandRunner {
 public:
  CommandOutput Run(const Context& ctx, std::string_view name, const std::optional<std::string>& stdin_text,
                    const std::vector<std::string>& args) override {
    CommandOutput out;
    if (auto err = ctx.Err()) {
      out.error = *err;
      return out;
    }
    auto exec = FindExec(name, args);
    if (!exec) {
      out.error = exec.error();
      return out;
    }
    std::vector<char*> argv = exec->Argv();

    // Input stays at -1 when there is no text, which later tells the cleanup and Pump that there
    // is nothing to close or feed. Close-on-exec keeps these ends out of children that other
    // threads start meanwhile; a stray write end would hold back end-of-file.
    int in[2] = {-1, -1}, o[2], e[2];
    if (pipe2(o, O_CLOEXEC) != 0) return Failed(out, "pipe");
    if (pipe2(e, O_CLOEXEC) != 0) {
      close(o[0]);
      close(o[1]);
      return Failed(out, "pipe");
    }
    if (stdin_text && pipe2(in, O_CLOEXEC) != 0) {
      for (int fd : {o[0], o[1], e[0], e[1]}) close(fd);
      return Failed(out, "pipe");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_text) {
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    // The duplicated descriptors 1 and 2 do not inherit close-on-exec, so they survive into the
    // program while the originals close.
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    pid_t pid = 0;
    int rc = Spawn(&pid, exec->path, &fa, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // While this process held the write ends, its own reads would never meet end-of-file. The read
    // end of the input goes too, so that writing to a child that is gone fails.
    close(o[1]);
    close(e[1]);
    if (in[0] >= 0) close(in[0]);
    if (rc != 0) {
      for (int fd : {o[0], e[0], in[1]}) {
        if (fd >= 0) close(fd);
      }
      out.error = Errorf("fork/exec {}: {}", exec->path, strerror(rc));
      return out;
    }
    // Pump takes over the three descriptors and closes them, and it reaps the child.
    Pump(ctx, pid, stdin_text, in[1], o[0], e[0], out);
    return out;
  }

  std::unique_ptr<CommandSession> StartSession(std::string_view name, const std::vector<std::string>& args,
                                               const std::vector<std::string>& env, CommandOutput* out) override {
    auto exec = FindExec(name, args);
    if (!exec) {
      out->error = exec.error();
      return nullptr;
    }
    std::vector<char*> argv = exec->Argv();
    std::vector<std::string> env_s(env.begin(), env.end());
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv = *e;
      bool replaced = false;
      for (const std::string& over : env) {
        size_t eq = over.find('=');
        // The comparison includes the equals sign: "PATH=/x" replaces "PATH=/bin" but not
        // "PATHEXT=a". An entry without one replaces nothing.
        replaced = replaced || (eq != std::string::npos && kv.substr(0, eq + 1) == std::string_view(over).substr(0, eq + 1));
      }
      if (!replaced) env_s.emplace_back(kv);
    }
    // The pointers are taken only once env_s is complete, as growing it could move the strings.
    std::vector<char*> envp;
    for (auto& kv : env_s) envp.push_back(kv.data());
    envp.push_back(nullptr);

    int in[2] = {-1, -1}, o[2] = {-1, -1}, e[2] = {-1, -1};
    auto close_all = [&] {
      for (int fd : {in[0], in[1], o[0], o[1], e[0], e[1]}) {
        if (fd >= 0) close(fd);
      }
    };
    // Standard input is a socket pair here, not a pipe, because Exchange relies on send flags to
    // avoid both SIGPIPE and blocking.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 || pipe2(o, O_CLOEXEC) != 0 ||
        pipe2(e, O_CLOEXEC) != 0) {
      out->error = Errorf("pipe: {}", strerror(errno));
      close_all();
      return nullptr;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    pid_t pid = 0;
    int rc = Spawn(&pid, exec->path, &fa, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    for (int* fd : {&in[0], &o[1], &e[1]}) {
      close(*fd);
      *fd = -1;
    }
    if (rc != 0) {
      out->error = Errorf("fork/exec {}: {}", exec->path, strerror(rc));
      close_all();
      return nullptr;
    }
    // Exchange reads on any poll event, and a read that finds nothing must return at once. The
    // input end needs no such flag, as each send asks for it.
    for (int fd : {o[0], e[0]}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return std::make_unique<RealCommandSession>(pid, in[1], o[0], e[0]);
  }

 private:
  static CommandOutput& Failed(CommandOutput& out, std::string_view what) {
    out.error = Errorf("{}: {}", what, strerror(errno));
    return out;
  }

  // Feeds stdin and drains both outputs until they close, killing the
  // child once ctx ends; then reaps it.
  static void Pump(const Context& ctx, pid_t pid, const std::optional<std::string>& stdin_text, int in_fd, int out_fd,
                   int err_fd, CommandOutput& out) {
    // A child that exits before reading all its input must not end this
    // process with SIGPIPE: the write fails with EPIPE instead.
    PipeSignalBlock no_sigpipe;
    size_t written = 0;
    if (in_fd >= 0) {
      // A blocking write could deadlock: the child stalls on a full output pipe that this thread
      // is not draining because it is itself stuck writing.
      fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
      if (stdin_text->empty()) {
        close(in_fd);
        in_fd = -1;
      }
    }
    bool killed = false;
    std::optional<Error> ctx_err;
    std::chrono::steady_clock::time_point give_up{};
    char buf[65536];
    while (out_fd >= 0 || err_fd >= 0) {
      if (!killed && ctx.Done()) {
        ctx_err = ctx.Err();
        KillGroup(pid);
        killed = true;
        give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAfterKillWaitMs);
      }
      // A process that left the group keeps the pipes: stop reading them.
      if (killed && std::chrono::steady_clock::now() >= give_up) break;
      pollfd fds[3];
      int n = 0;
      int out_i = -1, err_i = -1, in_i = -1;
      // Closed descriptors are left out, so positions shift: once standard output is closed,
      // standard error sits at 0. An index of -1 means not polled this round.
      if (out_fd >= 0) fds[out_i = n++] = {out_fd, POLLIN, 0};
      if (err_fd >= 0) fds[err_i = n++] = {err_fd, POLLIN, 0};
      if (in_fd >= 0) fds[in_i = n++] = {in_fd, POLLOUT, 0};
      // Short waits keep the deadline check close without a timer thread.
      Duration left = ctx.Remaining();
      int wait_ms = 50;
      // After the kill no time remains, and a wait of 0 would spin, so the full 50 ms is used
      // until the outputs close or give_up passes.
      if (!killed && left < Duration::Milliseconds(50)) wait_ms = left.count() <= 0 ? 0 : 1;
      if (poll(fds, static_cast<nfds_t>(n), wait_ms) < 0 && errno != EINTR) break;
      auto drain = [&](int& fd, int i, std::string& into) {
        // Any event leads to a read, since a hangup can come without readable data and only the
        // read of 0 bytes shows the end.
        if (i < 0 || fds[i].revents == 0) return;
        ssize_t got = read(fd, buf, sizeof buf);
        if (got > 0) {
          into.append(buf, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          close(fd);
          fd = -1;
        }
      };
      drain(out_fd, out_i, out.stdout_text);
      drain(err_fd, err_i, out.stderr_text);
      if (in_i >= 0 && fds[in_i].revents != 0) {
        ssize_t put = (fds[in_i].revents & POLLOUT) != 0
                          ? write(in_fd, stdin_text->data() + written, stdin_text->size() - written)
                          : -1;
        // A pipe may take only part: if 65536 of 100000 bytes go in, later rounds send the other
        // 34464 from that offset.
        if (put > 0) written += static_cast<size_t>(put);
        if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == stdin_text->size()) {
          // Closing is what gives the child end-of-file, which a program reading a whole script
          // from standard input waits for.
          close(in_fd);
          in_fd = -1;
        }
      }
    }
    // Descriptors remain open here if the loop gave up early or the child closed its outputs
    // without taking all its input.
    for (int fd : {in_fd, out_fd, err_fd}) {
      if (fd >= 0) close(fd);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Once the kill was sent, the context's end is reported whatever the exit status says; output
    // collected so far is kept.
    if (killed) {
      out.error = ctx_err ? WrapWith(*ctx_err, "signal: killed") : Error("signal: killed");
    } else {
      out.error = StatusError(status);
    }
  }
};

}  // namespace

std::shared_ptr<CommandRunner> NewRealCommandRunner() { return std::make_shared<RealCommandRunner>(); }

}  // namespace velnor::hostfw
