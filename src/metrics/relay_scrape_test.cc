/*
 * Tests the way from the addresses a relay gives to the coordinator's gauges: parsing a Prometheus
 * text body, building the scrape URL, fetching it, and the loop that does this for a list of
 * relays. The network tests run over loopback against FakeRelay, a socket server with its own
 * threads, whose script picks each answer and which keeps the raw requests. ScrapeNow turns the
 * callback of an asynchronous scrape into a blocking call. The loop tests feed RelayMetricsLoop
 * from FakeSource; those that scrape call Tick and then AwaitScrapes before they read a gauge.
 */
#include "metrics/relay_scrape.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "base/signal.h"

namespace velnor::metrics {
namespace {

TEST(ParsePrometheusMetricsTest, Table) {
  struct Case {
    std::string body;
    std::map<std::string, double> want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Labels are cut from a name, so a labelled and a plain sample share one key; here the plain 7
  // replaces the labelled 5. A line without a usable value is dropped and the rest still count.
  // 0x1p-2 is 1 times 2 to the power -2, so 0.25, while a hex number without its p exponent is
  // refused. Too large a number drops its line, but one too small to represent becomes 0.
  const std::vector<Case> cases = {
      {"", {}},
      {"# HELP a x\n# TYPE a gauge\na 1\n", {{"a", 1}}},
      {"velnor_relay_connections_active{relay=\"r1\"} 5\nvelnor_relay_connections_active 7\n",
       {{"velnor_relay_connections_active", 7}}},
      {"  spaced \t 2.5   1700000000000  \r\n", {{"spaced", 2.5}}},  // trimmed; timestamp ignored
      {"lonely\n\n   \n#comment 3\n", {}},
      {"bad abc\nok 1e3\n", {{"ok", 1000}}},
      {"p +Inf\nm -Inf\nsci 1.5e-3\nneg -4\nhex 0x1p-2\n",
       {{"p", inf}, {"m", -inf}, {"sci", 0.0015}, {"neg", -4}, {"hex", 0.25}}},
      {"big 1e400\nsmall 1e-400\n", {{"small", 0}}},  // out of range refused
      {"paren nan(123)\nhexnop 0x1.8\n", {}},
      {"sp{a=\"x y\"} 3\n", {}},  // the label's space splits the line
      {"c{a=\"1\"}\t9\nd{} 4", {{"c", 9}, {"d", 4}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParsePrometheusMetrics(c.body), c.want) << c.body;
  }
  // NaN is unequal to itself, so this case cannot go through the table's map comparison.
  auto nan = ParsePrometheusMetrics("n NaN\n");
  ASSERT_EQ(nan.size(), 1u);
  EXPECT_TRUE(std::isnan(nan["n"]));
}

// The scrape goes to the relay's own public host at "/metrics", whatever
// host, path or query the relay names.
TEST(RelayScrapeURLTest, OnlyThePublicHostAtMetrics) {
  struct Case {
    std::string public_addr, http_addr, want;  // want "": refused
  };
  // Scheme and port come from http_addr, and the host must match public_addr. With http_addr empty
  // the result is http on port 8082; with one that names no port, the URL carries none either.
  // Hosts match regardless of case, a trailing dot or IPv6 spelling: 2001:DB8:0::7 equals
  // 2001:db8::7. The port in public_addr does not show up in any result.
  const std::vector<Case> cases = {
      {"192.0.2.7:51820", "", "http://192.0.2.7:8082/metrics"},
      {"2001:db8::7", "", "http://[2001:db8::7]:8082/metrics"},
      {"[2001:db8::7]:4443", "", "http://[2001:db8::7]:8082/metrics"},
      {"relay.example:443", "", "http://relay.example:8082/metrics"},
      {"192.0.2.7:51820", "192.0.2.7:9100", "http://192.0.2.7:9100/metrics"},
      {"relay.example:443", "https://Relay.Example./", "https://relay.example/metrics"},
      {"relay.example:443", "HTTP://relay.example:81", "http://relay.example:81/metrics"},
      {"relay.example:443", "relay.example", "http://relay.example/metrics"},
      {"[2001:db8::7]:4443", "http://[2001:DB8:0::7]:9100/x", "http://[2001:db8::7]:9100/metrics"},
      // The relay's path and query are dropped.
      {"127.0.0.1:4243", "http://127.0.0.1:9100/internal?x=", "http://127.0.0.1:9100/metrics"},
      {"127.0.0.1:4243", "127.0.0.1:9100#frag", "http://127.0.0.1:9100/metrics"},
      // Any other host, or one hidden behind user information.
      {"relay.example:443", "http://127.0.0.1:9100/internal?x=", ""},
      {"198.51.100.1:51820", "192.0.2.10:9100", ""},
      {"relay.example:443", "http://relay.example.evil.test:9100", ""},
      {"relay.example:443", "http://relay.example@127.0.0.1:9100", ""},
      {"relay.example:443", "http://x@relay.example:9100", ""},
      {"127.0.0.1:4243", "http://127.0.0.1:0/", ""},
      {"127.0.0.1:4243", "http://127.0.0.1:99999/", ""},
      {"127.0.0.1:4243", "http://127.0.0.1:9x/", ""},
      {"127.0.0.1:4243", "[::1]:9100", ""},
      {"", "https://relay.example/", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    auto url = RelayScrapeURL(c.public_addr, c.http_addr);
    // A refusal is folded into "" to fit the table, which hides its reason, so two messages are
    // checked in full after the loop.
    EXPECT_EQ(url ? *url : "", c.want) << c.public_addr << " | " << c.http_addr;
  }
  EXPECT_EQ(RelayScrapeURL("relay.example:443", "http://127.0.0.1:9100/internal?x=").error().message(),
            "relay metrics address http://127.0.0.1:9100/internal?x= is not on the relay's public host relay.example");
  EXPECT_EQ(RelayScrapeURL("", "").error().message(), "relay has no public address");
}

// A tiny HTTP server on 127.0.0.1 that answers each request from a script.
class FakeRelay {
 public:
  // Tests fill this by position, as in {200, "", true} for a hanging answer, so the order of the
  // fields matters.
  struct Reply {
    int status = 200;
    std::string body;
    bool hang = false;  // never answer (until the server stops)
    enum Flood { kNone, kBody, kHeader } flood = kNone;  // send this part without end
  };
  using Script = std::function<Reply(const std::string& request)>;

  explicit FakeRelay(Script script) : script_(std::move(script)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which makes bind pick a free one, so several servers can run at once;
    // getsockname then reads back which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last: the socket already listens, and the members declared after accept_ are built,
    // which the thread needs. A client may connect as soon as the constructor returns, since the
    // backlog holds it until the thread accepts.
    accept_ = std::thread([this] { AcceptLoop(); });
  }

  // The order matters. The stop signal ends hanging and flooding connections, the accept thread is
  // joined before conns_ is walked because it appends there, and the socket is closed once no
  // thread polls it.
  ~FakeRelay() {
    stop_.Fire();
    shutdown(fd_, SHUT_RDWR);
    accept_.join();
    for (auto& t : conns_) t.join();
    close(fd_);
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, since connection threads may still be adding requests.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Lets requests held by hang answer.
  StopSignal& release() { return release_; }
  // Fired once a flood could send no more; flooded() is what it sent.
  StopSignal& flood_ended() { return flood_ended_; }
  size_t flooded() const { return flooded_; }

 private:
  void AcceptLoop() {
    while (!stop_.Fired()) {
      pollfd p{fd_, POLLIN, 0};
      // A timeout and an error both lead back to the stop check, so an idle server notices the
      // stop within about 50 ms.
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // One thread per connection, so an answer that hangs does not hold up other clients.
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }

  void Serve(int c) {
    std::string req;
    char buf[4096];
    // Reads up to the blank line that ends the header. That is enough for a GET, which has no body
    // here.
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      // Stored before the script runs, so a client that has its answer can rely on finding its
      // request in requests().
      requests_.push_back(req);
    }
    Reply r = script_(req);
    // Two signals can end the hang, but WaitFor watches just release_, so stop_ is checked every
    // 20 ms. A release goes on to the normal answer; a stop closes the connection without one.
    if (r.hang) {
      while (!stop_.Fired() && !release_.Fired()) release_.WaitFor(Duration::Milliseconds(20));
      if (stop_.Fired()) {
        close(c);
        return;
      }
    }
    if (r.flood != Reply::kNone) {
      Flood(c, r.flood);
      return;
    }
    // Serve handles one request per connection, and "Connection: close" tells the client not to
    // send another on it. A further scrape therefore connects again and gets its own entry in
    // requests_.
    std::string resp = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " +
                       std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
    (void)!write(c, resp.data(), resp.size());
    close(c);
  }

  // Writes until the client stops reading or the server stops.
  void Flood(int c, Reply::Flood what) {
    // Limits a blocked send to 100 ms, so that a client which stays connected but reads nothing
    // cannot keep the loop from seeing stop_.
    timeval tv{0, 100000};
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Without a Content-Length the body lasts until the connection closes, so it can go on without
    // end. The header variant leaves out the blank line, so the client keeps waiting for more
    // header fields.
    std::string head = what == Reply::kBody ? "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" : "HTTP/1.1 200 OK\r\n";
    std::string unit;
    while (unit.size() < 65536) unit += what == Reply::kBody ? "velnor_relay_connections_active 1\n" : "X-Pad: aaaa\r\n";
    // The client is expected to hang up in mid-flood. MSG_NOSIGNAL turns that into a failed send;
    // otherwise SIGPIPE would end the whole test process.
    bool ok = send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    while (ok && !stop_.Fired()) {
      ssize_t n = send(c, unit.data(), unit.size(), MSG_NOSIGNAL);
      if (n > 0) flooded_ += static_cast<size_t>(n);
      // EAGAIN means the send timeout passed with a full buffer, and EINTR an interrupted call;
      // both are tried again. Another failure means the connection is gone and ends the flood.
      ok = n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
    }
    close(c);
    // Fired after the last change to flooded_, so whoever waits for it reads the final total.
    flood_ended_.Fire();
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  std::vector<std::thread> conns_;  // touched by the accept thread only, joined after it
  std::mutex mu_;
  std::vector<std::string> requests_;
  StopSignal stop_;
  StopSignal release_;
  StopSignal flood_ended_;
  std::atomic<size_t> flooded_ = 0;
};

// The metrics URL of a relay at "host:port".
std::string URLOf(const std::string& addr) { return addr.empty() ? "" : "http://" + addr + "/metrics"; }

// Blocks until the callback has run, which keeps the promise it captures by reference alive. It
// relies on exactly one call: with none this would wait forever, and a second set_value would
// throw.
ScrapeResult ScrapeNow(AsyncHttpClient& client, const std::string& addr, const std::string& secret,
                       Context ctx = Context()) {
  std::promise<ScrapeResult> p;
  ScrapeRelayMetrics(client, ctx, URLOf(addr), secret, [&](ScrapeResult r) { p.set_value(std::move(r)); });
  return p.get_future().get();
}

TEST(ScrapeRelayMetricsTest, BearerSecretStatusAndBody) {
  FakeRelay relay([](const std::string& req) {
    // Refuses a header that is present but wrong and accepts one that is missing. An empty secret
    // must therefore send no Authorization header at all, not one with an empty token.
    if (req.find("Authorization: Bearer s3cret\r\n") == std::string::npos &&
        req.find("Authorization") != std::string::npos) {
      return FakeRelay::Reply{401, "no"};
    }
    return FakeRelay::Reply{200, "# TYPE x gauge\nvelnor_relay_connections_active 3\n"};
  });
  AsyncHttpClient client;

  auto ok = ScrapeNow(client, relay.addr(), "s3cret");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->at("velnor_relay_connections_active"), 3);
  auto reqs = relay.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].starts_with("GET /metrics HTTP/1.1\r\n")) << reqs[0];

  auto anon = ScrapeNow(client, relay.addr(), "");
  ASSERT_TRUE(anon);
  EXPECT_EQ(relay.requests()[1].find("Authorization"), std::string::npos);

  auto denied = ScrapeNow(client, relay.addr(), "wrong");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "unexpected status code: 401");

  auto empty = ScrapeNow(client, "", "s3cret");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty HTTP address");

  // The secret becomes part of a header line, so a line break inside it would start a header of
  // its own. The scrape has to fail before anything is sent.
  auto injected = ScrapeNow(client, relay.addr(), "a\r\nX-Evil: 1");
  ASSERT_FALSE(injected);
  EXPECT_NE(injected.error().message().find("invalid header field value"), std::string::npos);
  // The empty address and the refused secret reached no server, so the count stays at 3: accepted,
  // anonymous and denied. The next scrape is therefore index 3, and it shows the client still
  // works after the failures.
  EXPECT_EQ(relay.requests().size(), 3u);

  auto again = ScrapeNow(client, relay.addr(), "s3cret");
  ASSERT_TRUE(again);
  EXPECT_TRUE(relay.requests()[3].starts_with("GET /metrics HTTP/1.1\r\n"));
}

TEST(ScrapeRelayMetricsTest, TransportErrorsTimeoutAndCancellation) {
  AsyncHttpClient client;
  // A port nobody listens on.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 and closing again, without listen, yields a port number that was free a
  // moment ago, so a connection to it is refused.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  std::string closed = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  close(s);
  auto refused = ScrapeNow(client, closed, "");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("Get \"http://" + closed + "/metrics\""), std::string::npos);

  FakeRelay hanging([](const std::string&) { return FakeRelay::Reply{200, "", true}; });
  auto slow = ScrapeNow(client, hanging.addr(), "");  // the 1-second limit ends it
  ASSERT_FALSE(slow);
  // Leaves out the first letter so that both "Timed out" and "timed out" match.
  EXPECT_NE(slow.error().message().find("imed out"), std::string::npos) << slow.error().message();

  auto cancel = WithCancel(Context());
  std::promise<ScrapeResult> p;
  ScrapeRelayMetrics(client, cancel.ctx, URLOf(hanging.addr()), "", [&](ScrapeResult r) { p.set_value(std::move(r)); });
  // The relay does not answer, so the scrape could also end by its time limit; the check for
  // ErrCanceled tells the two apart.
  cancel.cancel();
  auto cancelled = p.get_future().get();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled));

