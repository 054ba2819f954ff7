// The gateway's SSH client against a real OpenSSH sshd on 127.0.0.1: the
// stand-in "mesh stream" is a TCP connection to it.
#include "remotessh/ssh_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "remotessh/policy.h"
#include "sshca/sshca.h"
#include "remotessh/test_sshd.h"
#include "remotessh/test_tcp_conn.h"
#include "remotessh/testing.h"

namespace velnor::remotessh {
namespace {

using testing::Connect;
using testing::FreePort;
using testing::ReadText;
using testing::SSHD;
using testing::TCPConn;

class SSHClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/sbin/sshd") || geteuid() != 0) GTEST_SKIP() << "needs sshd and root";
    dir = (std::filesystem::temp_directory_path() / ("rssh-sshd-" + std::to_string(getpid()))).string();
    store = std::make_shared<MemoryStore>();
    gw = RemoteSSHGateway::newRemoteSSHGateway(store, nullptr, [this](auto t, auto, auto, auto, auto d) {
      std::lock_guard lock(mu);
      events.push_back(std::string(t) + " " + std::string(d));
    });
    ASSERT_TRUE(gw);
    gw->setConnector(NewSSHConnector());
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  void DialTo(int port) {
    gw->setMeshDialer([port](const Context&, const types::Node&, std::string_view, std::string_view)
                          -> Result<std::unique_ptr<MeshConn>> {
      int fd = Connect(port);
      if (fd < 0) return Fail("connect refused");
      return std::unique_ptr<MeshConn>(new TCPConn(fd));
    });
  }
  types::Node Node(const std::string& host_key) {
    types::Node n;
    n.id = "node-1";
    n.mesh_ip = "100.64.0.2";
    types::NodeStats stats;
    types::AgentCapabilities caps;
    caps.remote_ssh_host_key = host_key;
    stats.capabilities = caps;
    n.stats = stats;
    return n;
  }
  // Reads the subscription until want appears in the output or the
  // session's status event says it ended; the gathered output. The minute
  // is for a loaded machine, where sshd's shell can take seconds to start.
  std::string ReadUntil(RemoteSSHSubscription& sub, std::string_view want, bool until_end = false) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      while (auto e = sub.events->TryPop()) {
        if (e->Event() == "output") {
          auto v = json::Parse(e->Data());
          if (v && v->is_object()) out += std::string(v->as_object().at("data").as_string());
        }
        if (until_end && e->Event() == "status" && e->Data().find("\"status\":\"closed\"") != std::string::npos) {
          return out;
        }
      }
      if (!until_end && out.find(want) != std::string::npos) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

