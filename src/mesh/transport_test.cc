#include "mesh/transport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <barrier>
#include <set>
#include <thread>

#include "core/log.h"
#include "mesh/quic_testing.h"
#include "mesh/standin_peers.h"
#include "mesh/testing_pki.h"
#include "mesh/wire.h"

namespace velnor::mesh {
namespace {

using quic::testing::Timeout;

constexpr std::string_view kHost = "100.64.0.7";
constexpr std::string_view kNodeID = "node-7";

template <typename T>
std::string Msg(const Result<T>& r) {
  // Success maps to the empty string, so a test can compare with "" to demand success and still
  // print the error text when that fails.
  return r ? "" : r.error().message();
}

struct Pki {
  // The authority must stay the first member: the initialisers below call Issue on it, and members
  // are initialised in declaration order.
  testing::TestCA ca;
  // The certificate names the mesh address and not the loopback address the node listens on,
  // because direct dials name the host they want.
  testing::CertPair node = ca.Issue("node-7", std::string(kHost));
  testing::CertPair relay = ca.Issue("relay-1", "127.0.0.1");
  testing::CertPair self = ca.Issue("node-1", "100.64.0.1");
};

// Sends msg and collects as many bytes as were sent, looping because a stream may deliver them in
// pieces. A short answer comes back with a marker instead of hanging or crashing: if "abc" is sent
// and only "ab" returns before the end, the result is "ab<eof>", which fails the comparison and
// shows where it stopped.
std::string Echo(StreamConn& c, std::string_view msg) {
  if (!c.Write(msg)) return "<write failed>";
  std::string got;
  char buf[256];
  while (got.size() < msg.size()) {
    auto n = c.Read(buf, sizeof(buf));
    if (!n || *n == 0) return got + "<" + (n ? "eof" : n.error().message()) + ">";
    got.append(buf, *n);
  }
  return got;
}

class TransportTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the certificates are issued a single time and every test's
  // enrollment, node and relay chain to the same authority.
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static const Pki& pki() { return *pki_; }

  static Enrollment Self() {
    Enrollment e;
    e.id = "node-1";
    e.mesh_ip = "100.64.0.1";
    e.mesh_ca_cert = pki().ca.cert_pem();
    e.mesh_cert = pki().self.cert_pem;
    e.mesh_key = pki().self.key_pem;
    return e;
  }

  // Port 0 lets the system choose a free port, so callers read the real one from Addr(). The
  // certificate settings always replace those in o, while a relay_listen given by the caller is
  // kept.
  std::unique_ptr<standin::Node> StartNode(standin::NodeOptions o = {}) {
    o.tls = quic::ServerTlsConfig{pki().node.cert_pem, pki().node.key_pem, pki().ca.cert_pem(), {"VELNOR"}};
    if (o.relay_listen.empty()) o.relay_listen = "127.0.0.1:0";
    auto n = standin::Node::Start(std::move(o));
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(n.has_value()) << Msg(n);
    return n ? std::move(*n) : nullptr;
  }

  std::unique_ptr<standin::Relay> StartRelay(const standin::Node& node, standin::RelayOptions o = {}) {
    o.tls = quic::ServerTlsConfig{pki().relay.cert_pem, pki().relay.key_pem, pki().ca.cert_pem(), {"VELNOR"}};
    // The relay finds the node by this id, so the node has to be running before its relay is
    // started.
    o.targets[std::string(kNodeID)] = node.RelayAddr();
    auto r = standin::Relay::Start(std::move(o));
    EXPECT_TRUE(r.has_value()) << Msg(r);
    return r ? std::move(*r) : nullptr;
  }

  // Describes one peer at kHost. Tests call it again to give the host new endpoints while a
  // transport is alive. An empty id leaves a relay dial with no target to ask for.
  void Register(std::vector<std::string> endpoints, std::string id = std::string(kNodeID)) {
    registry_->Update({{std::move(id), std::string(kHost), "", std::move(endpoints), "node-key"}});
  }

  // Overrides the logger, clock, skip logger and reaper whatever o says, but keeps a local_subnets
  // function the caller supplied. The transport holds raw pointers to fixture members, so it must
  // not outlive the test; a shared_ptr local to the test body meets that.
  std::shared_ptr<MeshTransport> Transport(TransportOptions o = {}, Enrollment e = Self()) {
    o.logger = &logger_;
    o.clock = &clock_;
    o.skip_logger = &skips_;
    // With no background thread, a connection cannot vanish between two assertions; tests call
    // ReapIdle when they want a pass.
    o.reaper = false;
    if (!o.local_subnets) o.local_subnets = [] { return LocalSubnetCache().Get(); };
    return MeshTransport::New(std::move(e), registry_, std::move(o));
  }

