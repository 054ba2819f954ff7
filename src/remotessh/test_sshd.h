// A real OpenSSH sshd on a free loopback port for tests and benchmarks
// (needs root and /usr/sbin/sshd): its own host keys ("host" and
// "other"), the given authorized_keys, extra configuration lines, and its
// output in sshd.log of its folder.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace velnor::remotessh::testing {

// A connected TCP socket to 127.0.0.1:port, or -1.
inline int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An sshd on a loopback port (a free one unless given) that accepts the
// authorized key lines for root (no authorized keys file at all when
// authorized is empty) and serves the host key named host_key ("host" or
// "other"); extra lines go into its configuration.
class SSHD {
 public:
  SSHD(const std::string& dir, const std::string& authorized, const std::string& extra = "", int use_port = 0,
       const char* host_key = "host")
      : dir_(dir) {
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories("/run/sshd");
    for (const char* k : {"host", "other"}) {
      std::string f = dir + "/" + k;
      if (!std::filesystem::exists(f)) {
        std::string cmd = "ssh-keygen -q -t ed25519 -N '' -f " + f + " >/dev/null";
        if (std::system(cmd.c_str()) != 0) return;
      }
    }
    std::ofstream(dir + "/authorized_keys") << authorized << "\n";
    port = use_port > 0 ? use_port : FreePort();
    std::ofstream cfg(dir + "/sshd_config");
    cfg << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << dir << "/" << host_key << "\nPidFile " << dir
        << "/sshd.pid\nAuthorizedKeysFile " << (authorized.empty() ? "none" : dir + "/authorized_keys")
        << "\nPermitRootLogin yes\n"
        << "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
        << "PrintMotd no\nPrintLastLog no\nLogLevel ERROR\n"
        // Sessions get a shell without the machine's startup files: a
        // profile that waits on a lock (pyenv's rehash lock, left behind by
        // a session ended mid-login) stalls every later login by a minute.
        // Debian's bash reads ~/.bashrc for any first-level shell under
        // sshd, the one that runs ForceCommand too, unless SHLVL says it is
        // nested. A Match block in extra overrides the command.
        << "SetEnv SHLVL=1\nForceCommand exec /bin/bash --noprofile --norc -i\n"
        << extra;
    cfg.close();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Its own group, and its output in a file: no session child keeps
      // the test's pipes open.
      ::setpgid(0, 0);
      int log = ::open((dir + "/sshd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(log, 1);
      ::dup2(log, 2);
      std::string c = dir + "/sshd_config";
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", c.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200; i++) {
      int fd = Connect(port);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~SSHD() { Stop(); }
  // Ends the server and every session it runs.
  void Stop() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::string HostKeyLine(const char* which = "host") const { return ReadText(dir_ + "/" + which + ".pub"); }
  int port = 0;

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace velnor::remotessh::testing
