#include "remotessh/ssh_client.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "remotessh/ssh_transport.h"

namespace velnor::remotessh {
namespace {

constexpr size_t kOutputReadSize = 8192;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// Our channel's window and largest packet: the server sends at most this
// much ahead of our reading.
constexpr uint32_t kWindow = 2 * 1024 * 1024;
constexpr uint32_t kMaxPacketIn = 32768;
constexpr uint32_t kMaxPacketOut = 32768;
constexpr uint32_t kLocalChannel = 0;

// One session channel over its own transport. The creating thread runs
// the handshake; then a reader thread takes the server's messages (output,
// window credit, the end) and a writer thread sends what the other
// threads queue (keystrokes within the server's window, window changes,
// end of input, close, replies).
class SSHShell : public remoteSSHShell, public std::enable_shared_from_this<SSHShell> {
 public:
  SSHShell(std::unique_ptr<SSHTransport> t, RemoteSSHGateway& gw, std::string id)
      : t_(std::move(t)), gw_(gw), id_(std::move(id)) {}

  // Logs user in: each signer in turn until the server accepts one.
  Status Authenticate(const std::string& user, const std::vector<std::shared_ptr<const Signer>>& signers) {
    VELNOR_RETURN_IF_ERROR(t_->Send(SSHPacket(kSSHServiceRequest).String("ssh-userauth").bytes()));
    if (auto accepted = Await({kSSHServiceAccept}); !accepted) return Fail(accepted.error());
    for (const auto& signer : signers) {
      const std::string& blob = signer->public_key_blob();
      std::string_view alg;
      sshca::WireReader b(blob);
      if (!b.String(&alg)) continue;
      SSHPacket signed_data;
      signed_data.String(t_->session_id())
          .Byte(kSSHUserauthRequest)
          .String(user)
          .String("ssh-connection")
          .String("publickey")
          .Bool(true)
          .String(alg)
          .String(blob);
      auto sig = signer->Sign(signed_data.bytes());
      if (!sig) return Fail(Wrap(sig.error(), "ssh: sign"));
      SSHPacket request(kSSHUserauthRequest);
      request.String(user).String("ssh-connection").String("publickey").Bool(true).String(alg).String(blob).String(*sig);
      VELNOR_RETURN_IF_ERROR(t_->Send(request.bytes()));
      VELNOR_ASSIGN_OR_RETURN(std::string reply, Await({kSSHUserauthSuccess, kSSHUserauthFailure}));
      if (static_cast<uint8_t>(reply[0]) == kSSHUserauthSuccess) return Ok();
    }
    return Fail("ssh: unable to authenticate: the server accepted none of the keys offered (publickey)");
  }

  // The session channel with its pseudo-terminal and login shell. Errors
  // carry the step: "open ssh session: ", "request pty: ", "start shell: ".
  Status Open(int64_t rows, int64_t cols) {
    auto step = [](std::string_view what, const Error& e) { return Fail(std::string(what) + e.message()); };
    Status sent = t_->Send(
        SSHPacket(kSSHChannelOpen).String("session").U32(kLocalChannel).U32(kWindow).U32(kMaxPacketIn).bytes());
    if (!sent) return step("open ssh session: ", sent.error());
    auto opened = Await({kSSHChannelOpenConfirmation, kSSHChannelOpenFailure});
    if (!opened) return step("open ssh session: ", opened.error());
    SSHReader r(std::string_view(*opened).substr(1));
    uint32_t ours = 0, theirs = 0, window = 0, max_packet = 0;
    if (static_cast<uint8_t>((*opened)[0]) == kSSHChannelOpenFailure) {
      uint32_t reason = 0;
      std::string_view text;
      if (!r.U32(&ours) || !r.U32(&reason) || !r.String(&text)) text = "";
      return Fail(Errorf("open ssh session: ssh: rejected: {} (reason {})", text, reason));
    }
    if (!r.U32(&ours) || !r.U32(&theirs) || !r.U32(&window) || !r.U32(&max_packet) || ours != kLocalChannel) {
      return Fail("open ssh session: ssh: malformed channel confirmation");
    }
    {
      std::lock_guard lock(mu_);
      remote_channel_ = theirs;
      remote_window_ = window;
      remote_max_packet_ = std::clamp<uint32_t>(max_packet, 1, kMaxPacketOut);
    }
    constexpr std::string_view term = "xterm-256color";
    SSHPacket pty(kSSHChannelRequest);
    pty.U32(theirs)
        .String("pty-req")
        .Bool(true)
        .String(term)
        .U32(static_cast<uint32_t>(cols))
        .U32(static_cast<uint32_t>(rows))
        .U32(static_cast<uint32_t>(cols * 8))
        .U32(static_cast<uint32_t>(rows * 8))
        .String(remoteSSHTerminalModes());
    if (Status st = Request(pty.bytes()); !st) return step("request pty: ", st.error());
    if (Status st = Request(SSHPacket(kSSHChannelRequest).U32(theirs).String("shell").Bool(true).bytes()); !st) {
      return step("start shell: ", st.error());
    }
    return Ok();
  }