  // kHost reached directly, 100.64.0.8 (the same node) only through relay.
  std::shared_ptr<MeshTransport> DirectAndRelayedHosts(const standin::Node& node, const standin::Relay& relay) {
    // Both hosts carry the same node id, so the relay's target table resolves either one to this
    // node. The second has no endpoints, which leaves the relay as its only path.
    registry_->Update({{std::string(kNodeID), std::string(kHost), "", {node.Addr()}, "k"},
                       {std::string(kNodeID), "100.64.0.8", "", {}, "k"}});
    auto t = Transport();
    t->SeedRelayAddresses({relay.Addr()});
    return t;
  }

  Result<std::unique_ptr<StreamConn>> Dial(MeshTransport& t, std::string_view host = kHost,
                                           std::string_view service = "velnor.remote-ssh:node-7") {
    // The empty peer id makes the transport look it up in the registry, so these dials also depend
    // on what Register stored.
    return t.DialServiceStream(Timeout(Duration::Seconds(10)), host, service, "");
  }

  std::vector<std::string> Logged(std::string_view event) {
    std::vector<std::string> out;
    for (auto& l : sink_.Lines()) {
      // The closing quote is part of the pattern, so an event whose name merely begins with the
      // wanted text is not counted.
      if (l.find("\"msg\":\"" + std::string(event) + "\"") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  static Pki* pki_;
  FakeClock clock_;
  // Declared before logger_, which is constructed with its address and must be destroyed first.
  core::MemorySink sink_;
  core::Logger logger_{"coordinator", &sink_};
  // One per test instead of the process-wide shared logger: skips are logged once, so memory left
  // by an earlier test would hide the lines counted here.
  EndpointSkipLogger skips_;
  std::shared_ptr<PeerRegistry> registry_ = std::make_shared<PeerRegistry>();
};
Pki* TransportTest::pki_ = nullptr;

TEST_F(TransportTest, RefusesBadTargetsAndIdentities) {
  // The host has an endpoint on record, so a refusal below comes from checking the arguments and
  // not from a lack of anything to dial.
  Register({"127.0.0.1:9"});
  auto t = Transport();
  // In turn: empty, an address with a port, a bracketed address, a public address, an IPv6 address
  // outside the mesh, and a name. None may reach the dialling code.
  for (std::string_view host : {"", "100.64.0.7:22", "[fd76:656c:6e6f::7]", "8.8.8.8", "fd00::1", "node-7"}) {
    EXPECT_EQ(Msg(Dial(*t, host)), "mesh service stream requires a mesh IP host") << host;
  }
  // A service id of blanks only counts as missing.
  EXPECT_EQ(Msg(Dial(*t, kHost, "  ")), "mesh service stream requires service_id");

  Enrollment no_cert = Self();
  no_cert.mesh_cert.clear();
  EXPECT_EQ(Msg(Dial(*Transport({}, no_cert))), "node not enrolled for mesh connectivity");
  // The certificate and the key are each valid but belong to different nodes, so the pair fails
  // when it is loaded. Only the prefix is compared, since the rest is the TLS library's wording.
  Enrollment mismatched = Self();
  mismatched.mesh_key = pki().node.key_pem;
  std::string err = Msg(Dial(*Transport({}, mismatched)));
  EXPECT_TRUE(err.starts_with("load mesh keypair: ")) << err;
}

// One QUIC connection per host carries every service stream; streams are
// echoed or spliced to a TCP service behind the node.
TEST_F(TransportTest, DirectStreamsShareOneConnection) {
  auto echo = standin::TcpEcho::Start();
  ASSERT_TRUE(echo.has_value());
  standin::NodeOptions o;
  // The first service is spliced to the TCP echo server; the second has no address and the node
  // echoes it itself.
  o.services = {{"velnor.remote-ssh:node-7", (*echo)->Addr()}, {"echo", ""}};
  auto node = StartNode(o);
  Register({node->Addr()});
  auto t = Transport();

  auto a = Dial(*t);
  ASSERT_TRUE(a.has_value()) << Msg(a);
  EXPECT_EQ(Echo(**a, "through sshd's port"), "through sshd's port");
  EXPECT_EQ((*a)->RemoteAddr(), node->Addr());
  ASSERT_TRUE((*a)->LocalAddr().has_value());
  auto b = Dial(*t, kHost, "echo");
  ASSERT_TRUE(b.has_value()) << Msg(b);
  EXPECT_EQ(Echo(**b, "second stream"), "second stream");
  // Two streams over one connection is the point of the test: a second handshake would make this
  // 2.
  EXPECT_EQ(node->journal().connections, 1);
  EXPECT_EQ(node->journal().streams, 2);
  EXPECT_EQ(t->CachedConnections(), 1u);
  // Both a and b are still held here, so both streams count as open.
  EXPECT_EQ(t->CachedConnection(kHost)->OpenStreams(), 2u);
  // Half-close: the node ends its direction, we still read.
  ASSERT_TRUE((*b)->Close());
  char c;
  EXPECT_EQ(*(*b)->Read(&c, 1), 0u);
}

TEST_F(TransportTest, StatusBytes) {
  auto node = StartNode();
  Register({node->Addr()});
  auto t = Transport();
  std::string h(kHost);
  struct Case {
    // nullopt restores the node's normal answer, so the last case is a dial that succeeds after
    // four refusals on the same connection.
    std::optional<uint8_t> status;
    std::string want;
  } cases[] = {
      {0x01, "mesh target " + h + " unauthorized (Resource ID unavailable)"},
      {0x02, "mesh transport " + h + " version mismatch"},
      {0x07, "mesh transport " + h + " unexpected ack: 0x07"},
      {0xab, "mesh transport " + h + " unexpected ack: 0xab"},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    node->SetStatus(c.status);
    EXPECT_EQ(Msg(Dial(*t)), c.want);
  }
  // A refusal keeps the connection cached.
  EXPECT_EQ(node->journal().connections, 1);

  standin::NodeOptions o;
  o.services = {{"ssh", ""}};
  auto picky = StartNode(o);
  Register({picky->Addr()});
  // A fresh transport is needed because t still caches a connection to the first node under the
  // same host, and would use it without looking at the new endpoint.
  auto t2 = Transport();
  EXPECT_EQ(Msg(Dial(*t2, kHost, "other")), "mesh target " + h + " unauthorized (Resource ID unavailable)");
  EXPECT_EQ(Msg(Dial(*t2, kHost, "ssh")), "");
}

// A node that never answers the status byte holds the dial only until the
// caller's deadline.
TEST_F(TransportTest, SilentNodeEndsAtTheCallersDeadline) {
  auto node = StartNode();
  Register({node->Addr()});
  auto t = Transport();
  ASSERT_TRUE(Dial(*t).has_value());  // the connection is cached
  // Silenced only after a connection is cached, so the 300 ms below are spent waiting for the
  // status byte and the error names that step rather than the dial.
  node->SetSilent(true);
  auto r = t->DialServiceStream(Timeout(Duration::Milliseconds(300)), kHost, "ssh", "");
  EXPECT_EQ(Msg(r), "handshake ack read from 100.64.0.7: i/o timeout");
  EXPECT_EQ(Logged("mesh_handshake_ack_read_error").size(), 1u);
  // The default bound is only checked as a constant; here the caller's shorter deadline is the one
  // that ends the wait.
  EXPECT_EQ(MeshTransport::kServiceHeaderTimeout, Duration::Seconds(10));
}

// A node whose endpoints no direct dial from here can reach (private off
// link, mesh addresses) is reached through the relay; each skip is logged
// once.
TEST_F(TransportTest, UnreachableEndpointsGoThroughTheRelay) {
  auto node = StartNode();
  auto relay = StartRelay(*node);
  // The first address is private and on none of this machine's links, the second is itself a mesh
  // address. Either would make a direct dial pointless, so the node should see no connection at
  // all.
  Register({"10.99.0.5:4242", "100.64.9.9:1"});
  auto t = Transport();
  t->SeedRelayAddresses({relay->Addr()});
  for (int i = 0; i < 2; ++i) {
    auto s = Dial(*t);
    ASSERT_TRUE(s.has_value()) << Msg(s);
    EXPECT_EQ(Echo(**s, "relayed " + std::to_string(i)), "relayed " + std::to_string(i));
    // A relayed stream has no addresses to report, which is how a caller can tell it from a direct
    // one.
    EXPECT_FALSE((*s)->LocalAddr().has_value());
    EXPECT_FALSE((*s)->RemoteAddr().has_value());
  }
  EXPECT_EQ(node->journal().connections, 0);
  EXPECT_EQ(relay->journal().connections, 1);  // the cached relay connection carried both
  EXPECT_EQ(relay->journal().streams, 2);
  auto skipped = Logged("mesh_endpoint_skipped_unreachable");
  // Two dials met two endpoints each, yet there are two lines and not four, because a skip is
  // logged once per endpoint.
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_NE(skipped[0].find("\"class\":\"private_off_link\""), std::string::npos) << skipped[0];
  EXPECT_NE(skipped[1].find("\"class\":\"mesh_address\""), std::string::npos) << skipped[1];
  EXPECT_NE(skipped[1].find("\"reason\":\"private_off_link\""), std::string::npos);
  EXPECT_EQ(Logged("mesh_relay_fallback_established").size(), 1u);

  // No relay, or no node id to ask for: the dial fails saying so.
  auto bare = Transport();
  EXPECT_EQ(Msg(Dial(*bare)), "no relay client configured for fallback to 100.64.0.7");
  // Without an id there is nothing to name in a FORWARD request, and this is reported ahead of the
  // absence of relays.
  Register({"10.99.0.5:4242"}, "");
  EXPECT_EQ(Msg(Dial(*bare)), "relay fallback: cannot resolve agent ID for mesh IP 100.64.0.7");
}

TEST_F(TransportTest, RelayRefusals) {
  auto node = StartNode();
  auto relay = StartRelay(*node);
  Register({});
  std::string long_text(2000, 'r');
  // Reply is what the relay sends back to the FORWARD request. The cases cover a proper refusal, a
  // text of 2000 characters that is cut to 512, a reply too short to be complete, and one made of
  // blanks. Only actual refusals count as response failures; the broken-off "ok" is a read error.
  struct Case {
    std::optional<std::string> reply;
    std::string error;         // after "relay fallback to 100.64.0.7: all 1 relay candidates failed (last: "
    std::string close_reason;  // what the relay hears
    bool target_unavailable;
  } cases[] = {
      {"target not found\n", "relay forward failed: target not found", "forward failed: target not found", true},
      {long_text, "relay forward failed: " + long_text.substr(0, 512), "forward failed: " + long_text.substr(0, 512),
       false},
      {"ok", "read forward response: unexpected EOF", "forward response failed", false},
      {"   ", "relay forward failed: empty forward reply", "forward failed: empty forward reply", false},
  };
  size_t closes = 0;
  for (const auto& c : cases) {
    relay->SetReply(c.reply);
    // A new transport for each case keeps connections and endpoint memory from one reply out of
    // the next.
    auto t = Transport();
    t->SeedRelayAddresses({relay->Addr()});
    auto r = Dial(*t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "relay fallback to 100.64.0.7: all 1 relay candidates failed (last: " + c.error + ")");
    EXPECT_EQ(IsRelayForwardResponseFailure(r.error()), c.error.starts_with("relay forward failed"));
    EXPECT_EQ(RelayTargetUnavailable(r.error()), c.target_unavailable);
    // The close arrives over the network after Dial has returned, so the test waits for it. The
    // running count asks for one more close than the previous case did, which makes the last
    // journal entry belong to this case.
    ASSERT_TRUE(relay->WaitForCloses(++closes, Duration::Seconds(5)));
    EXPECT_EQ(relay->journal().closes.back(), c.close_reason);
  }
  EXPECT_EQ(Logged("relay_fallback_candidate_failed").size(), 4u);
}

// Seeded addresses are trimmed, emptied and de-duplicated, in order; the
// first relay that fails is logged and the next one carries the stream.
TEST_F(TransportTest, RelayCandidatesInSeededOrder) {
  auto node = StartNode();
  auto bad = StartRelay(*node);
  bad->SetReply("target disconnected\n");
  auto good = StartRelay(*node);
  Register({});
  auto t = Transport();
  // The seed holds bad with spaces around it, a blank, good, and bad once more. Trimming comes
  // before the comparison, so the last entry is a repeat and the list is bad, good.
  t->SeedRelayAddresses({" " + bad->Addr() + " ", "", good->Addr(), bad->Addr()});
  EXPECT_EQ(t->RelayAddresses(), (std::vector<std::string>{bad->Addr(), good->Addr()}));
  // Nothing is left of this seed after trimming, so the earlier two addresses stay; a failed
  // lookup cannot wipe the list.
  t->SeedRelayAddresses({" ", ""});
  EXPECT_EQ(t->RelayAddresses().size(), 2u);
  auto s = Dial(*t);
  ASSERT_TRUE(s.has_value()) << Msg(s);
  EXPECT_EQ(Echo(**s, "second relay"), "second relay");
  // The refusing relay did carry one stream, the FORWARD request itself, which proves it was tried
  // first and not passed over.
  EXPECT_EQ(bad->journal().streams, 1);
  EXPECT_EQ(good->journal().streams, 1);
  auto failed = Logged("relay_fallback_candidate_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("relay forward failed: target disconnected"), std::string::npos);
}

// Two dials to a host without a direct path: one fresh relay connection,
// the second caller waits for the host's dial lock and uses it.
TEST_F(TransportTest, ConcurrentRelayDialsShareOneConnection) {
  auto node = StartNode();
  auto relay = StartRelay(*node);
  Register({});
  auto t = Transport();
  t->SeedRelayAddresses({relay->Addr()});
  std::vector<std::string> got(2);
  // Releases both threads together, so that they compete for the first relay connection instead of
  // running one after the other.
  std::barrier start(2);
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i) {
    ts.emplace_back([&, i] {
      start.arrive_and_wait();
      auto s = Dial(*t);
      // Each thread writes its own element of a vector that is not resized, so no lock is needed;
      // the joins make the results visible to the main thread.
      got[i] = s ? Echo(**s, "c" + std::to_string(i)) : Msg(s);
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(got[0], "c0");
  EXPECT_EQ(got[1], "c1");
  EXPECT_EQ(relay->journal().connections, 1);
  EXPECT_EQ(relay->journal().streams, 2);
}

// A cached relay connection that answers slower than 750 ms is dropped
// ("relay cache stale") and a fresh one carries the stream.
TEST_F(TransportTest, SlowCachedRelayIsReplaced) {
  auto node = StartNode();
  standin::RelayOptions o;
  // Twice the 750 ms allowed for opening a stream on a cached relay connection, but far below the
  // 10 s of Dial, so the cached attempt runs out while the dial as a whole still has time for a
  // fresh connection.
  o.later_reply_delay = Duration::Milliseconds(1500);
  auto relay = StartRelay(*node, o);
  Register({});
  auto t = Transport();
  t->SeedRelayAddresses({relay->Addr()});
  ASSERT_TRUE(Dial(*t).has_value());
  auto s = Dial(*t);
  ASSERT_TRUE(s.has_value()) << Msg(s);
  EXPECT_EQ(Echo(**s, "fresh"), "fresh");
  EXPECT_EQ(relay->journal().connections, 2);
  ASSERT_TRUE(relay->WaitForCloses(1, Duration::Seconds(5)));
  EXPECT_EQ(relay->journal().closes[0], "relay cache stale");
  EXPECT_EQ(Logged("cached_relay_stream_failed_retrying_fresh").size(), 1u);
  // The fresh connection has taken the stale one's place in the cache, so there is one entry and
  // not two.
  EXPECT_EQ(t->CachedRelayConnections(), 1u);
}

// The reaper closes connections unused for five minutes, except those that
// carry an open stream.
TEST_F(TransportTest, ReaperClosesIdleConnectionsWithoutOpenStreams) {
  auto node = StartNode();
  auto relay = StartRelay(*node);
  auto t = DirectAndRelayedHosts(*node, *relay);
  auto held = Dial(*t);
  ASSERT_TRUE(held.has_value()) << Msg(held);
  ASSERT_TRUE(Dial(*t, "100.64.0.8").has_value());  // relayed, released at once
  // One second past the five-minute limit for both connections, so the open stream is the only
  // difference between the one that stays and the one that goes.
  clock_.Advance(Duration::Seconds(301));
  t->ReapIdle();
  EXPECT_EQ(t->CachedConnections(), 1u);  // the open stream keeps it
  EXPECT_EQ(t->CachedRelayConnections(), 0u);
  ASSERT_TRUE(relay->WaitForCloses(1, Duration::Seconds(5)));
  EXPECT_EQ(relay->journal().closes[0], "relay idle timeout");

  EXPECT_EQ(Echo(**held, "still open"), "still open");
  // Releasing the stream does not count as activity. The connection is already over the limit and
  // goes in the next pass without the clock moving again.
  held->reset();
  t->ReapIdle();  // nothing opened a stream on it since the dial, 301 s ago
  EXPECT_EQ(t->CachedConnections(), 0u);
  ASSERT_TRUE(node->WaitForCloses(1, Duration::Seconds(5)));
  EXPECT_EQ(node->journal().closes[0], "idle timeout");
  EXPECT_EQ(Logged("closing_idle_mesh_connection").size(), 1u);
  ASSERT_TRUE(Dial(*t).has_value());
  EXPECT_EQ(node->journal().connections, 2);
}

TEST_F(TransportTest, CloseClosesEveryCachedConnection) {
  auto node = StartNode();
  auto relay = StartRelay(*node);
  auto t = DirectAndRelayedHosts(*node, *relay);
  ASSERT_TRUE(Dial(*t).has_value());
  ASSERT_TRUE(Dial(*t, "100.64.0.8").has_value());
  EXPECT_TRUE(t->Close());
  // The second call must also report success, because the destructor calls Close once more after
  // an explicit one.
  EXPECT_TRUE(t->Close());
  ASSERT_TRUE(node->WaitForCloses(1, Duration::Seconds(5)));
  ASSERT_TRUE(relay->WaitForCloses(1, Duration::Seconds(5)));
  EXPECT_EQ(node->journal().closes[0], "transport closing");
  EXPECT_EQ(relay->journal().closes[0], "transport closing");
  EXPECT_EQ(t->CachedConnections() + t->CachedRelayConnections(), 0u);
}

// ---- Cache rules over stand-in connections (no network) -------------------------

// A connection that accepts every service stream and remembers its close.
class FakeConn : public quic::Connection {
 public:
  class FakeStream : public quic::Stream {
   public:
    // The open count follows the lifetime of the stream object: it rises here and falls in the
    // destructor, while Close on the stream leaves it alone. The connection must therefore outlive
    // its streams.
    explicit FakeStream(FakeConn* c) : Stream(0), c_(c) { c_->open_++; }
    ~FakeStream() override { c_->open_--; }
    Result<size_t> Read(char* buf, size_t) override {
      // The first read yields a single zero byte, the status with which a node accepts a service,
      // so the header exchange succeeds at once. Later reads report the end of the stream.
      if (answered_) return size_t{0};
      answered_ = true;
      buf[0] = 0;
      return size_t{1};
    }
    Status Write(std::string_view) override { return Ok(); }
    Status Close() override { return Ok(); }
    void CloseRead() override {}
    void SetReadDeadline(Time) override {}
    void SetWriteDeadline(Time) override {}

   private:
    FakeConn* c_;
    bool answered_ = false;
  };

  Result<std::unique_ptr<quic::Stream>> OpenStream(const Context&) override {
    // A closed connection refuses new streams, as a real one would, which lets a test force a new
    // dial by closing the cached connection.
    if (Done()) return Fail("connection closed: " + reason());
    return std::unique_ptr<quic::Stream>(new FakeStream(this));
  }
  Result<std::unique_ptr<quic::Stream>> AcceptStream(const Context&) override { return Fail("none"); }
  Result<std::string> ExportKeyingMaterial(std::string_view, std::string_view, size_t) override { return Fail("x"); }
  void Close(uint64_t, std::string_view r) override {
    MutexLock l(mu_);
    // The first reason is kept, so tests see why the transport closed the connection even if Close
    // is called again later.
    if (!reason_) reason_ = std::string(r);
  }
  bool Done() const override {
    MutexLock l(mu_);
    return reason_.has_value();
  }
  std::optional<quic::CloseInfo> CloseReason() const override { return std::nullopt; }
  std::optional<Error> Err() const override { return std::nullopt; }
  size_t OpenStreams() const override { return open_; }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }
  std::string Alpn() const override { return "VELNOR"; }
  std::string reason() const {
    MutexLock l(mu_);
    return reason_.value_or("");
  }

 private:
  mutable Mutex mu_;
  std::optional<std::string> reason_;
  std::atomic<size_t> open_{0};
};

// Shared between a test and the dialer it injects. The test sets failing and before, and reads
// addrs and made.
struct DialLog {
  Mutex mu;
  std::vector<std::string> addrs;
  std::set<std::string> failing;
  std::map<std::string, std::shared_ptr<FakeConn>> made;  // by host, the latest
  std::function<void()> before;  // runs in each dial
};

DirectDialer FakeDialer(std::shared_ptr<DialLog> log) {
  return [log](const Context&, const quic::Endpoint&, std::string_view addr,
               std::string_view host) -> Result<std::shared_ptr<quic::Connection>> {
    // Called before the lock is taken. RedundantConnectionIsClosed waits here for a second dial,
    // which could not arrive if the first one held the mutex.
    if (log->before) log->before();
    MutexLock l(log->mu);
    // Recorded before the outcome is decided, so failed attempts show up too; the backoff test
    // detects a dial by this entry.
    log->addrs.emplace_back(addr);
    if (log->failing.contains(std::string(addr))) return Fail("dial failed");
    auto c = std::make_shared<FakeConn>();
    log->made[std::string(host)] = c;
    return std::shared_ptr<quic::Connection>(c);
  };
}

TEST_F(TransportTest, EndpointRotationAndBackoff) {
  auto log = std::make_shared<DialLog>();
  TransportOptions o;
  o.direct_dialer = FakeDialer(log);
  auto t = Transport(o);
  auto redial = [&] {
    auto s = Dial(*t);
    // Closing the cached connection makes the next call dial again, so that each redial reveals
    // one step of the rotation or the backoff.
    if (auto c = t->CachedConnection(kHost)) c->Close(0, "test: no cached connection");
    return s.has_value();
  };
  Register({"198.51.100.1:1", "node.example:1", "198.51.100.3:1"});  // a name is dialled too
  ASSERT_TRUE(redial());
  ASSERT_TRUE(redial());
  EXPECT_EQ(log->addrs, (std::vector<std::string>{"198.51.100.1:1", "node.example:1"}));  // A, then B, C, A

  // Failures of .3 in a row: skipped for 5, 10, 20, 40, then 60 seconds.
  log->failing = {"198.51.100.3:1"};
  // The private address is on no local link and is not dialled, so the failing endpoint is the
  // only candidate and its skip time alone decides when a dial happens.
  Register({"198.51.100.3:1", "10.99.9.9:1"});
  // Retries once per fake second until an attempt reaches the dialer, and returns the seconds
  // waited. After a first failure it finds nothing dialled at 0 to 4 s and a dial at 5 s, so it
  // returns 5. The 100 s cap, above the longest skip of 60 s, ends the loop if the endpoint is
  // never tried again.
  auto wait_for_next_dial = [&] {
    log->addrs.clear();
    Duration waited;
    for (;;) {
      EXPECT_FALSE(redial());  // and no relay
      if (!log->addrs.empty() || waited > Duration::Seconds(100)) return waited;
      clock_.Advance(Duration::Seconds(1));
      waited += Duration::Seconds(1);
    }
  };
  std::vector<Duration> skips;
  for (int i = 0; i < 7; ++i) skips.push_back(wait_for_next_dial());
  auto s = [](int64_t n) { return Duration::Seconds(n); };
  EXPECT_EQ(skips, (std::vector<Duration>{s(0), s(5), s(10), s(20), s(40), s(60), s(60)}));
  EXPECT_EQ(Logged("mesh_dial_endpoint_error").size(), 7u);
  // More than five failures and the skip time passed: the reaper forgets
  // the record, so the next failure counts as the first again.
  clock_.Advance(s(60));
  t->ReapIdle();
  // Without the reaper's pass the count would have gone on from seven, and the wait after this
  // failure would be 60 s instead of 5.
  ASSERT_EQ(wait_for_next_dial(), s(0));
  EXPECT_EQ(wait_for_next_dial(), s(5));
  // A success forgets the record too.
  log->failing.clear();
  // Two failures have just been counted, which means a skip of 10 s; the clock has to pass it
  // before the endpoint is dialled and can succeed.
  clock_.Advance(s(10));
  ASSERT_TRUE(redial());
  log->failing = {"198.51.100.3:1"};
  EXPECT_EQ(wait_for_next_dial(), s(0));
  EXPECT_EQ(wait_for_next_dial(), s(5));
}

TEST_F(TransportTest, EvictsTheLeastRecentlyActiveAtTheLimit) {
  auto log = std::make_shared<DialLog>();
  TransportOptions o;
  o.direct_dialer = FakeDialer(log);
  auto t = Transport(o);
  std::vector<RegistryPeer> peers;
  auto host = [](int i) { return fmt::format("100.64.{}.{}", i / 250, i % 250 + 1); };
  for (int i = 0; i <= 1000; ++i) peers.push_back({"n" + std::to_string(i), host(i), "", {"198.51.100.1:1"}, "k"});
  registry_->Update(peers);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(Dial(*t, host(i)).has_value()) << i;
    // Gives each host its own activity time. Early hosts pass the idle limit during the loop, but
    // no reaper runs, so eviction is the only thing that can remove them.
    clock_.Advance(Duration::Seconds(1));
  }
  ASSERT_TRUE(Dial(*t, host(0)).has_value());  // refreshed: host(1) is now the oldest
  EXPECT_EQ(t->CachedConnections(), 1000u);
  ASSERT_TRUE(Dial(*t, host(1000)).has_value());
  EXPECT_EQ(t->CachedConnections(), 1000u);
  EXPECT_EQ(log->made[host(1)]->reason(), "evicted from pool");
  // Eviction by insertion order would have taken host(0); its empty reason shows that reuse moved
  // it to the back.
  EXPECT_EQ(log->made[host(0)]->reason(), "");
  EXPECT_EQ(t->CachedConnection(host(1)), nullptr);
}

// Two concurrent dials of one uncached host both dial; the second to cache
// closes its own connection and uses the first one's.
TEST_F(TransportTest, RedundantConnectionIsClosed) {
  auto log = std::make_shared<DialLog>();
  std::vector<std::shared_ptr<FakeConn>> all;
  std::barrier both(2);
  // Holds each dial until the other has started, so both have missed the cache before either can
  // fill it. If the transport let only one of them dial, the test would hang here.
  log->before = [&] { both.arrive_and_wait(); };
  TransportOptions o;
  o.direct_dialer = [&, inner = FakeDialer(log)](const Context& ctx, const quic::Endpoint& ep, std::string_view addr,
                                                 std::string_view host) {
    auto c = inner(ctx, ep, addr, host);
    MutexLock l(log->mu);
    // The cast holds because FakeDialer makes nothing but FakeConn. The log's map keeps only the
    // latest connection of a host, hence this separate list of both.
    all.push_back(std::static_pointer_cast<FakeConn>(*c));
    return c;
  };
  auto t = Transport(o);
  Register({"198.51.100.1:1"});
  std::thread other([&] { EXPECT_TRUE(Dial(*t).has_value()); });
  EXPECT_TRUE(Dial(*t).has_value());
  other.join();
  ASSERT_EQ(all.size(), 2u);
  // Either thread may win, so the reasons are compared without regard to order: one connection
  // stays open and the other is redundant.
  std::multiset<std::string> reasons = {all[0]->reason(), all[1]->reason()};
  EXPECT_EQ(reasons, (std::multiset<std::string>{"", "redundant connection"}));
  EXPECT_EQ(t->CachedConnections(), 1u);
}

// ---- Inside network namespaces ----------------------------------------------------

// Two namespaces joined by a veth pair: "a" (10.77.0.1/24, the dialling
// side) and "b" (10.77.0.2/24, the node and the relay). Neither has a
// route anywhere else, so nothing can leave the machine.
class NetnsPair {
 public:
  NetnsPair() {
    // At most five digits, since Linux limits interface names to 15 characters: process 1234567
    // gives "34567" and the interface "meshva34567", 11 characters long.
    std::string tag = std::to_string(::getpid() % 100000);
    a_ = "mesh-a-" + tag;
    b_ = "mesh-b-" + tag;
    std::string va = "meshva" + tag, vb = "meshvb" + tag;
    // The chain stops at the first command that fails and leaves ok_ false, on which the test
    // skips itself. The destructor still runs, so a half-built setup is removed too.
    ok_ = ::geteuid() == 0 && Run("ip netns add " + a_) && Run("ip netns add " + b_) &&
          Run("ip link add " + va + " netns " + a_ + " type veth peer name " + vb + " netns " + b_) &&
          Run("ip -n " + a_ + " addr add 10.77.0.1/24 dev " + va) && Run("ip -n " + a_ + " link set " + va + " up") &&
          Run("ip -n " + a_ + " link set lo up") && Run("ip -n " + b_ + " addr add 10.77.0.2/24 dev " + vb) &&
          Run("ip -n " + b_ + " link set " + vb + " up") && Run("ip -n " + b_ + " link set lo up");
  }
  ~NetnsPair() {
    Run("ip netns del " + a_);
    Run("ip netns del " + b_);
  }
  bool ok() const { return ok_; }
  // Runs fn on a thread inside namespace a or b; sockets it (and threads it
  // starts) make live there.
  void In(bool a, const std::function<void()>& fn) {
    // setns changes the namespace of the calling thread only, so the switch is made on a thread
    // that ends afterwards and the test's main thread stays where it was.
    std::thread t([&] {
      int fd = ::open(("/var/run/netns/" + (a ? a_ : b_)).c_str(), O_RDONLY | O_CLOEXEC);
      bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      // On failure this returns from the thread's function only: fn does not run, but the caller
      // carries on and has to check for what fn was meant to produce.
      ASSERT_TRUE(entered);
      fn();
    });
    t.join();
  }

 private:
  static bool Run(const std::string& cmd) { return std::system((cmd + " 2>/dev/null").c_str()) == 0; }
  std::string a_, b_;
  bool ok_ = false;
};

// From inside a namespace whose only link is 10.77.0.0/24, an endpoint on
// another private network is never dialled (the relay carries the stream),
// while one on the link is dialled directly.
TEST_F(TransportTest, InNetnsOnlyOnLinkEndpointsAreDialled) {
  NetnsPair ns;
  if (!ns.ok()) GTEST_SKIP() << "needs root and ip netns";
  std::unique_ptr<standin::Node> node;
  std::unique_ptr<standin::Relay> relay;
  ns.In(false, [&] {
    standin::NodeOptions o;
    o.listen = "10.77.0.2:0";
    o.relay_listen = "10.77.0.2:0";
    node = StartNode(o);
    standin::RelayOptions r;
    r.listen = "10.77.0.2:0";
    relay = StartRelay(*node, r);
  });
  // Catches both a namespace that could not be entered and a server that did not start, before
  // either pointer is used.
  ASSERT_TRUE(node && relay);
  // Keeps the colon, for example ":4242", so it can be appended to an address. The two endpoints
  // tried below then differ in their address alone, and the subnet must be what decides.
  std::string port = node->Addr().substr(node->Addr().rfind(':'));
  ns.In(true, [&] {
    TransportOptions o;
    o.local_subnets = [] { return LocalSubnetCache().Get(); };  // this namespace's links
    auto t = Transport(o);
    t->SeedRelayAddresses({relay->Addr()});
    Register({"10.99.0.5" + port});
    auto relayed = Dial(*t);
    ASSERT_TRUE(relayed.has_value()) << Msg(relayed);
    EXPECT_EQ(Echo(**relayed, "via relay"), "via relay");
    EXPECT_FALSE((*relayed)->RemoteAddr().has_value());
    EXPECT_EQ(node->journal().connections, 0);
    EXPECT_EQ(relay->journal().streams, 1);

    Register({"10.77.0.2" + port});
    // The first transport still caches its relay connection for this host; starting with empty
    // caches shows that the endpoint alone leads to a direct dial.
    auto t2 = Transport(o);
    auto direct = Dial(*t2);
    ASSERT_TRUE(direct.has_value()) << Msg(direct);
    EXPECT_EQ(Echo(**direct, "direct"), "direct");
    EXPECT_EQ((*direct)->RemoteAddr(), "10.77.0.2" + port);
    EXPECT_EQ(node->journal().connections, 1);
  });
  EXPECT_EQ(Logged("mesh_endpoint_skipped_unreachable").size(), 1u);
  node.reset();
  relay.reset();
}

TEST_F(TransportTest, MeshQuicSettings) {
  quic::Config c = MeshQuicConfig();
  EXPECT_EQ(c.handshake_timeout, Duration::Seconds(10));
  EXPECT_EQ(c.max_idle_timeout, Duration::Seconds(30));
  // Half the idle limit, so a ping goes out well before a quiet connection with open streams would
  // time out. The unconditional keep_alive stays unset, so connections without streams are not
  // held open by pings.
  EXPECT_EQ(c.keep_alive_with_streams, Duration::Seconds(15));
  EXPECT_EQ(c.keep_alive, Duration());
  EXPECT_TRUE(c.datagrams);
}

}  // namespace
}  // namespace velnor::mesh