  // A context that is done already fails at once.
  auto done = ScrapeNow(client, hanging.addr(), "", cancel.ctx);
  ASSERT_FALSE(done);
  EXPECT_TRUE(Is(done.error(), ErrCanceled));

  // Closing the client ends what it still runs.
  std::promise<ScrapeResult> closing;
  {
    // Destroyed at the end of this block with its scrape still running. The promise is declared
    // outside because the callback may run as late as the client's destructor.
    AsyncHttpClient short_lived;
    ScrapeRelayMetrics(short_lived, Context(), URLOf(hanging.addr()), "",
                       [&](ScrapeResult r) { closing.set_value(std::move(r)); });
  }
  auto closed_result = closing.get_future().get();
  ASSERT_FALSE(closed_result);
  EXPECT_EQ(closed_result.error().message(), "http client closed");
}

TEST(ScrapeRelayMetricsTest, AnswersPastTheLimitsAreRefused) {
  // Exactly the limit: one metric line, then a comment filling the rest.
  std::string full = "velnor_relay_connections_active 7\n#";
  // Fills up to exactly the limit: the text so far is 35 bytes, then come limit - 36 times "x" and
  // the final line break. The comment line keeps the body valid, so its size is the one thing
  // under test.
  full += std::string(kMaxRelayMetricsBody - full.size() - 1, 'x') + "\n";
  const std::string body_error = fmt::format("response body larger than {} bytes", kMaxRelayMetricsBody);
  const std::string header_error =
      fmt::format("response header larger than {} bytes", AsyncHttpClient::kMaxHeaderBytes);
  struct Case {
    const char* name;
    FakeRelay::Reply reply;
    std::string error;  // "" for a scrape that succeeds
  };
  // The body that is one byte too long announces its size in Content-Length, while the endless
  // answers announce none, so for those the client has to count what it receives.
  const std::vector<Case> cases = {
      {"body at the limit", {200, full}, ""},
      {"body one byte past it", {200, full + "y"}, body_error},
      {"endless body", {200, "", false, FakeRelay::Reply::kBody}, body_error},
      {"endless header", {200, "", false, FakeRelay::Reply::kHeader}, header_error},
  };
  AsyncHttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay([&](const std::string&) { return c.reply; });
    auto r = ScrapeNow(client, relay.addr(), "");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->at("velnor_relay_connections_active"), 7);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("Get \"http://{}/metrics\": {}", relay.addr(), c.error));
    if (c.reply.flood != FakeRelay::Reply::kNone) {
      // The client hung up: what the relay could send is the limit and the
      // socket buffers, not whatever it had.
      ASSERT_TRUE(relay.flood_ended().WaitFor(Duration::Seconds(30)));
      // 64 << 20 is 64 MiB, a loose bound that leaves room for socket buffers of differing sizes.
      EXPECT_LT(relay.flooded(), size_t{64} << 20);
    }
  }
}

