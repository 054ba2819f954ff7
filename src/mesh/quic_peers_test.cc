// The QUIC layer against real outside peers and tools: ngtcp2's own
// gtlsserver, a lossy and slow UDP path, and tshark reading a capture with
// the TLS key log of our dial tool.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "mesh/hybrid.h"
#include "mesh/hybrid_quic.h"
#include "mesh/quic.h"
#include "mesh/quic_testing.h"
#include "mesh/standin_peers.h"

namespace velnor::mesh::quic {
namespace {

using testing::EchoConnection;
using testing::MeshPki;
using testing::ReadAll;
using testing::TestNode;
using testing::Timeout;

class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("velnor_mesh_" + std::to_string(::getpid()) + "_" + std::to_string(seq_++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& data) const {
    std::ofstream(path_ / name, std::ios::binary) << data;
    return (path_ / name).string();
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  static inline int seq_ = 0;
  std::filesystem::path path_;
};

// A child process with its standard output on a pipe.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      Wait();
    }
    if (out_) std::fclose(out_);
  }
  // The next line of output ("" at the end).
  std::string Line() {
    char buf[4096];
    if (!std::fgets(buf, sizeof(buf), out_)) return "";
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  std::string Rest() {
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), out_)) > 0) s.append(buf, n);
    return s;
  }
  int Wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// A UDP port that was free a moment ago.
int FreeUDPPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}


// Data and the hybrid gate through 5 % loss each way and 20 ms delay.
TEST(QuicPeersTest, LossAndDelayThroughAUdpProxy) {
  MeshPki pki = MeshPki::Make();
  TestNode node(pki.NodeTls(), [](std::shared_ptr<Connection> c) {
    if (!hybrid::Handshake(Context(), hybrid::WrapConnection(c).get(), true)) return c->Close(0, "hybrid handshake failed");
    EchoConnection(c);
  });
  Child proxy({"python3", MESH_TESTDATA "/udp_impair.py", "--target", node.Addr(), "--loss", "0.05", "--delay-ms",
               "20", "--seed", "7"});
  std::string line = proxy.Line();
  ASSERT_TRUE(line.starts_with("listening ")) << line;
  std::string addr = line.substr(10);

  auto conn = Dial(Timeout(Duration::Seconds(10)), addr, pki.ClientTls());
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto session = hybrid::Handshake(Context(), hybrid::WrapConnection(*conn).get(), false);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  auto s = *(*conn)->OpenStream(Context());
  std::string data(512 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + (i >> 9));
  std::thread writer([&] {
    ASSERT_TRUE(s->Write(data));
    ASSERT_TRUE(s->Close());
  });
  std::string back = ReadAll(*s);
  writer.join();
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
}

// ngtcp2's example server speaks HTTP/3: our handshake, a request stream
// and its unidirectional control streams (which we discard).
TEST(QuicPeersTest, HandshakeAndStreamWithGtlsserver) {
  if (::access("/usr/sbin/gtlsserver", X_OK) != 0) GTEST_SKIP() << "ngtcp2-server is not installed (scripts/deps)";
  MeshPki pki = MeshPki::Make();
  auto cert = pki.ca->Issue("gtls", "127.0.0.1");
  TempDir dir;
  std::string key_file = dir.Write("key.pem", cert.key_pem);
  std::string cert_file = dir.Write("cert.pem", cert.cert_pem);
  std::filesystem::create_directories(dir.File("htdocs"));
  dir.Write("htdocs/index.html", "hello over h3\n");
  int port = FreeUDPPort();
  Child server({"/usr/sbin/gtlsserver", "-q", "-d", dir.File("htdocs"), "127.0.0.1", std::to_string(port), key_file,
                cert_file});

  ClientTlsConfig tls;
  tls.ca_pem = pki.ca->cert_pem();
  tls.alpn = {"h3"};
  Result<std::shared_ptr<Connection>> conn = Fail("not dialled");
  for (int i = 0; i < 50 && !conn; ++i) {  // until the server has bound its port
    conn = Dial(Timeout(Duration::Milliseconds(200)), "127.0.0.1:" + std::to_string(port), tls);
  }
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_EQ((*conn)->Alpn(), "h3");

  // HEADERS frame of GET https://127.0.0.1/index.html, QPACK with the static
  // table only: :method GET (17), :scheme https (23), :authority and :path
  // as literals with static name references (0 and 1).
  std::string fields = std::string("\x00\x00\xd1\xd7", 4) + "\x50\x09" "127.0.0.1" + "\x51\x0b" "/index.html";
  std::string request = std::string("\x01", 1) + static_cast<char>(fields.size()) + fields;
  auto s = *(*conn)->OpenStream(Context());
  ASSERT_TRUE(s->Write(request));
  ASSERT_TRUE(s->Close());
  s->SetReadDeadline(SystemClock().Now().Add(Duration::Seconds(5)));
  std::string response = ReadAll(*s);
  ASSERT_FALSE(response.empty());
  EXPECT_EQ(response[0], '\x01') << "a HEADERS frame first";
  EXPECT_NE(response.find("hello over h3\n"), std::string::npos);
  (*conn)->Close(0, "done");
}

uintmax_t CaptureBytes(const std::string& pcap) {
  std::error_code ec;
  uintmax_t n = std::filesystem::file_size(pcap, ec);
  return ec ? 0 : n;
}

