#include "mesh/quic.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "mesh/hybrid.h"
#include "mesh/hybrid_labels.h"
#include "mesh/hybrid_quic.h"
#include "mesh/quic_testing.h"
#include "mesh/stream_conn.h"

namespace velnor::mesh::quic {
namespace {

using testing::EchoConnection;
using testing::MeshPki;
using testing::ReadAll;
using testing::TestNode;
using testing::Timeout;

template <typename T>
std::string Msg(const Result<T>& r) {
  return r ? "" : r.error().message();
}


class QuicTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new MeshPki(MeshPki::Make()); }
  static const MeshPki& pki() { return *pki_; }

  std::shared_ptr<Connection> DialNode(const TestNode& node, ClientTlsConfig tls, const Config& config = {}) {
    auto c = Dial(Timeout(Duration::Seconds(5)), node.Addr(), tls, config);
    EXPECT_TRUE(c.has_value()) << Msg(c);
    return c ? *c : nullptr;
  }

  static MeshPki* pki_;
};
MeshPki* QuicTest::pki_ = nullptr;

TEST_F(QuicTest, StreamEchoAndHalfClose) {
  TestNode node(pki().NodeTls(), EchoConnection);
  auto conn = DialNode(node, pki().ClientTls());
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->Alpn(), "VELNOR");
  EXPECT_EQ(conn->RemoteAddr(), node.Addr());
  EXPECT_TRUE(conn->LocalAddr().starts_with("127.0.0.1:")) << conn->LocalAddr();

  auto s = conn->OpenStream(Context());
  ASSERT_TRUE(s.has_value()) << Msg(s);
  StreamConn sc(std::move(*s), conn->LocalAddr(), conn->RemoteAddr());
  ASSERT_TRUE(sc.Write("hello over quic"));
  char buf[64];
  auto n = sc.Read(buf, sizeof(buf));
  ASSERT_TRUE(n.has_value()) << Msg(n);
  EXPECT_EQ(std::string(buf, *n), "hello over quic");
  // Closing only our direction: the echo peer sees the end, ends its own,
  // and we read what it still sent, then end of stream.
  ASSERT_TRUE(sc.Write("last words"));
  ASSERT_TRUE(sc.Close());
  EXPECT_TRUE(sc.Close());  // a second close does nothing
  EXPECT_EQ(ReadAll(*sc.stream()), "last words");
  EXPECT_EQ(Msg(sc.Write("more")), "stream closed");
  EXPECT_EQ(*sc.LocalAddr(), conn->LocalAddr());
  StreamConn relayed(nullptr, std::nullopt, std::nullopt);
  EXPECT_FALSE(relayed.LocalAddr().has_value());
  EXPECT_TRUE(relayed.Close());
}

// A long-header datagram of size bytes for version with the given ids,
// padded with zeros.
std::string LongHeader(uint32_t version, std::string_view dcid, std::string_view scid, size_t size) {
  std::string p;
  p.push_back(static_cast<char>(0xc0));
  for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<char>((version >> shift) & 0xff));
  p.push_back(static_cast<char>(dcid.size()));
  p.append(dcid);
  p.push_back(static_cast<char>(scid.size()));
  p.append(scid);
  p.resize(size, '\0');
  return p;
}

// An Initial of a version the listener does not speak is answered with a
// Version Negotiation packet naming QUIC v1, the client's ids swapped; a
// datagram too short to open a connection, and a Version Negotiation
// packet itself, get no answer.
TEST_F(QuicTest, UnknownVersionsGetVersionNegotiation) {
  TestNode node(pki().NodeTls(), EchoConnection);
  std::string addr = node.Addr();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  auto send = [&](const std::string& p) {
    ASSERT_EQ(::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(p.size()));
  };
  struct Case {
    const char* name;
    uint32_t version;
  } cases[] = {{"reserved version", 0x1a2a3a4a}, {"QUIC v2", 0x6b3343cf}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send(LongHeader(c.version, "short-dcid", "short-scid", 1199));
    send(LongHeader(0, "vn-dcid", "vn-scid", 1200));
    send(LongHeader(c.version, "client-dcid-0123456789-longer-than-20", "client-scid", 1200));
    char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    ASSERT_GT(n, 0) << "no answer";
    std::string got(buf, static_cast<size_t>(n));
    EXPECT_NE(static_cast<uint8_t>(got[0]) & 0x80, 0);
    EXPECT_EQ(got.substr(1, 4), std::string(4, '\0')) << "version 0 marks Version Negotiation";
    size_t at = 5;
    auto id = [&] {
      size_t len = static_cast<uint8_t>(got[at]);
      std::string v = got.substr(at + 1, len);
      at += 1 + len;
      return v;
    };
    EXPECT_EQ(id(), "client-scid");
    EXPECT_EQ(id(), "client-dcid-0123456789-longer-than-20");
    std::string versions = got.substr(at);
    ASSERT_EQ(versions.size() % 4, 0u);
    EXPECT_NE(versions.find(std::string("\0\0\0\1", 4)), std::string::npos);
  }
  ::close(fd);
  // The listener kept nothing for them and still takes real connections.
  EXPECT_EQ(node.listener().ConnectionCount(), 0u);
  EXPECT_TRUE(DialNode(node, pki().ClientTls()));
}