// The getters hand out the public fields as they are, without a lock, so a test should change them
// only between rounds.
class FakeSource : public MetricLoopSource {
 public:
  DatabaseFigures GetDatabaseMetrics() override { return db; }
  std::vector<types::PeerStatus> ListPeers() override { return peers; }
  int64_t PendingRelayCommandsCount() override { return queue; }
  std::vector<types::Relay> ListRelays() override { return relays; }

  DatabaseFigures db;
  std::vector<types::PeerStatus> peers;
  int64_t queue = 0;
  std::vector<types::Relay> relays;
};

types::PeerStatus Peer(std::string kind, std::string status) {
  types::PeerStatus p;
  p.kind = std::move(kind);
  p.status = std::move(status);
  return p;
}

types::Relay MakeRelay(std::string id, std::string http_addr, int64_t connections, std::string secret = "") {
  types::Relay r;
  r.id = std::move(id);
  r.public_addr = "127.0.0.1:4243";
  r.http_addr = std::move(http_addr);
  r.connections = connections;
  r.secret = std::move(secret);
  return r;
}

// The loops under test refer to these members. They are locals of the test bodies, so they are
// gone before the fixture is destroyed.
class RelayMetricsLoopTest : public ::testing::Test {
 protected:
  RelayMetricsLoopTest() : m_(Metrics::NewWithRegistry("coordinator", nullptr)) { gauges_.Register(*m_->Registry).IgnoreError("a fresh registry has none of these names"); }