// tshark creates its file before it captures, and on a busy machine it can
// start seconds later: probe datagrams (which a QUIC endpoint drops) until
// one shows up in the file.
bool WaitUntilCapturing(const std::string& pcap, int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool seen = false;
  for (int i = 0; i < 300 && !seen; ++i) {
    uintmax_t before = CaptureBytes(pcap);
    ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = before > 0 && CaptureBytes(pcap) > before;
  }
  ::close(fd);
  return seen;
}

// Waits until the capture file has stopped growing for half a second.
void WaitUntilCaptureSettles(const std::string& pcap) {
  uintmax_t last = CaptureBytes(pcap);
  for (int quiet = 0, i = 0; quiet < 5 && i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uintmax_t now = CaptureBytes(pcap);
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
}

// tshark decrypts a capture with the dial tool's TLS key log and shows the
// application protocol and the close reasons on the wire.
TEST(QuicPeersTest, TsharkSeesAlpnAndCloseReasons) {
  if (::access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "tshark is not installed (scripts/deps)";
  MeshPki pki = MeshPki::Make();
  TempDir dir;
  std::string ca = dir.Write("ca.pem", pki.ca->cert_pem());
  std::string node_cert = dir.Write("node.pem", pki.node.cert_pem);
  std::string node_key = dir.Write("node.key", pki.node.key_pem);
  std::string client_cert = dir.Write("client.pem", pki.client.cert_pem);
  std::string client_key = dir.Write("client.key", pki.client.key_pem);
  std::string pcap = dir.File("capture.pcapng");
  std::string keylog = dir.File("keys.log");
  int port = FreeUDPPort();
  std::string addr = "127.0.0.1:" + std::to_string(port);

  Child node({MESH_TOOLS_DIR "/mesh_echo_node", "--listen", addr, "--cert", node_cert, "--key", node_key, "--ca", ca});
  ASSERT_EQ(node.Line(), "listening " + addr);
  {
    Child capture({"tshark", "-i", "lo", "-f", "udp port " + std::to_string(port), "-w", pcap, "-q"});
    ASSERT_TRUE(WaitUntilCapturing(pcap, port)) << "tshark captured nothing";
    std::vector<std::string> env = {"SSLKEYLOGFILE=" + keylog};
    std::vector<std::string> dial = {MESH_TOOLS_DIR "/mesh_dial", "--addr", addr, "--server-name",
                                     std::string(testing::kNodeMeshIP), "--cert", client_cert, "--key", client_key,
                                     "--ca", ca};
    auto ok = dial;
    ok.insert(ok.end(), {"--message", "ping", "--reason", "transport closing"});
    Child good(ok, env);
    EXPECT_EQ(good.Rest(), "ping");
    EXPECT_EQ(good.Wait(), 0);
    // Without the hybrid gate the node refuses and says why.
    auto bad = dial;
    bad.push_back("--no-hybrid");
    Child refused(bad, env);
    refused.Rest();
    EXPECT_NE(refused.Wait(), 0);
    WaitUntilCaptureSettles(pcap);
    capture.Signal(SIGINT);
    capture.Wait();
  }
  Child read({"tshark", "-r", pcap, "-o", "tls.keylog_file:" + keylog, "-Y", "quic", "-T", "fields", "-e",
              "tls.handshake.extensions_alpn_str", "-e", "quic.cc.reason_phrase"});
  std::string fields = read.Rest();
  read.Wait();
  EXPECT_NE(fields.find("VELNOR"), std::string::npos) << fields;
  EXPECT_NE(fields.find("transport closing"), std::string::npos) << fields;
  EXPECT_NE(fields.find("hybrid handshake failed"), std::string::npos) << fields;
}

// A listen address the host does not have (TEST-NET-1, bound only, never
// sent to): the stand-ins answer an error, and the node tool prints its
// "listen:" line and exits 1 on each of its paths.
TEST(QuicPeersTest, ListenAddressNotOnTheHost) {
  const std::string away = "192.0.2.1:0";
  MeshPki pki = MeshPki::Make();
  standin::NodeOptions node;
  node.tls = pki.NodeTls();
  node.listen = away;
  EXPECT_FALSE(standin::Node::Start(node));
  node.listen = "127.0.0.1:0";
  node.relay_listen = away;
  EXPECT_FALSE(standin::Node::Start(node));
  standin::RelayOptions relay;
  relay.tls = pki.NodeTls();
  relay.listen = away;
  EXPECT_FALSE(standin::Relay::Start(relay));
  EXPECT_FALSE(standin::TcpEcho::Start(away));

  TempDir dir;
  std::string base = std::string(MESH_TOOLS_DIR "/mesh_echo_node --cert ") + dir.Write("node.pem", pki.node.cert_pem) +
                     " --key " + dir.Write("node.key", pki.node.key_pem) + " --ca " +
                     dir.Write("ca.pem", pki.ca->cert_pem());
  for (std::string args : {"--listen " + away, "--listen " + away + " --service velnor.remote-ssh:n1",
                           "--listen 127.0.0.1:0 --relay-listen " + away}) {
    Child tool({"sh", "-c", base + " " + args + " 2>&1"});
    std::string out = tool.Rest();
    EXPECT_EQ(tool.Wait(), 1) << args << ": " << out;
    EXPECT_TRUE(out.starts_with("listen: ")) << args << ": " << out;
    EXPECT_EQ(out.find("terminate"), std::string::npos) << args << ": " << out;
  }
}

}  // namespace
}  // namespace velnor::mesh::quic