  void SetDeadline(Time t) { t_->SetDeadline(t); }

  Status WriteInput(std::string_view data) override {
    {
      std::lock_guard lock(mu_);
      if (input_failed_) return Fail("ssh: session input failed");
      if (input_closed_ || client_closed_) return Fail("ssh: session input is closed");
      pending_input_.append(data);
    }
    // After the unlock: the writer wakes to a free mutex.
    cv_.notify_all();
    return Ok();
  }
  void WindowChange(int64_t cols, int64_t rows) override {
    std::lock_guard lock(mu_);
    SSHPacket p(kSSHChannelRequest);
    p.U32(remote_channel_)
        .String("window-change")
        .Bool(false)
        .U32(static_cast<uint32_t>(cols))
        .U32(static_cast<uint32_t>(rows))
        .U32(static_cast<uint32_t>(cols * 8))
        .U32(static_cast<uint32_t>(rows * 8));
    QueueLocked(p.bytes());
  }
  void CloseInput() override { Flag(&input_closed_); }
  void CloseSession() override { Flag(&session_closed_); }
  void CloseClient() override {
    Flag(&client_closed_);
    t_->Close();
  }

  // Starts the reader (which owns the rest of the session and keeps the
  // gateway alive for it) and the writer.
  void Run(std::shared_ptr<RemoteSSHGateway> gw) {
    auto self = shared_from_this();
    writer_ = std::thread([this] { WriteLoop(); });
    std::thread([self, gw = std::move(gw)] {
      self->ReadLoop();
      static_cast<void>(gw);
    }).detach();
  }

 private:
  void Flag(bool* f) {
    std::lock_guard lock(mu_);
    *f = true;
    cv_.notify_all();
  }
  void QueueLocked(std::string payload) {
    queue_.push_back(std::move(payload));
    cv_.notify_all();
  }

  // The next message of one of the wanted types; the messages before it
  // are handled as the reader would handle them.
  Result<std::string> Await(std::initializer_list<uint8_t> wanted) {
    for (;;) {
      VELNOR_ASSIGN_OR_RETURN(std::string m, t_->Receive());
      uint8_t type = static_cast<uint8_t>(m[0]);
      if (std::find(wanted.begin(), wanted.end(), type) != wanted.end()) return m;
      VELNOR_ASSIGN_OR_RETURN(bool closed, Handle(m));
      if (closed) return Fail("ssh: the server closed the channel");
    }
  }

  // A channel request that wants its reply: ok, or "ssh: <name> failed".
  Status Request(const std::string& payload) {
    VELNOR_RETURN_IF_ERROR(t_->Send(payload));
    VELNOR_ASSIGN_OR_RETURN(std::string reply, Await({kSSHChannelSuccess, kSSHChannelFailure}));
    if (static_cast<uint8_t>(reply[0]) == kSSHChannelSuccess) return Ok();
    SSHReader r(std::string_view(payload).substr(5));
    std::string_view name;
    if (!r.String(&name)) name = "request";
    return Fail(Errorf("ssh: {} failed", name));
  }