  double Relay(const GaugeVec& v, const std::string& id) { return v.Get({{"relay_id", id}}); }

  std::unique_ptr<Metrics> m_;
  HostRelayGauges gauges_;
  FakeSource source_;
  AsyncHttpClient client_;
};

TEST_F(RelayMetricsLoopTest, DatabaseAndPeerGauges) {
  RelayMetricsLoop loop(source_, *m_, gauges_, client_);
  loop.Tick(Context());
  EXPECT_EQ(m_->PeersTotal.Get(), 0.0);
  EXPECT_EQ(m_->PeersOnline.Get(), 0.0);
  EXPECT_EQ(m_->PeersOffline.Get(), 0.0);
  // With no peers the share would be 0 divided by 0; the gauge has to show 0, not NaN.
  EXPECT_EQ(m_->AvailabilityPercent.Get(), 0.0);

  // Filled by position: limit, active, idle, waits, wait time, reads, writes, lock contention. The
  // values all differ, so a mix-up of two fields shows, and 1500 ms must come out as 1.5 seconds.
  source_.db = {20, 3, 5, 7, Duration::Milliseconds(1500), 100, 40, 12.5};
  source_.queue = 9;
  source_.peers = {Peer("peer", "online"), Peer(" CORE ", "online"), Peer("", "Online"), Peer("system", "online"),
                   Peer("platform", "online")};
  loop.Tick(Context());
  EXPECT_EQ(m_->DatabaseConnectionsActive.Get(), 3.0);
  EXPECT_EQ(m_->DatabaseConnectionsIdle.Get(), 5.0);
  EXPECT_EQ(m_->DatabaseConnectionsMax.Get(), 20.0);
  EXPECT_EQ(m_->DatabaseConnectionWaitCount.Get(), 7.0);
  EXPECT_EQ(m_->DatabaseConnectionWaitSeconds.Get(), 1.5);
  EXPECT_EQ(m_->DatabaseSQLiteReadOps.Get(), 100.0);
  EXPECT_EQ(m_->DatabaseSQLiteWriteOps.Get(), 40.0);
  EXPECT_EQ(m_->DatabaseSQLiteLockContention.Get(), 12.5);
  EXPECT_EQ(m_->RelayCommandQueueDepth.Get(), 9.0);
  EXPECT_EQ(m_->PeersTotal.Get(), 3.0);  // platform nodes do not count
  EXPECT_EQ(m_->PeersOnline.Get(), 2.0);  // "Online" is not "online"
  EXPECT_EQ(m_->PeersOffline.Get(), 1.0);
  // Two of the three counted peers are online, about 66.67 percent.
  EXPECT_DOUBLE_EQ(m_->AvailabilityPercent.Get(), 200.0 / 3.0);
}

