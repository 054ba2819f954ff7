#include "remotessh/ssh_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh2.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "sshca/wire.h"

namespace velnor::remotessh {
namespace {

constexpr size_t kOutputReadSize = 8192;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct LibSSH2Init {
  LibSSH2Init() { libssh2_init(0); }
};
void ensureLibSSH2() { static LibSSH2Init once; }

std::string sessionError(LIBSSH2_SESSION* s, std::string_view fallback) {
  char* msg = nullptr;
  int len = 0;
  libssh2_session_last_error(s, &msg, &len, 0);
  if (msg == nullptr || len <= 0) return std::string(fallback);
  return std::string(msg, static_cast<size_t>(len));
}

// Pumps bytes between the socketpair end and the mesh stream, one thread
// per direction; either side ending ends both.
class StreamBridge {
 public:
  StreamBridge(std::unique_ptr<MeshConn> conn, int fd) : conn_(std::move(conn)), fd_(fd) {}
  ~StreamBridge() { Close(); Join(); }
  void Start() {
    in_ = std::thread([this] {
      char buf[16384];
      for (;;) {
        auto n = conn_->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        if (!WriteAll(std::string_view(buf, *n))) break;
      }
      ::shutdown(fd_, SHUT_WR);
    });
    out_ = std::thread([this] {
      char buf[16384];
      for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!conn_->Write(std::string_view(buf, static_cast<size_t>(n)))) break;
      }
      conn_->Close().IgnoreError("the peer's end of the bridge is gone");
    });
  }
  void SetDeadline(Time t) { conn_->SetDeadline(t); }
  void Close() {
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    conn_->Close().IgnoreError("closing the session");
  }
  void Join() {
    if (in_.joinable()) in_.join();
    if (out_.joinable()) out_.join();
  }

 private:
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      // The client's end closes when a session ends while its peer still
      // sends: an error to end the bridge, never a SIGPIPE for the process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  std::unique_ptr<MeshConn> conn_;
  int fd_;
  std::atomic<bool> closed_{false};
  std::thread in_, out_;
};

LIBSSH2_USERAUTH_PUBLICKEY_SIGN_FUNC(signWithSigner) {
  (void)session;
  const Signer* signer = static_cast<const Signer*>(*abstract);
  auto blob = signer->Sign(std::string_view(reinterpret_cast<const char*>(data), data_len));
  if (!blob) return -1;
  // libssh2 wraps the raw signature with the algorithm name itself.
  sshca::WireReader r(*blob);
  std::string_view algo, raw;
  if (!r.String(&algo) || !r.String(&raw)) return -1;
  *sig = static_cast<unsigned char*>(malloc(raw.size()));
  if (*sig == nullptr) return -1;
  memcpy(*sig, raw.data(), raw.size());
  *sig_len = raw.size();
  return 0;
}