TEST_F(QuicTest, LargeTransfersOnConcurrentStreams) {
  TestNode node(pki().NodeTls(), EchoConnection);
  auto conn = DialNode(node, pki().ClientTls());
  ASSERT_TRUE(conn);
  constexpr int kStreams = 4;
  constexpr size_t kBytes = 3 << 20;  // past every window and send buffer
  std::vector<std::thread> threads;
  std::vector<std::string> got(kStreams);
  std::vector<std::string> sent(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    sent[i].resize(kBytes);
    for (size_t j = 0; j < kBytes; ++j) sent[i][j] = static_cast<char>((j * 7 + i * 13) & 0xff);
    threads.emplace_back([&, i] {
      auto s = conn->OpenStream(Context());
      ASSERT_TRUE(s.has_value());
      std::shared_ptr<Stream> st = std::move(*s);
      std::thread writer([&, st] {
        for (size_t off = 0; off < kBytes; off += 100000) {
          ASSERT_TRUE(st->Write(std::string_view(sent[i]).substr(off, 100000)));
        }
        ASSERT_TRUE(st->Close());
      });
      got[i] = ReadAll(*st);
      writer.join();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kStreams; ++i) EXPECT_TRUE(got[i] == sent[i]) << "stream " << i << " " << got[i].size();
}

TEST_F(QuicTest, DeadlinesPerDirection) {
  // A node that sends one byte on each new stream and then reads nothing.
  TestNode node(pki().NodeTls(), [](std::shared_ptr<Connection> c) {
    std::vector<std::unique_ptr<Stream>> keep;
    for (;;) {
      auto s = c->AcceptStream(Context());
      if (!s) return;
      char b;
      (*s)->Read(&b, 1).IgnoreError("test");
      (*s)->Write("x").IgnoreError("test");
      keep.push_back(std::move(*s));
    }
  });
  Config small;
  small.stream_send_buffer = 64 * 1024;
  auto conn = DialNode(node, pki().ClientTls(), small);
  ASSERT_TRUE(conn);
  auto s = *conn->OpenStream(Context());
  ASSERT_TRUE(s->Write("?"));
  // Wait until the node's byte arrived, without reading it.
  auto probe = *conn->OpenStream(Context());
  ASSERT_TRUE(probe->Write("?"));
  char b;
  ASSERT_EQ(*probe->Read(&b, 1), 1u);

  // A read deadline in the past fails at once and consumes nothing.
  s->SetReadDeadline(SystemClock().Now().Add(-Duration::Seconds(1)));
  auto r = s->Read(&b, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrTimeout));
  EXPECT_EQ(r.error().message(), "i/o timeout");
  s->SetReadDeadline(Time());
  ASSERT_EQ(*s->Read(&b, 1), 1u);
  EXPECT_EQ(b, 'x');

  // A reader blocked without a deadline wakes when one is set.
  std::thread reader([&] {
    auto rr = s->Read(&b, 1);
    EXPECT_FALSE(rr.has_value());
    if (!rr) {
      EXPECT_TRUE(rr.error().Is(ErrTimeout));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it block
  int64_t t0 = MonotonicNanos();
  s->SetReadDeadline(SystemClock().Now().Add(Duration::Milliseconds(100)));
  reader.join();
  EXPECT_GE(MonotonicNanos() - t0, Duration::Milliseconds(90).count());

  // Writes fill the peer's window and our send buffer, then time out; the
  // read direction is unaffected by the write deadline.
  s->SetWriteDeadline(SystemClock().Now().Add(Duration::Milliseconds(300)));
  std::string chunk(64 * 1024, 'w');
  Status w = Ok();
  for (int i = 0; i < 64 && w; ++i) w = s->Write(chunk);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(ErrTimeout));
  s->SetReadDeadline(SystemClock().Now().Add(Duration::Milliseconds(20)));
  EXPECT_TRUE(s->Read(&b, 1).error().Is(ErrTimeout));
}

TEST_F(QuicTest, DialErrors) {
  EXPECT_EQ(Msg(Endpoint::New(nullptr)), "tls config is nil");
  auto ep = *Endpoint::New(std::make_shared<ClientTlsConfig>(pki().ClientTls()));
  struct Case {
    std::string addr;
    std::string error;
  };
  const Case cases[] = {
      {"", "address is empty"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"127.0.0.1:notaport", "address 127.0.0.1:notaport: unknown port"},
      {"no-such-host.invalid:4433", "lookup no-such-host.invalid:"},
  };
  for (const auto& c : cases) {
    auto r = ep->Dial(Context(), c.addr);
    ASSERT_FALSE(r.has_value()) << c.addr;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.addr << ": " << r.error().message();
  }
  // Credentials load once, at New; a key that does not load fails every
  // dial with its TLS error and sends nothing.
  ClientTlsConfig broken = pki().ClientTls();
  broken.key_pem = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  auto bad_ep = *Endpoint::New(std::make_shared<ClientTlsConfig>(broken));
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(Msg(bad_ep->Dial(Context(), "127.0.0.1:9")).starts_with("tls: load client certificate: "));
  }
  // Nobody answers on a bound but silent port: the context ends the dial.
  auto silent = Listener::Listen("127.0.0.1:0", pki().NodeTls());
  ASSERT_TRUE(silent.has_value());
  std::string addr = (*silent)->Addr();
  silent->reset();
  int64_t t0 = MonotonicNanos();
  auto r = ep->Dial(Timeout(Duration::Milliseconds(300)), addr);
  EXPECT_EQ(Msg(r), "context deadline exceeded");
  EXPECT_LT(MonotonicNanos() - t0, Duration::Seconds(3).count());
}

TEST_F(QuicTest, CertificateAndProtocolChecks) {
  TestNode node(pki().NodeTls(), EchoConnection);
  MeshPki other = MeshPki::Make();
  struct Case {
    const char* name;
    ClientTlsConfig tls;
    const char* error_prefix;
    // In TLS 1.3 the client finishes first: a server that refuses the
    // client's certificate ends the connection right after the dial.
    bool refused_after_dial = false;
  };
  ClientTlsConfig wrong_ip = pki().ClientTls("100.64.0.8");
  ClientTlsConfig foreign_ca = pki().ClientTls();
  foreign_ca.ca_pem = other.ca->cert_pem();
  ClientTlsConfig no_roots = pki().ClientTls();
  no_roots.ca_pem.clear();
  ClientTlsConfig wrong_alpn = pki().ClientTls();
  wrong_alpn.alpn = {"h3"};
  ClientTlsConfig no_client_cert = pki().ClientTls();
  no_client_cert.cert_pem.clear();
  no_client_cert.key_pem.clear();
  ClientTlsConfig foreign_client = pki().ClientTls();
  foreign_client.cert_pem = other.client.cert_pem;
  foreign_client.key_pem = other.client.key_pem;
  const Case cases[] = {
      {"server name is another IP", wrong_ip, "tls: certificate verification failed"},
      {"server chains to another CA", foreign_ca, "tls: certificate verification failed"},
      {"no roots", no_roots, "tls: certificate verification failed"},
      {"no common protocol", wrong_alpn, "connection closed by peer: transport error"},
      {"no client certificate", no_client_cert, "connection closed by peer: transport error", true},
      {"client of another CA", foreign_client, "connection closed by peer: transport error", true},
  };
  for (const auto& c : cases) {
    auto r = Dial(Timeout(Duration::Seconds(5)), node.Addr(), c.tls);
    std::string error = Msg(r);
    if (r && c.refused_after_dial) {
      auto s = (*r)->OpenStream(Context());
      ASSERT_TRUE(s.has_value()) << c.name;
      (*s)->Write("x").IgnoreError("the close decides");
      char b;
      error = Msg((*s)->Read(&b, 1));
    }
    EXPECT_TRUE(error.starts_with(c.error_prefix)) << c.name << ": " << error;
    if (!c.refused_after_dial) {
      EXPECT_FALSE(r.has_value()) << c.name;
    }
  }
  // The node's IP name is matched against its iPAddress entry.
  EXPECT_TRUE(DialNode(node, pki().ClientTls(std::string(testing::kNodeMeshIP))));
}

TEST_F(QuicTest, CloseReasonsReachThePeer) {
  std::atomic<bool> closed{false};
  TestNode node(pki().NodeTls(), [&](std::shared_ptr<Connection> c) {
    auto s = c->AcceptStream(Context());
    if (!s) return;
    char b;
    (*s)->Read(&b, 1).IgnoreError("test");
    c->Close(0, "hybrid handshake failed");
    closed = true;
  });
  auto conn = DialNode(node, pki().ClientTls());
  ASSERT_TRUE(conn);
  auto s = *conn->OpenStream(Context());
  ASSERT_TRUE(s->Write("x"));
  char b;
  auto r = s->Read(&b, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "connection closed by peer: application error 0: hybrid handshake failed");
  ASSERT_TRUE(conn->Done());
  auto info = *conn->CloseReason();
  EXPECT_TRUE(info.by_peer);
  EXPECT_TRUE(info.application);
  EXPECT_EQ(info.code, 0u);
  EXPECT_EQ(info.reason, "hybrid handshake failed");
  EXPECT_EQ(Msg(conn->OpenStream(Context())), r.error().message());

  // Our own close: later operations fail with it, a second close is a no-op.
  auto conn2 = DialNode(node, pki().ClientTls());
  ASSERT_TRUE(conn2);
  conn2->Close(0, "transport closing");
  conn2->Close(1, "again");
  EXPECT_EQ(conn2->CloseReason()->reason, "transport closing");
  EXPECT_FALSE(conn2->CloseReason()->by_peer);
  EXPECT_EQ(Msg(conn2->OpenStream(Context())), "connection closed: transport closing");
}

TEST_F(QuicTest, IdleTimeoutAndKeepAlive) {
  Config idle;
  idle.max_idle_timeout = Duration::Milliseconds(300);
  TestNode node(pki().NodeTls(), EchoConnection, idle);
  auto conn = DialNode(node, pki().ClientTls(), idle);
  ASSERT_TRUE(conn);
  auto s = *conn->OpenStream(Context());
  char b;
  auto r = s->Read(&b, 1);  // nothing comes: the idle timeout ends it
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "idle timeout: no recent network activity");

  Config alive = idle;
  alive.keep_alive = Duration::Milliseconds(100);
  auto kept = DialNode(node, pki().ClientTls(), alive);
  ASSERT_TRUE(kept);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_FALSE(kept->Done());
  EXPECT_EQ(Config().max_idle_timeout, Duration::Seconds(30));
  EXPECT_EQ(Config().handshake_timeout, Duration::Seconds(10));
  EXPECT_TRUE(Config().datagrams);
}

// A quiet stream keeps its connection past the idle limit only while it is
// open; the connection ends once nothing is open.
TEST_F(QuicTest, KeepAliveOnlyWhileStreamsAreOpen) {
  Config idle;
  idle.max_idle_timeout = Duration::Milliseconds(400);
  TestNode node(pki().NodeTls(), EchoConnection, idle);
  Config with_streams = idle;
  with_streams.keep_alive_with_streams = Duration::Milliseconds(100);
  auto conn = DialNode(node, pki().ClientTls(), with_streams);
  ASSERT_TRUE(conn);
  {
    auto s = *conn->OpenStream(Context());
    EXPECT_EQ(conn->OpenStreams(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_FALSE(conn->Done()) << conn->Err()->message();
    ASSERT_TRUE(s->Write("still here"));
    char buf[16];
    auto n = s->Read(buf, sizeof(buf));
    ASSERT_TRUE(n.has_value()) << Msg(n);
    EXPECT_EQ(std::string(buf, *n), "still here");
  }
  EXPECT_EQ(conn->OpenStreams(), 0u);
  for (int i = 0; i < 100 && !conn->Done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(conn->Done());
  EXPECT_EQ(conn->Err()->message(), "idle timeout: no recent network activity");
}

// Closed streams give the peer its stream credit back: one connection
// carries many more streams in its life than the limit open at once.
TEST_F(QuicTest, StreamCreditReturnsAsStreamsClose) {
  Config few;
  few.max_streams_bidi = 3;
  TestNode node(pki().NodeTls(), EchoConnection, few);
  auto conn = DialNode(node, pki().ClientTls(), few);
  ASSERT_TRUE(conn);
  for (int i = 0; i < 12; ++i) {
    auto s = conn->OpenStream(Timeout(Duration::Seconds(5)));
    ASSERT_TRUE(s.has_value()) << "stream " << i << ": " << Msg(s);
    ASSERT_TRUE((*s)->Write("n" + std::to_string(i)));
    ASSERT_TRUE((*s)->Close());
    EXPECT_EQ(ReadAll(**s), "n" + std::to_string(i));
  }
}

int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST_F(QuicTest, ConnectionsAddNoThreads) {
  TestNode node(pki().NodeTls(), [](std::shared_ptr<Connection> c) {
    while (!c->Done()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  std::vector<std::shared_ptr<Connection>> conns;
  conns.push_back(DialNode(node, pki().ClientTls()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int before = ThreadCount();
  // Only the test node's handler threads may be added: one per connection
  // on the accepting side, none on the dialling side.
  for (int i = 0; i < 10; ++i) conns.push_back(DialNode(node, pki().ClientTls()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(ThreadCount() - before, 10);
  for (auto& c : conns) c->Close(0, "");
}

// The hybrid handshake over real QUIC connections: both ends pass, and the
// exported binding is the same on both.
TEST_F(QuicTest, HybridHandshakeOverQuic) {
  std::string server_binding;
  Mutex mu;
  TestNode node(pki().NodeTls(), [&](std::shared_ptr<Connection> c) {
    auto session = hybrid::Handshake(Context(), hybrid::WrapConnection(c).get(), true);
    {
      MutexLock l(mu);
      server_binding = *c->ExportKeyingMaterial(hybrid::kExporterLabel, hybrid::kExporterContext, 32);
    }
    if (!session) return c->Close(0, "hybrid handshake failed");
    EchoConnection(c);
  });
  auto conn = DialNode(node, pki().ClientTls());
  ASSERT_TRUE(conn);
  auto session = hybrid::Handshake(Context(), hybrid::WrapConnection(conn).get(), false);
  ASSERT_TRUE(session.has_value()) << Msg(session);
  auto s = *conn->OpenStream(Context());
  ASSERT_TRUE(s->Write("after the gate"));
  ASSERT_TRUE(s->Close());
  EXPECT_EQ(ReadAll(*s), "after the gate");
  MutexLock l(mu);
  EXPECT_EQ(server_binding, *conn->ExportKeyingMaterial(hybrid::kExporterLabel, hybrid::kExporterContext, 32));
}

// A proxy that terminates TLS towards both ends and relays the handshake
// stream byte for byte: each side's binding is of its own TLS session, so
// the tags differ and the client refuses.
TEST_F(QuicTest, HybridHandshakeFailsThroughTlsTerminatingProxy) {
  std::atomic<bool> server_failed{false};
  TestNode node(pki().NodeTls(), [&](std::shared_ptr<Connection> c) {
    auto session = hybrid::Handshake(Context(), hybrid::WrapConnection(c).get(), true);
    if (!session) {
      server_failed = true;
      c->Close(0, "hybrid handshake failed");
    }
  });
  std::string node_addr = node.Addr();
  TestNode proxy(pki().NodeTls(), [&](std::shared_ptr<Connection> front) {
    auto back = Dial(Timeout(Duration::Seconds(5)), node_addr, pki().ClientTls());
    if (!back) return;
    auto fs = front->AcceptStream(Context());
    auto bs = (*back)->OpenStream(Context());
    if (!fs || !bs) return;
    std::shared_ptr<Stream> f = std::move(*fs), b = std::move(*bs);
    auto pump = [](std::shared_ptr<Stream> from, std::shared_ptr<Stream> to) {
      char buf[4096];
      for (;;) {
        auto n = from->Read(buf, sizeof(buf));
        if (!n || *n == 0 || !to->Write(std::string_view(buf, *n))) break;
      }
      to->Close().IgnoreError("test");
    };
    std::thread t1(pump, f, b), t2(pump, b, f);
    t1.join();
    t2.join();
  });
  auto conn = DialNode(proxy, pki().ClientTls());
  ASSERT_TRUE(conn);
  auto session = hybrid::Handshake(Context(), hybrid::WrapConnection(conn).get(), false);
  EXPECT_EQ(Msg(session), "server confirmation failed");
}

}  // namespace
}  // namespace velnor::mesh::quic