TEST_F(RelayMetricsLoopTest, ScrapesEveryRelayAndFallsBackOnFailure) {
  FakeRelay good([](const std::string&) {
    return FakeRelay::Reply{200,
                            "velnor_relay_connections_active{x=\"1\"} 5\n"
                            "velnor_relay_connections_active 7\n"
                            "velnor_relay_bandwidth_in_bytes_total 1000\n"
                            "velnor_relay_bandwidth_out_bytes_total 2000\n"
                            "velnor_relay_latency_p95_seconds 0.0125\n"};
  });
  FakeRelay denied([](const std::string&) { return FakeRelay::Reply{401, "unauthorized"}; });
  // The stored count 11 differs from the scraped 7, so the gauge shows which of the two was used.
  source_.relays = {MakeRelay("relay-1", good.addr(), 11, "s1"), MakeRelay("relay-2", denied.addr(), 4, "s2"),
                    MakeRelay("relay-3", "", 6)};
  source_.relays[2].public_addr.clear();  // nowhere to scrape
  RelayMetricsLoop loop(source_, *m_, gauges_, client_);
  loop.Tick(Context());
  loop.AwaitScrapes();

  EXPECT_EQ(Relay(gauges_.RelayConnectionsActive, "relay-1"), 7.0);
  EXPECT_EQ(Relay(gauges_.RelayBandwidthInBytes, "relay-1"), 1000.0);
  EXPECT_EQ(Relay(gauges_.RelayBandwidthOutBytes, "relay-1"), 2000.0);
  // The relay reports seconds and the gauge holds milliseconds: 0.0125 * 1000 = 12.5.
  EXPECT_DOUBLE_EQ(Relay(gauges_.RelayLatencyP95Ms, "relay-1"), 12.5);
  EXPECT_EQ(Relay(gauges_.RelayHandshakesTotal, "relay-1"), 0.0);  // absent name
  EXPECT_NE(good.requests()[0].find("Authorization: Bearer s1\r\n"), std::string::npos);
  // Whether the relay answers 401 or has no address, its connection gauge falls back to the count
  // stored with it, and the other four gauges read 0.
  for (const auto& [id, conns] : std::vector<std::pair<std::string, double>>{{"relay-2", 4}, {"relay-3", 6}}) {
    EXPECT_EQ(Relay(gauges_.RelayConnectionsActive, id), conns) << id;
    EXPECT_EQ(Relay(gauges_.RelayBandwidthInBytes, id), 0.0);
    EXPECT_EQ(Relay(gauges_.RelayBandwidthOutBytes, id), 0.0);
    EXPECT_EQ(Relay(gauges_.RelayLatencyP95Ms, id), 0.0);
    EXPECT_EQ(Relay(gauges_.RelayHandshakesTotal, id), 0.0);
  }
  EXPECT_NE(m_->Registry->RenderPrometheus().find("velnor_relay_latency_p95_ms{relay_id=\"relay-1\"} 12.5\n"),
            std::string::npos);
}

