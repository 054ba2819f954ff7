// A TCP connection standing in for a mesh stream, for tests and
// benchmarks that put the gateway's SSH client in front of a loopback sshd.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "remotessh/conn.h"

namespace velnor::remotessh::testing {

class TCPConn : public MeshConn {
 public:
  explicit TCPConn(int fd) : fd_(fd) {}
  ~TCPConn() override { ::close(fd_); }
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail("read failed");
      return static_cast<size_t>(r);
    }
  }
  Status Write(std::string_view d) override {
    while (!d.empty()) {
      ssize_t r = ::send(fd_, d.data(), d.size(), MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return Fail("write failed");
      d.remove_prefix(static_cast<size_t>(r));
    }
    return Ok();
  }
  Status Close() override {
    ::shutdown(fd_, SHUT_RDWR);
    return Ok();
  }
  void SetDeadline(Time) override {}

 private:
  int fd_;
};

}  // namespace velnor::remotessh::testing