  std::string dir;
  std::shared_ptr<MemoryStore> store;
  std::shared_ptr<RemoteSSHGateway> gw;
  std::mutex mu;
  std::vector<std::string> events;
};

TEST_F(SSHClientTest, ShellEchoResizeAndClose) {
  SSHD sshd(dir, gw->publicKeyLine());
  DialTo(sshd.port);
  auto s = gw->CreateSession(Context::Background(), Node(sshd.HostKeyLine()), "root", "op", 30, 100, "");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->status, "active");
  auto sub = gw->Subscribe(s->id);
  ASSERT_TRUE(sub);
  types::RemoteSSHInputRequest in;
  in.data = "stty size; stty -a | grep -o -- ' -\\?echo '; echo h''i\n";
  ASSERT_TRUE(gw->BrowserInput(s->id, in));
  std::string out = ReadUntil(*sub, "hi\r\n");
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;
  EXPECT_NE(out.find(" echo \r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("hi\r\n"), std::string::npos) << out;
  types::RemoteSSHInputRequest resize;
  resize.rows = 1000;
  resize.cols = 1000;
  resize.data = "stty size\n";
  ASSERT_TRUE(gw->BrowserInput(s->id, resize));
  EXPECT_NE(ReadUntil(*sub, "200 400").find("200 400"), std::string::npos);
  ASSERT_TRUE(gw->CloseSession(s->id, "op", "done"));
  EXPECT_EQ(gw->GetSession(s->id)->status, "closed");
  sub->cancel();
}

// A mesh stream whose Close leaves the connection up: the peer's output
// still arrives after the session's client end has closed.
class LingeringConn : public MeshConn {
 public:
  LingeringConn(int fd, std::shared_ptr<std::atomic<int>> reads_after_close)
      : inner_(fd), reads_after_close_(std::move(reads_after_close)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    auto r = inner_.Read(buf, n);
    if (closed_ && r && *r > 0) reads_after_close_->fetch_add(1);
    return r;
  }
  Status Write(std::string_view d) override { return inner_.Write(d); }
  Status Close() override {
    closed_ = true;
    return Ok();
  }
  void SetDeadline(Time t) override { inner_.SetDeadline(t); }

 private:
  TCPConn inner_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<std::atomic<int>> reads_after_close_;
};

// The login offers the session certificate, then the gateway key: an sshd
// that trusts only the SSH CA (no authorized keys at all) and one that
// trusts only the gateway key both open the shell.
TEST_F(SSHClientTest, CertificateThenGatewayKey) {
  auto ca = sshca::NewSSHCA();
  ASSERT_TRUE(ca) << ca.error().message();
  std::ofstream(dir + "-ca.pub") << (*ca)->PublicKeyLine();
  auto attach = [&](const std::string& id) -> Status {
    VELNOR_ASSIGN_OR_RETURN(auto c, (*ca)->IssueSessionCert("node-1", id, "root"));
    gw->SetSessionCertLine(id, c.cert_line, sessionKeySigner(c.signer));
    return Ok();
  };
  struct Case {
    const char* name;
    std::string authorized, extra;
    bool certificate;
  } cases[] = {
      {"CA only", "", "TrustedUserCAKeys " + dir + "-ca.pub\n", true},
      {"gateway key only", gw->publicKeyLine(), "", true},
      {"gateway key only, no certificate issued", gw->publicKeyLine(), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SSHD sshd(dir, c.authorized, c.extra);
    DialTo(sshd.port);
    auto s = gw->CreateSession(Context::Background(), Node(sshd.HostKeyLine()), "root", "op", 0, 0, "",
                               c.certificate ? remoteSSHBeforeDial(attach) : remoteSSHBeforeDial());
    ASSERT_TRUE(s) << s.error().message() << "\n" << ReadText(dir + "/sshd.log");
    EXPECT_EQ(s->status, "active");
    auto sub = gw->Subscribe(s->id);
    ASSERT_TRUE(sub);
    types::RemoteSSHInputRequest in;
    in.data = "echo o''k\n";
    ASSERT_TRUE(gw->BrowserInput(s->id, in));
    EXPECT_NE(ReadUntil(*sub, "ok\r\n").find("ok\r\n"), std::string::npos);
    ASSERT_TRUE(gw->CloseSession(s->id, "op", "done"));
    sub->cancel();
  }
  std::filesystem::remove(dir + "-ca.pub");
}

// The host key of every type an OpenSSH server may have proves itself,
// each under its own signature algorithm.
TEST_F(SSHClientTest, HostKeyTypes) {
  std::filesystem::create_directories(dir);
  for (std::string type : {"ecdsa:256", "ecdsa:384", "ecdsa:521", "rsa:3072"}) {
    SCOPED_TRACE(type);
    std::string name = type.substr(0, type.find(':')) + type.substr(type.find(':') + 1);
    std::string cmd = "ssh-keygen -q -t " + type.substr(0, type.find(':')) + " -b " + type.substr(type.find(':') + 1) +
                      " -N '' -f " + dir + "/" + name + " >/dev/null";
    if (!std::filesystem::exists(dir + "/" + name)) {
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    SSHD sshd(dir, gw->publicKeyLine(), "", 0, name.c_str());
    DialTo(sshd.port);
    auto s = gw->CreateSession(Context::Background(), Node(sshd.HostKeyLine(name.c_str())), "root", "op", 0, 0, "");
    ASSERT_TRUE(s) << s.error().message() << "\n" << ReadText(dir + "/sshd.log");
    ASSERT_TRUE(gw->CloseSession(s->id, "op", "done"));
  }
}

// Server-started key re-exchanges every 256 KiB in both directions, a
// paste larger than the server's channel window (2 MiB) and output past
// ours: every byte arrives.
TEST_F(SSHClientTest, RekeysAndWindowsUnderLoad) {
  SSHD sshd(dir, gw->publicKeyLine(), "RekeyLimit 256K\n");
  DialTo(sshd.port);
  auto s = gw->CreateSession(Context::Background(), Node(sshd.HostKeyLine()), "root", "op", 0, 0, "");
  ASSERT_TRUE(s) << s.error().message();
  auto sub = gw->Subscribe(s->id);
  ASSERT_TRUE(sub);
  constexpr size_t kPaste = (2 << 20) + (256 << 10);
  constexpr size_t kOutput = (2 << 20) + (256 << 10);
  // Raw mode first: a terminal in line mode drops what a line cannot hold.
  types::RemoteSSHInputRequest in;
  in.data = "stty raw -echo; echo RE''ADY; head -c " + std::to_string(kPaste) + " | wc -c; head -c " +
            std::to_string(kOutput) + " /dev/zero | tr '\\0' b; echo; echo E''ND\n";
  ASSERT_TRUE(gw->BrowserInput(s->id, in));
  // The command line itself is echoed before the echo goes off.
  ASSERT_NE(ReadUntil(*sub, "READY").find("READY"), std::string::npos);
  types::RemoteSSHInputRequest chunk;
  chunk.data = std::string(remoteSSHMaxInputBytes, 'x');
  for (size_t sent = 0; sent < kPaste; sent += chunk.data.size()) ASSERT_TRUE(gw->BrowserInput(s->id, chunk));
  std::string out = ReadUntil(*sub, "END");
  EXPECT_NE(out.find(std::to_string(kPaste)), std::string::npos) << out.substr(0, 200);
  // Up to the marker: the prompt after it names the shell.
  std::string run = out.substr(0, out.find("END"));
  EXPECT_EQ(static_cast<size_t>(std::count(run.begin(), run.end(), 'b')), kOutput);
  EXPECT_EQ(gw->GetSession(s->id)->status, "active");
  ASSERT_TRUE(gw->CloseSession(s->id, "op", "done"));
  sub->cancel();
}

// An unread session flooding its output fails on overflow while sshd still
// sends: the bridge's write of that output to the closed client end must
// end the bridge, not raise SIGPIPE in the process (this test would die).
TEST_F(SSHClientTest, OverflowWhilePeerStillSendsKeepsTheProcess) {
  SSHD sshd(dir, gw->publicKeyLine());
  auto reads_after_close = std::make_shared<std::atomic<int>>(0);
  int port = sshd.port;
  gw->setMeshDialer([port, reads_after_close](const Context&, const types::Node&, std::string_view, std::string_view)
                        -> Result<std::unique_ptr<MeshConn>> {
    int fd = Connect(port);
    if (fd < 0) return Fail("connect refused");
    return std::unique_ptr<MeshConn>(new LingeringConn(fd, reads_after_close));
  });
  auto s = gw->CreateSession(Context::Background(), Node(sshd.HostKeyLine()), "root", "op", 0, 0, "");
  ASSERT_TRUE(s) << s.error().message();
  types::RemoteSSHInputRequest in;
  in.data = "exec yes\n";
  ASSERT_TRUE(gw->BrowserInput(s->id, in));
  // Output read after the close is written to the closed end right away;
  // a few polls later the process is still here. On a loaded machine the
  // bridge may stop before it reads again: then the path was not taken.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::string status, error;
  std::chrono::steady_clock::time_point failed_at;
  int polls_after = 0;
  while (std::chrono::steady_clock::now() < deadline && polls_after < 5) {
    if (status.empty()) {
      auto got = gw->GetSession(s->id);
      if (got && got->status == types::kRemoteSSHStatusFailed) {
        status = got->status;
        error = got->error;
        failed_at = std::chrono::steady_clock::now();
      }
    }
    if (!status.empty() && reads_after_close->load() > 0) polls_after++;
    if (!status.empty() && std::chrono::steady_clock::now() - failed_at > std::chrono::seconds(10)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, types::kRemoteSSHStatusFailed);
  EXPECT_EQ(error, remoteSSHOverflowText);
  if (reads_after_close->load() == 0) std::printf("no read after the close on this run: the write path was not reached\n");
}

TEST_F(SSHClientTest, HostKeyMismatchAndShellEnds) {
  SSHD sshd(dir, gw->publicKeyLine(), "Match all\n  ForceCommand sh -c 'printf \"\\303\\251t\\303\\251\"; exit 1'\n");
  DialTo(sshd.port);
  auto bad = gw->CreateSession(Context::Background(), Node(sshd.HostKeyLine("other")), "root", "op", 0, 0, "");
  ASSERT_FALSE(bad);
  std::string text = bad.error().message();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
  EXPECT_NE(text.find("peer SSH host key mismatch"), std::string::npos) << text;

  auto s = gw->CreateSession(Context::Background(), Node(sshd.HostKeyLine()), "root", "op", 0, 0, "");
  ASSERT_TRUE(s) << s.error().message();
  auto sub = gw->Subscribe(s->id);
  ASSERT_TRUE(sub);
  std::string out = ReadUntil(*sub, "", true);
  EXPECT_NE(out.find("\xc3\xa9t\xc3\xa9"), std::string::npos) << out;
  auto ended = gw->GetSession(s->id);
  EXPECT_EQ(ended->status, "closed");
  EXPECT_EQ(ended->error, "");
  // The event follows the status change once the gateway's lock is gone.
  for (int i = 0; i < 3000; i++) {
    {
      std::lock_guard lock(mu);
      if (events.back().starts_with("remote_ssh.closed")) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(events.back(), "remote_ssh.closed native ssh session ended");
}

// The pty request and window changes as an SSH server sees them: terminal
// type, size in cells and pixels, and the three modes.
TEST_F(SSHClientTest, PtyModesAndPixelSizes) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "needs python3";
  SSHD keys(dir, gw->publicKeyLine());  // only for its host key and authorized_keys files
  int port = FreePort();
  std::string script = std::string(VELNOR_SOURCE_DIR) + "/src/remotessh/testdata/pty_server.py";
  std::string out_file = dir + "/pty.out";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl("/usr/bin/python3", "python3", script.c_str(), std::to_string(port).c_str(), (dir + "/host").c_str(),
            (dir + "/authorized_keys").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 2400 && ReadText(out_file).find("ready") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  DialTo(port);
  auto s = gw->CreateSession(Context::Background(), Node(keys.HostKeyLine()), "root", "op", 0, 0, "");
  ASSERT_TRUE(s) << s.error().message();
  auto sub = gw->Subscribe(s->id);
  ASSERT_TRUE(sub);
  std::string got = ReadUntil(*sub, "\n");
  EXPECT_NE(got.find("TERM xterm-256color 80x24 640x192 53=1 128=14400 129=14400"), std::string::npos) << got;
  types::RemoteSSHInputRequest resize;
  resize.rows = 300;
  resize.cols = 500;
  ASSERT_TRUE(gw->BrowserInput(s->id, resize));
  EXPECT_NE(ReadUntil(*sub, "RESIZE").find("RESIZE 400x200 3200x1600"), std::string::npos);
  types::RemoteSSHInputRequest quit;
  quit.data = "q";
  ASSERT_TRUE(gw->BrowserInput(s->id, quit));
  ReadUntil(*sub, "", true);
  EXPECT_EQ(gw->GetSession(s->id)->status, "closed");
  sub->cancel();
  ::kill(-pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

TEST(UTF8SplitTest, KeepsIncompleteTails) {
  struct Case {
    std::string carry, data, whole, tail;
  };
  const Case cases[] = {
      {"", "abc", "abc", ""},
      {"", "a\xc3", "a", "\xc3"},
      {"\xc3", "\xa9z", "\xc3\xa9z", ""},
      {"", "\xe2\x82", "", "\xe2\x82"},
      {"", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", ""},
      {"", "x\xf0\x9f\x98", "x", "\xf0\x9f\x98"},
      {"", "\x80\x80", "\x80\x80", ""},
  };
  for (const auto& c : cases) {
    auto [whole, tail] = splitIncompleteUTF8(c.carry, c.data);
    EXPECT_EQ(whole, c.whole);
    EXPECT_EQ(tail, c.tail);
  }
  EXPECT_EQ(remoteSSHTerminalModes(), std::string("\x35\0\0\0\x01\x80\0\0\x38\x40\x81\0\0\x38\x40\0", 16));
}

}  // namespace
}  // namespace velnor::remotessh