// A relay names where its metrics are; the coordinator takes only the port
// and scheme of that, and its secret never goes to another host.
TEST_F(RelayMetricsLoopTest, ARelayNamedURLOnAnotherHostIsNeverFetched) {
  FakeRelay target([](const std::string&) { return FakeRelay::Reply{200, "velnor_relay_connections_active 2\n"}; });
  core::MemorySink sink;
  core::Logger logger("coordinator", &sink);
  // The target is running and would answer 2, so a gauge of 5 proves the stored count was used and
  // not a fetched one.
  types::Relay relay = MakeRelay("relay-9", "http://" + target.addr() + "/internal?x=", 5, "s9");
  relay.public_addr = "relay.example:4243";
  source_.relays = {relay};
  RelayMetricsLoop loop(source_, *m_, gauges_, client_, &logger);
  // Three rounds with the same refused address must log one line, not three.
  for (int i = 0; i < 3; i++) {
    loop.Tick(Context());
    loop.AwaitScrapes();
  }
  EXPECT_TRUE(target.requests().empty());
  EXPECT_EQ(Relay(gauges_.RelayConnectionsActive, "relay-9"), 5.0);
  auto refusals = [&] {
    int n = 0;
    // The comparison adds 1 for a line with the message and 0 otherwise.
    for (const auto& l : sink.Lines()) n += l.find("\"msg\":\"relay_scrape_refused\"") != std::string::npos;
    return n;
  };
  EXPECT_EQ(refusals(), 1);
  // Another address named is logged once more.
  source_.relays[0].http_addr = "http://192.0.2.1:9100/";
  loop.Tick(Context());
  loop.AwaitScrapes();
  EXPECT_EQ(refusals(), 2);

  // On its own host the named port is used, the path is always /metrics.
  source_.relays[0].public_addr = "127.0.0.1:4243";
  source_.relays[0].http_addr = "http://" + target.addr() + "/internal?x=";
  loop.Tick(Context());
  loop.AwaitScrapes();
  auto reqs = target.requests();
  // One request in total also shows that none of the four refused rounds reached the target.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].starts_with("GET /metrics HTTP/1.1\r\n")) << reqs[0];
  EXPECT_NE(reqs[0].find("Authorization: Bearer s9\r\n"), std::string::npos);
  EXPECT_EQ(Relay(gauges_.RelayConnectionsActive, "relay-9"), 2.0);
  EXPECT_EQ(refusals(), 2);
}