// One connected session, driven by its owner thread.
class LibSSH2Shell : public remoteSSHShell, public std::enable_shared_from_this<LibSSH2Shell> {
 public:
  LibSSH2Shell(std::unique_ptr<StreamBridge> bridge, int ssh_fd, LIBSSH2_SESSION* session, LIBSSH2_CHANNEL* channel)
      : bridge_(std::move(bridge)), ssh_fd_(ssh_fd), session_(session), channel_(channel) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_r_ = p[0];
      wake_w_ = p[1];
    }
  }
  ~LibSSH2Shell() override {
    if (wake_r_ >= 0) ::close(wake_r_);
    if (wake_w_ >= 0) ::close(wake_w_);
  }

  Status WriteInput(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (input_failed_) return Fail("ssh: session input failed");
    if (input_closed_ || client_closed_) return Fail("ssh: session input is closed");
    pending_input_.append(data);
    Wake();
    return Ok();
  }
  void WindowChange(int64_t cols, int64_t rows) override {
    std::lock_guard lock(mu_);
    resizes_.emplace_back(cols, rows);
    Wake();
  }
  void CloseInput() override { Flag(&input_closed_); }
  void CloseSession() override { Flag(&session_closed_); }
  void CloseClient() override {
    Flag(&client_closed_);
    bridge_->Close();
  }

  void Run(std::shared_ptr<RemoteSSHGateway> gw, std::string id) {
    auto self = shared_from_this();
    std::thread([self, gw = std::move(gw), id = std::move(id)] { self->Loop(*gw, id); }).detach();
  }

 private:
  void Flag(bool* f) {
    std::lock_guard lock(mu_);
    *f = true;
    Wake();
  }
  void Wake() {
    if (wake_w_ >= 0) {
      char b = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_w_, &b, 1);
    }
  }

  // Reads what one stream has; false on a transport error (set in err).
  bool Pump(RemoteSSHGateway& gw, const std::string& id, int stream, std::string& carry, std::string& err,
            bool& got) {
    char buf[kOutputReadSize];
    for (;;) {
      ssize_t n = libssh2_channel_read_ex(channel_, stream, buf, sizeof buf);
      if (n == LIBSSH2_ERROR_EAGAIN) return true;
      if (n < 0) {
        err = sessionError(session_, "ssh: read failed");
        return false;
      }
      if (n == 0) return true;
      got = true;
      auto [whole, tail] = splitIncompleteUTF8(carry, std::string_view(buf, static_cast<size_t>(n)));
      carry = std::move(tail);
      if (!whole.empty()) gw.publishOutput(id, whole);
    }
  }

  void Loop(RemoteSSHGateway& gw, const std::string& id) {
    std::string out_carry, err_carry, transport_error;
    std::string writing;
    bool eof_sent = false, session_close_sent = false;
    for (;;) {
      std::vector<std::pair<int64_t, int64_t>> resizes;
      bool input_closed, session_closed, client_closed;
      {
        std::lock_guard lock(mu_);
        writing += pending_input_;
        pending_input_.clear();
        resizes.swap(resizes_);
        input_closed = input_closed_;
        session_closed = session_closed_;
        client_closed = client_closed_;
      }
      if (client_closed) {
        transport_error = transport_error.empty() ? "ssh: connection closed" : transport_error;
        break;
      }
      for (auto [cols, rows] : resizes) {
        int rc;
        while ((rc = libssh2_channel_request_pty_size_ex(channel_, static_cast<int>(cols), static_cast<int>(rows),
                                                          static_cast<int>(cols * 8), static_cast<int>(rows * 8))) ==
               LIBSSH2_ERROR_EAGAIN) {
          WaitSocket(100);
        }
      }
      bool write_failed = false;
      while (!writing.empty()) {
        ssize_t n = libssh2_channel_write(channel_, writing.data(), writing.size());
        if (n == LIBSSH2_ERROR_EAGAIN) break;
        if (n < 0) {
          // Input was already accepted, so the failure cannot be returned
          // to its sender: later input is refused, and unless the remote
          // side has ended (its output and exit status still follow) the
          // session ends with the error rather than losing keystrokes
          // unseen.
          writing.clear();
          write_failed = libssh2_channel_eof(channel_) == 0;
          if (write_failed) transport_error = sessionError(session_, "ssh: write failed");
          std::lock_guard lock(mu_);
          input_failed_ = true;
          break;
        }
        writing.erase(0, static_cast<size_t>(n));
      }
      if (write_failed) break;
      if (input_closed && writing.empty() && !eof_sent) {
        if (libssh2_channel_send_eof(channel_) != LIBSSH2_ERROR_EAGAIN) eof_sent = true;
      }
      if (session_closed && !session_close_sent) {
        if (libssh2_channel_close(channel_) != LIBSSH2_ERROR_EAGAIN) session_close_sent = true;
      }
      bool got = false;
      if (!Pump(gw, id, 0, out_carry, transport_error, got) || !Pump(gw, id, SSH_EXTENDED_DATA_STDERR, err_carry,
                                                                      transport_error, got)) {
        break;
      }
      if (libssh2_channel_eof(channel_) != 0 && !got) {
        int rc = libssh2_channel_wait_closed(channel_);
        if (rc == 0 || rc != LIBSSH2_ERROR_EAGAIN) break;
      }
      if (!got) WaitSocket(1000);
    }
    // What is still incomplete at the end of a stream cannot be completed.
    if (!out_carry.empty()) gw.publishOutput(id, kReplacement);
    if (!err_carry.empty()) gw.publishOutput(id, kReplacement);
    remoteSSHWaitOutcome outcome;
    char* signal = nullptr;
    size_t signal_len = 0;
    if (transport_error.empty()) {
      libssh2_channel_get_exit_signal(channel_, &signal, &signal_len, nullptr, nullptr, nullptr, nullptr);
      int status = libssh2_channel_get_exit_status(channel_);
      if (signal != nullptr && signal_len > 0) {
        outcome.error = "Process exited with signal " + std::string(signal, signal_len);
      } else if (status != 0) {
        outcome.error = "Process exited with status " + std::to_string(status);
      }
      if (signal != nullptr) libssh2_free(session_, signal);
    } else {
      outcome.error = transport_error;
      outcome.is_exit = false;
    }
    gw.waitSSHSession(id, shared_from_this(), outcome);
    libssh2_channel_free(channel_);
    libssh2_session_free(session_);
    bridge_->Close();
    bridge_->Join();
    ::close(ssh_fd_);
  }

  void WaitSocket(int timeout_ms) {
    pollfd fds[2] = {{ssh_fd_, POLLIN, 0}, {wake_r_, POLLIN, 0}};
    int dir = libssh2_session_block_directions(session_);
    if (dir & LIBSSH2_SESSION_BLOCK_OUTBOUND) fds[0].events |= POLLOUT;
    if (::poll(fds, wake_r_ >= 0 ? 2 : 1, timeout_ms) > 0 && (fds[1].revents & POLLIN)) {
      char buf[64];
      while (::read(wake_r_, buf, sizeof buf) > 0) {
      }
    }
  }

  std::unique_ptr<StreamBridge> bridge_;
  int ssh_fd_;
  LIBSSH2_SESSION* session_;
  LIBSSH2_CHANNEL* channel_;
  int wake_r_ = -1, wake_w_ = -1;
  std::mutex mu_;
  std::string pending_input_;
  std::vector<std::pair<int64_t, int64_t>> resizes_;
  bool input_closed_ = false, session_closed_ = false, client_closed_ = false, input_failed_ = false;
};