  // One message from the server; true once the server closed the channel.
  // Errors are protocol violations.
  Result<bool> Handle(std::string_view m) {
    SSHReader r(m.substr(1));
    switch (static_cast<uint8_t>(m[0])) {
      case kSSHChannelData:
      case kSSHChannelExtendedData: {
        uint32_t channel = 0, code = 1;
        std::string_view data;
        bool extended = static_cast<uint8_t>(m[0]) == kSSHChannelExtendedData;
        if (!r.U32(&channel) || (extended && !r.U32(&code)) || !r.String(&data)) {
          return Fail("ssh: malformed channel data");
        }
        if (data.size() > local_window_) return Fail("ssh: the server sent past the channel window");
        local_window_ -= static_cast<uint32_t>(data.size());
        if (!extended) Publish(data, out_carry_);
        if (extended && code == 1) Publish(data, err_carry_);
        if (local_window_ <= kWindow / 2) {
          std::lock_guard lock(mu_);
          QueueLocked(SSHPacket(kSSHChannelWindowAdjust).U32(remote_channel_).U32(kWindow - local_window_).bytes());
          local_window_ = kWindow;
        }
        return false;
      }
      case kSSHChannelWindowAdjust: {
        uint32_t channel = 0, add = 0;
        if (!r.U32(&channel) || !r.U32(&add)) return Fail("ssh: malformed window adjust");
        std::lock_guard lock(mu_);
        remote_window_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{remote_window_} + add, UINT32_MAX));
        cv_.notify_all();
        return false;
      }
      case kSSHChannelEOF: {
        std::lock_guard lock(mu_);
        remote_eof_ = true;
        return false;
      }
      case kSSHChannelClose:
        return true;
      case kSSHChannelRequest: {
        uint32_t channel = 0;
        std::string_view name;
        bool want_reply = false;
        if (!r.U32(&channel) || !r.String(&name) || !r.Bool(&want_reply)) return Fail("ssh: malformed channel request");
        if (name == "exit-status") {
          uint32_t status = 0;
          if (r.U32(&status)) exit_status_ = status;
        } else if (name == "exit-signal") {
          std::string_view signal;
          if (r.String(&signal)) exit_signal_ = std::string(signal);
        } else if (want_reply) {
          std::lock_guard lock(mu_);
          QueueLocked(SSHPacket(kSSHChannelFailure).U32(remote_channel_).bytes());
        }
        return false;
      }
      case kSSHGlobalRequest: {
        std::string_view name;
        bool want_reply = false;
        if (r.String(&name) && r.Bool(&want_reply) && want_reply) {
          std::lock_guard lock(mu_);
          QueueLocked(SSHPacket(kSSHRequestFailure).bytes());
        }
        return false;
      }
      case kSSHChannelOpen: {
        // No forwarding of any kind is asked for, so none is taken.
        std::string_view type;
        uint32_t sender = 0;
        if (r.String(&type) && r.U32(&sender)) {
          std::lock_guard lock(mu_);
          QueueLocked(SSHPacket(kSSHChannelOpenFailure).U32(sender).U32(1).String("not supported").String("").bytes());
        }
        return false;
      }
      default:
        return false;
    }
  }

  // Output in reads of at most 8192 bytes, each one output event; a UTF-8
  // sequence cut at the end waits in carry for the next.
  void Publish(std::string_view data, std::string& carry) {
    while (!data.empty()) {
      std::string_view chunk = data.substr(0, kOutputReadSize);
      data.remove_prefix(chunk.size());
      auto [whole, tail] = splitIncompleteUTF8(carry, chunk);
      carry = std::move(tail);
      if (!whole.empty()) gw_.publishOutput(id_, whole);
    }
  }

  void WriteLoop() {
    for (;;) {
      std::vector<std::string> out;
      {
        std::unique_lock lock(mu_);
        // Nothing may follow the channel's close.
        cv_.wait(lock, [&] {
          return client_closed_ || stop_ ||
                 (!close_sent_ && (!queue_.empty() || (!pending_input_.empty() && remote_window_ > 0) ||
                                   (input_closed_ && pending_input_.empty() && !eof_sent_) || session_closed_));
        });
        if (client_closed_ || close_sent_) return;
        for (auto& q : queue_) out.push_back(std::move(q));
        queue_.clear();
        while (!pending_input_.empty() && remote_window_ > 0) {
          size_t n = std::min<size_t>({pending_input_.size(), remote_window_, remote_max_packet_});
          out.push_back(SSHPacket(kSSHChannelData).U32(remote_channel_).String(pending_input_.substr(0, n)).bytes());
          pending_input_.erase(0, n);
          remote_window_ -= static_cast<uint32_t>(n);
        }
        if (input_closed_ && pending_input_.empty() && !eof_sent_) {
          eof_sent_ = true;
          out.push_back(SSHPacket(kSSHChannelEOF).U32(remote_channel_).bytes());
        }
        if (session_closed_ && !close_sent_) {
          close_sent_ = true;
          out.push_back(SSHPacket(kSSHChannelClose).U32(remote_channel_).bytes());
        }
        if (out.empty() && stop_) return;
      }
      for (const auto& p : out) {
        if (Status st = t_->Send(p); !st) {
          // Input was already accepted, so the failure cannot be returned
          // to its sender: later input is refused, and unless the remote
          // side has ended (its output and exit status still follow) the
          // session ends with the error rather than losing keystrokes
          // unseen.
          bool end;
          {
            std::lock_guard lock(mu_);
            input_failed_ = true;
            end = !remote_eof_;
            if (end && write_error_.empty()) write_error_ = st.error().message();
          }
          if (end) t_->Close();
          return;
        }
      }
    }
  }