TEST_F(RelayMetricsLoopTest, SlowRelayDoesNotDelayTheOthers) {
  // The slow relay answers only once the fast one's figures are in, so the
  // fast scrape cannot have waited for it.
  FakeRelay slow([](const std::string&) {
    return FakeRelay::Reply{200, "velnor_relay_connections_per_second_total 42\n", true};
  });
  FakeRelay fast([](const std::string&) { return FakeRelay::Reply{200, "velnor_relay_connections_active 1\n"}; });
  // Both stored counts are 0, so a 1 in the fast relay's gauge can come only from its scrape and
  // not from the fallback.
  source_.relays = {MakeRelay("slow", slow.addr(), 0), MakeRelay("fast", fast.addr(), 0)};
  std::atomic<bool> stop = false;
  std::thread releaser([&] {
    // The stop flag ends the spin if the fast figure does not appear. The join below then still
    // returns and the checks fail instead of the test hanging.
    while (!stop && gauges_.RelayConnectionsActive.Get({{"relay_id", "fast"}}) != 1.0) {
      std::this_thread::yield();
    }
    slow.release().Fire();
  });
  RelayMetricsLoop loop(source_, *m_, gauges_, client_);
  loop.Tick(Context());
  loop.AwaitScrapes();
  stop = true;
  releaser.join();
  EXPECT_EQ(Relay(gauges_.RelayConnectionsActive, "fast"), 1.0);
  EXPECT_EQ(Relay(gauges_.RelayHandshakesTotal, "slow"), 42.0);
}

TEST_F(RelayMetricsLoopTest, LoopRunsOnTicksUntilCancelled) {
  source_.queue = 1;
  RelayMetricsLoop loop(source_, *m_, gauges_, client_);
  auto ticker = std::make_unique<ManualTicker>();
  // Start takes ownership of the ticker, so this plain pointer is used only until the task is
  // joined.
  ManualTicker* t = ticker.get();
  auto ctx = WithCancel(Context());
  Task task = loop.Start(ctx.ctx, std::move(ticker));
  // Once the loop is in its first wait, anything it did before that is visible, so a depth of 0
  // proves no round ran early.
  t->AwaitWaits(1);
  EXPECT_EQ(m_->RelayCommandQueueDepth.Get(), 0.0);  // the first round waits for a tick
  t->Tick();
  // The loop comes back to wait a second time after its round is finished, which makes the gauge
  // safe to read without sleeping.
  t->AwaitWaits(2);
  EXPECT_EQ(m_->RelayCommandQueueDepth.Get(), 1.0);
  ctx.cancel();
  task.Join();
}

}  // namespace
}  // namespace velnor::metrics