// What a failed connection step leaves to free, in reverse order.
struct Partial {
  std::unique_ptr<StreamBridge> bridge;
  int ssh_fd = -1;
  LIBSSH2_SESSION* session = nullptr;
  LIBSSH2_CHANNEL* channel = nullptr;
  ~Partial() {
    if (channel != nullptr) libssh2_channel_free(channel);
    if (session != nullptr) libssh2_session_free(session);
    if (bridge) bridge->Close();
    bridge.reset();
    if (ssh_fd >= 0) ::close(ssh_fd);
  }
};

Status connectSSHOverConn(RemoteSSHGateway& gw, const std::string& id, std::unique_ptr<MeshConn> raw,
                          const std::string&, const sshca::PublicKey& host_key, int64_t rows, int64_t cols,
                          std::string_view transport) {
  ensureLibSSH2();
  auto signer = gw.loginSigner(id);
  if (!signer) {
    raw->Close().IgnoreError("no key to log in with");
    return Fail("remote SSH gateway key is unavailable");
  }
  raw->SetDeadline(gw.now().Add(remoteSSHDialTimeout));
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    raw->Close().IgnoreError("no socketpair");
    return Fail(Errorf("ssh handshake: socketpair: {}", std::strerror(errno)));
  }
  Partial p;
  p.ssh_fd = sv[0];
  p.bridge = std::make_unique<StreamBridge>(std::move(raw), sv[1]);
  p.bridge->Start();
  p.session = libssh2_session_init();
  if (p.session == nullptr) return Fail("ssh handshake: out of memory");
  libssh2_session_set_blocking(p.session, 1);
  libssh2_session_set_timeout(p.session, remoteSSHDialTimeout.count() / 1000000);
  libssh2_session_method_pref(p.session, LIBSSH2_METHOD_HOSTKEY, host_key.type.c_str());
  if (libssh2_session_handshake(p.session, p.ssh_fd) != 0) {
    return Fail("ssh handshake: " + sessionError(p.session, "handshake failed"));
  }
  size_t key_len = 0;
  int key_type = 0;
  const char* key = libssh2_session_hostkey(p.session, &key_len, &key_type);
  if (key == nullptr || std::string_view(key, key_len) != host_key.blob) {
    return Fail("ssh handshake: ssh: handshake failed: peer SSH host key mismatch");
  }
  std::string user = gw.sessionUsername(id);
  const void* abstract = signer.get();
  const std::string& blob = signer->public_key_blob();
  if (libssh2_userauth_publickey(p.session, user.c_str(), reinterpret_cast<const unsigned char*>(blob.data()),
                                 blob.size(), signWithSigner, const_cast<void**>(&abstract)) != 0) {
    return Fail("ssh handshake: ssh: unable to authenticate: " + sessionError(p.session, "publickey refused"));
  }
  p.bridge->SetDeadline(Time());
  libssh2_session_set_timeout(p.session, 0);
  p.channel = libssh2_channel_open_session(p.session);
  if (p.channel == nullptr) return Fail("open ssh session: " + sessionError(p.session, "refused"));
  std::string modes = remoteSSHTerminalModes();
  constexpr std::string_view term = "xterm-256color";
  if (libssh2_channel_request_pty_ex(p.channel, term.data(), term.size(), modes.data(), modes.size(),
                                     static_cast<int>(cols), static_cast<int>(rows), static_cast<int>(cols * 8),
                                     static_cast<int>(rows * 8)) != 0) {
    return Fail("request pty: " + sessionError(p.session, "refused"));
  }
  if (libssh2_channel_shell(p.channel) != 0) return Fail("start shell: " + sessionError(p.session, "refused"));
  libssh2_session_set_blocking(p.session, 0);
  auto shell = std::make_shared<LibSSH2Shell>(std::move(p.bridge), p.ssh_fd, p.session, p.channel);
  p.ssh_fd = -1;
  p.session = nullptr;
  p.channel = nullptr;
  if (auto st = gw.installConnection(id, shell); !st) {
    shell->CloseClient();
    shell->Run(gw.shared_from_this(), id);
    return st;
  }
  shell->Run(gw.shared_from_this(), id);
  gw.recordConnected(id, transport);
  return Ok();
}

}  // namespace

std::string remoteSSHTerminalModes() {
  std::string m;
  auto mode = [&](uint8_t op, uint32_t v) {
    m.push_back(static_cast<char>(op));
    for (int shift = 24; shift >= 0; shift -= 8) m.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  mode(53, 1);       // ECHO
  mode(128, 14400);  // TTY_OP_ISPEED
  mode(129, 14400);  // TTY_OP_OSPEED
  m.push_back(0);    // TTY_OP_END
  return m;
}

std::pair<std::string, std::string> splitIncompleteUTF8(std::string_view carry, std::string_view data) {
  std::string all(carry);
  all.append(data);
  // Walk back over at most three continuation bytes to the lead byte.
  size_t n = all.size();
  for (size_t back = 1; back <= 4 && back <= n; back++) {
    auto c = static_cast<unsigned char>(all[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation
    size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (c >= 0xF8) want = 1;  // not a lead byte: invalid either way
    if (want > back) return {all.substr(0, n - back), all.substr(n - back)};
    break;
  }
  return {std::move(all), ""};
}

remoteSSHConnector NewLibSSH2Connector() { return connectSSHOverConn; }

}  // namespace velnor::remotessh