  void ReadLoop() {
    std::string transport_error;
    for (;;) {
      auto m = t_->Receive();
      {
        std::lock_guard lock(mu_);
        if (client_closed_) {
          transport_error = "ssh: connection closed";
          break;
        }
        if (!m) {
          transport_error = write_error_.empty() ? m.error().message() : write_error_;
          break;
        }
      }
      auto closed = Handle(*m);
      if (!closed) {
        transport_error = closed.error().message();
        break;
      }
      if (*closed) {
        // Answered in kind when ours has not gone out yet.
        Flag(&session_closed_);
        break;
      }
    }
    // What is still incomplete at the end of a stream cannot be completed.
    if (!out_carry_.empty()) gw_.publishOutput(id_, kReplacement);
    if (!err_carry_.empty()) gw_.publishOutput(id_, kReplacement);
    remoteSSHWaitOutcome outcome;
    if (transport_error.empty()) {
      if (!exit_signal_.empty()) {
        outcome.error = "Process exited with signal " + exit_signal_;
      } else if (exit_status_ != 0) {
        outcome.error = "Process exited with status " + std::to_string(exit_status_);
      }
    } else {
      outcome.error = transport_error;
      outcome.is_exit = false;
    }
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    gw_.waitSSHSession(id_, shared_from_this(), outcome);
    if (writer_.joinable()) writer_.join();
  }

  std::unique_ptr<SSHTransport> t_;
  RemoteSSHGateway& gw_;
  const std::string id_;
  std::thread writer_;

  // The reader's alone (the creating thread's during the handshake).
  uint32_t local_window_ = kWindow;
  std::string out_carry_, err_carry_;
  uint32_t exit_status_ = 0;
  std::string exit_signal_;

  std::mutex mu_;
  std::condition_variable cv_;
  uint32_t remote_channel_ = 0;
  uint32_t remote_window_ = 0;
  uint32_t remote_max_packet_ = kMaxPacketOut;
  std::deque<std::string> queue_;
  std::string pending_input_;
  std::string write_error_;
  bool input_closed_ = false, session_closed_ = false, client_closed_ = false, input_failed_ = false;
  bool eof_sent_ = false, close_sent_ = false, remote_eof_ = false, stop_ = false;
};

Status connectSSHOverConn(RemoteSSHGateway& gw, const std::string& id, std::unique_ptr<MeshConn> raw,
                          const std::string&, const sshca::PublicKey& host_key, int64_t rows, int64_t cols,
                          std::string_view transport) {
  auto signers = gw.loginSigners(id);
  if (signers.empty()) {
    raw->Close().IgnoreError("no key to log in with");
    return Fail("remote SSH gateway key is unavailable");
  }
  // The whole setup, shell included, must finish in time; a quiet terminal
  // then has no deadline.
  raw->SetDeadline(gw.now().Add(remoteSSHDialTimeout));
  auto t = SSHTransport::Connect(std::move(raw), host_key);
  if (!t) return Fail("ssh handshake: " + t.error().message());
  auto shell = std::make_shared<SSHShell>(std::move(*t), gw, id);
  if (Status st = shell->Authenticate(gw.sessionUsername(id), signers); !st) {
    return Fail("ssh handshake: " + st.error().message());
  }
  VELNOR_RETURN_IF_ERROR(shell->Open(rows, cols));
  shell->SetDeadline(Time());
  if (auto st = gw.installConnection(id, shell); !st) {
    shell->CloseClient();
    shell->Run(gw.shared_from_this());
    return st;
  }
  shell->Run(gw.shared_from_this());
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

remoteSSHConnector NewSSHConnector() { return connectSSHOverConn; }

}  // namespace velnor::remotessh
