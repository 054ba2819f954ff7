/*
 * Checks the codec against fixed bytes and the server over real loopback sockets. Hex, Request and
 * ExpectedReply make the datagrams, Client sends and receives them, and WaitSink collects the log
 * lines the server writes from its own thread. StunServerTest starts a server on a port the kernel
 * picks and gives it a FakeClock, so a log window ends only when a test advances the clock.
 * Replies leave before their log line is written, so a test that needs the line waits for it or
 * first gets the answer to a later datagram.
 */
#include "core/stun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <vector>

#include "base/json.h"

namespace velnor::core::stun {
namespace {

using Bytes = std::vector<uint8_t>;

// Anything but 0-9 and a-f is skipped, so spaces may stand anywhere, but upper-case digits would
// vanish without an error. hi holds the first digit of a pair, or -1 between pairs: for "2a", hi
// becomes 2 and then 2 << 4 | 10 gives 0x2a. An odd last digit is dropped.
Bytes Hex(std::string_view hex) {
  Bytes out;
  int hi = -1;
  for (char c : hex) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

uint32_t Get32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

TEST(StunReplyTest, WorkedExampleByteForByte) {
  const Bytes txid = Hex("00 01 02 03 04 05 06 07 08 09 0a 0b");
  uint8_t reply[kReplyLen];
  BuildBindingSuccess(std::span<const uint8_t, 12>(txid.data(), 12), 0xC0000201 /* 192.0.2.1 */, 5000, reply);
  EXPECT_EQ(Bytes(reply, reply + kReplyLen),
            Hex("01 01 00 14 21 12 a4 42 00 01 02 03 04 05 06 07 08 09 0a 0b 00 20 00 08 00 01 32 9a e1 12 a6 43 "
                "80 28 00 04 83 99 9d 02"));
}

// RFC 5769 test vectors: the fingerprints check our CRC, and the IPv4
// response's XOR-MAPPED-ADDRESS is the one we write for the same sender.
const Bytes kRFC5769Request = Hex(
    "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae 80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c "
    "69 65 6e 74 00 24 00 04 6e 00 01 ff 80 29 00 08 93 2f f9 b1 51 26 3b 36 00 06 00 09 65 76 74 6a 3a 68 36 76 "
    "59 20 20 20 00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2 80 28 00 04 e5 7a 3b cf");
// 80 bytes: the header says 0x3c = 60 after its own 20. The first attribute has 11 bytes of text
// padded to 12, which puts XOR-MAPPED-ADDRESS at 20 + 4 + 12 = 36 and the fingerprint at 72.
const Bytes kRFC5769IPv4Response = Hex(
    "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae 80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20 "
    "00 20 00 08 00 01 a1 47 e1 12 a6 43 00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7 "
    "80 28 00 04 c0 7d 4c 96");

TEST(StunReplyTest, RFC5769Vectors) {
  for (const Bytes* v : {&kRFC5769Request, &kRFC5769IPv4Response}) {
    // The fingerprint attribute is the last 8 bytes: its CRC covers all before it, and the value
    // follows a 4-byte attribute header. For the response fp is 72 and the value is read at 76.
    const size_t fp = v->size() - 8;
    EXPECT_EQ(Crc32(std::span<const uint8_t>(v->data(), fp)) ^ kFingerprintXor, Get32(*v, fp + 4));
  }
  uint8_t reply[kReplyLen];
  BuildBindingSuccess(std::span<const uint8_t, 12>(kRFC5769IPv4Response.data() + 8, 12), 0xC0000201, 32853, reply);
  // The same attribute sits at 20 in our reply and at 36 in the vector. Its port is 32853 =
  // 0x8055, and 0x8055 ^ 0x2112 gives the a1 47 seen there.
  EXPECT_EQ(Bytes(reply + 20, reply + 32), Bytes(kRFC5769IPv4Response.begin() + 36, kRFC5769IPv4Response.begin() + 48));
  // Cookie and transaction id only: the length fields differ, 20 here against 60 in the vector.
  EXPECT_EQ(Bytes(reply + 4, reply + 20), Bytes(kRFC5769IPv4Response.begin() + 4, kRFC5769IPv4Response.begin() + 20));
  EXPECT_EQ(Crc32(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("123456789"), 9)), 0xCBF43926u);
}

TEST(StunClassifyTest, Datagrams) {
  const Bytes binding = Hex("00 01 00 00 21 12 a4 42 00 01 02 03 04 05 06 07 08 09 0a 0b");
  // Length 4 after the 20-byte header makes exactly 24 bytes, so cutting one off below turns it
  // into a length mismatch.
  Bytes with_attr = Hex("00 01 00 04 21 12 a4 42 00 01 02 03 04 05 06 07 08 09 0a 0b 80 22 00 00");
  struct Case {
    const char* name;
    Bytes data;
    Datagram want;
  } cases[] = {
      {"empty", {}, Datagram::kTooShort},
      {"19 bytes", Bytes(binding.begin(), binding.end() - 1), Datagram::kTooShort},
      {"bare binding", binding, Datagram::kBindingRequest},
      {"binding with attribute", with_attr, Datagram::kBindingRequest},
      {"length past the end", Bytes(with_attr.begin(), with_attr.end() - 1), Datagram::kLengthMismatch},
      {"top bits set", Hex("40 01 00 00 21 12 a4 42 00 01 02 03 04 05 06 07 08 09 0a 0b"), Datagram::kNotSTUN},
      {"binding success", Hex("01 01 00 00 21 12 a4 42 00 01 02 03 04 05 06 07 08 09 0a 0b"), Datagram::kOtherType},
      {"RFC 5769 request", kRFC5769Request, Datagram::kBindingRequest},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(c.data), c.want) << c.name;
}

std::string Str(const json::Value& line, std::string_view key) {
  const auto* v = line.as_object().if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Log lines, awaitable.
class WaitSink : public LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  // The first line with this msg, waiting up to 10 seconds.
  std::optional<json::Value> Wait(std::string_view msg) {
    std::unique_lock lock(mu_);
    std::optional<json::Value> found;
    cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      found = Find(msg);
      return found.has_value();
    });
    return found;
  }
  // Takes no lock, because Wait and Has call it while holding mu_, which cannot be locked twice by
  // one thread.
  std::optional<json::Value> Find(std::string_view msg) {
    for (const auto& l : lines_) {
      auto v = json::Parse(l);
      if (v && v->is_object() && Str(*v, "msg") == msg) return *v;
    }
    return std::nullopt;
  }
  // Lines with this msg (and holding text, when given).
  size_t Count(std::string_view msg, std::string_view text = "") {
    std::lock_guard lock(mu_);
    return CountLocked(msg, text);
  }
  // Whether n lines with this msg arrive within 10 seconds.
  bool WaitCount(std::string_view msg, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return CountLocked(msg) >= n; });
  }
  bool Has(std::string_view msg) {
    std::lock_guard lock(mu_);
    return Find(msg).has_value();
  }

 private:
  // Matches the raw text instead of parsing it, so it depends on the logger writing no space after
  // the colon. The caller holds mu_.
  size_t CountLocked(std::string_view msg, std::string_view text = "") {
    size_t n = 0;
    for (const auto& l : lines_) {
      n += l.find(fmt::format("\"msg\":\"{}\"", msg)) != std::string::npos && l.find(text) != std::string::npos;
    }
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A UDP client on loopback with a receive timeout.
class Client {
 public:
  explicit Client(int family = AF_INET, in_addr_t v4 = INADDR_LOOPBACK) : family_(family) {
    fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(v4);
      bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
  }
  ~Client() { close(fd_); }
  uint16_t port() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    return ntohs(family_ == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  void SendTo(uint16_t port, const Bytes& b) {
    if (family_ == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      ASSERT_EQ(sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)),
                static_cast<ssize_t>(b.size()));
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(port);
      ASSERT_EQ(sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)),
                static_cast<ssize_t>(b.size()));
    }
  }
  Bytes Receive() {
    uint8_t buf[2048];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    return n > 0 ? Bytes(buf, buf + n) : Bytes();
  }

 private:
  int family_;
  int fd_;
};

uint16_t PortOf(const std::string& addr) { return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))); }

// type, len_field and size are set independently, so a header can claim more than the datagram
// holds. Bytes 8 to 19 become tx + i, wrapping at 256: tx = 1 gives 9 to 20. Bytes from 20 on stay
// zero.
Bytes Request(uint8_t tx, uint16_t type = kMsgTypeBindingRequest, uint16_t len_field = 0, size_t size = 20,
              bool cookie = true) {
  Bytes b(size, 0);
  b[0] = static_cast<uint8_t>(type >> 8);
  b[1] = static_cast<uint8_t>(type);
  b[2] = static_cast<uint8_t>(len_field >> 8);
  b[3] = static_cast<uint8_t>(len_field);
  if (cookie) {
    b[4] = 0x21, b[5] = 0x12, b[6] = 0xa4, b[7] = 0x42;
  }
  for (int i = 8; i < 20 && static_cast<size_t>(i) < size; i++) b[i] = static_cast<uint8_t>(tx + i);
  return b;
}

Bytes ExpectedReply(const Bytes& req, uint16_t port) {
  uint8_t reply[kReplyLen];
  BuildBindingSuccess(std::span<const uint8_t, 12>(req.data() + 8, 12), 0x7F000001, port, reply);
  return Bytes(reply, reply + kReplyLen);
}

// The server holds references to logger_ and clock_, and its thread writes into sink_. Members are
// destroyed in reverse order, so server_ must stay declared after all three.
class StunServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Open("127.0.0.1:0"); }
  void Open(std::string_view addr) {
    auto fd = ListenUDP(addr);
    ASSERT_TRUE(fd) << fd.error().message();
    server_ = std::make_unique<Server>(*fd, logger_, clock_);
    server_->Start();
    // ListenUDP has already bound the socket, so datagrams sent before the loop runs wait in its
    // queue. When Open is called again, the line of the earlier server is still in sink_ and ends
    // this wait at once.
    ASSERT_TRUE(sink_.Wait("stun_server_listening"));
    port_ = PortOf(server_->LocalAddr());
  }
  WaitSink sink_;
  Logger logger_{"coordinator", &sink_};
  FakeClock clock_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

TEST_F(StunServerTest, AnswersABindingRequestWithTheSendersAddress) {
  Client c;
  Bytes req = Request(1);
  c.SendTo(port_, req);
  EXPECT_EQ(c.Receive(), ExpectedReply(req, c.port()));
  auto line = sink_.Wait("stun_binding_success_sent");
  ASSERT_TRUE(line);
  EXPECT_EQ(Str(*line, "to"), fmt::format("127.0.0.1:{}", c.port()));
  EXPECT_EQ(Str(*line, "reflexive_ip"), "127.0.0.1");
  EXPECT_EQ(line->as_object().at("reflexive_port").as_int64(), c.port());
  EXPECT_EQ(Str(*line, "level"), "info");
  auto listening = sink_.Find("stun_server_listening");
  EXPECT_EQ(Str(*listening, "local_addr"), fmt::format("127.0.0.1:{}", port_));
}

TEST_F(StunServerTest, RFC5769RequestIsAnswered) {
  Client c;
  c.SendTo(port_, kRFC5769Request);
  EXPECT_EQ(c.Receive(), ExpectedReply(kRFC5769Request, c.port()));
}

TEST_F(StunServerTest, MalformedDatagrams) {
  struct Case {
    const char* name;
    Bytes datagram;
    bool answered;
    const char* logged;  // the one log line it causes, if any
  };
  Bytes not_stun = Request(2);
  not_stun[0] = 0x80;
  Bytes with_attrs = Request(3, kMsgTypeBindingRequest, 8, 28);
  Bytes oversized_ok = Request(4, kMsgTypeBindingRequest, 0, 2000);
  // The receive buffer keeps 1500 bytes, and 20 + 1481 = 1501 runs one past it; 1480 would still
  // fit.
  Bytes oversized_bad = Request(5, kMsgTypeBindingRequest, 1481, 2000);  // cut to 1500
  const Case cases[] = {
      {"19 bytes", Bytes(19, 0), false, "stun_packet_too_short"},
      {"first bits set", not_stun, false, nullptr},
      {"length beyond datagram", Request(6, kMsgTypeBindingRequest, 4, 20), false, "stun_length_mismatch"},
      {"attributes ignored", with_attrs, true, nullptr},
      {"bytes after the message ignored", Request(7, kMsgTypeBindingRequest, 0, 40), true, nullptr},
      {"no magic cookie", Request(8, kMsgTypeBindingRequest, 0, 20, false), true, nullptr},
      {"success response", Request(9, kMsgTypeBindingSuccess), false, nullptr},
      {"indication", Request(10, 0x0011), false, nullptr},
      {"cut to the buffer, length fits", oversized_ok, true, nullptr},
      {"cut to the buffer, length does not fit", oversized_bad, false, "stun_length_mismatch"},
  };
  Client c;
  size_t answered = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    size_t mismatches = sink_.Count("stun_length_mismatch"), shorts = sink_.Count("stun_packet_too_short");
    c.SendTo(port_, tc.datagram);
    // A good request behind it: its answer means the case was handled.
    Bytes probe = Request(static_cast<uint8_t>(100 + answered));
    c.SendTo(port_, probe);
    if (tc.answered) {
      Bytes reply = c.Receive();
      ASSERT_EQ(reply.size(), kReplyLen);
      EXPECT_EQ(reply, ExpectedReply(tc.datagram, c.port()));
      EXPECT_EQ(Get32(reply, 4), kMagicCookie);
    }
    // One socket's datagrams are handled in order, one at a time. When the probe's answer is the
    // next to arrive, the case before it got no further reply and its log line, if any, is already
    // written, so the counts below need no waiting.
    EXPECT_EQ(c.Receive(), ExpectedReply(probe, c.port())) << "no other reply comes first";
    answered++;
    EXPECT_EQ(sink_.Count("stun_length_mismatch") - mismatches,
              tc.logged && std::string_view(tc.logged) == "stun_length_mismatch" ? 1u : 0u);
    EXPECT_EQ(sink_.Count("stun_packet_too_short") - shorts,
              tc.logged && std::string_view(tc.logged) == "stun_packet_too_short" ? 1u : 0u);
  }
  auto short_line = sink_.Find("stun_packet_too_short");
  ASSERT_TRUE(short_line);
  EXPECT_EQ(short_line->as_object().at("len").as_int64(), 19);
  EXPECT_EQ(Str(*short_line, "from"), fmt::format("127.0.0.1:{}", c.port()));
}

TEST_F(StunServerTest, DualStackAnswersIPv4OnlyAndRefusesIPv6) {
  ASSERT_TRUE(server_->Shutdown());
  Open("[::]:0");
  Client v4(AF_INET);
  Bytes req = Request(20);
  v4.SendTo(port_, req);
  EXPECT_EQ(v4.Receive(), ExpectedReply(req, v4.port()));
  auto sent = sink_.Wait("stun_binding_success_sent");
  ASSERT_TRUE(sent);
  EXPECT_EQ(Str(*sent, "to"), fmt::format("127.0.0.1:{}", v4.port()));

  Client v6(AF_INET6);
  v6.SendTo(port_, req);
  auto refused = sink_.Wait("stun_ipv6_unsupported");
  ASSERT_TRUE(refused);
  EXPECT_EQ(Str(*refused, "from"), fmt::format("[::1]:{}", v6.port()));
}

TEST_F(StunServerTest, AFloodFromOneSenderIsLoggedBoundedWhileOthersAreStillLogged) {
  constexpr int kFlood = 50;
  Client a;  // one sender, its port fixed; a flood varying the port is the same sender
  for (int i = 0; i < kFlood; i++) {
    Bytes req = Request(static_cast<uint8_t>(i));
    a.SendTo(port_, req);
    ASSERT_EQ(a.Receive(), ExpectedReply(req, a.port())) << "every request is still answered";
  }
  // Too-short datagrams spend a budget of their own: 10 of these 50 are logged, though the budget
  // for sent replies is already used up.
  for (int i = 0; i < kFlood; i++) a.SendTo(port_, Bytes(5, 0));
  // The new port makes no new sender, so the log line for this answer is held back as well. The
  // answer also shows that the 50 short datagrams before it have been handled.
  Client a_again;  // another port of the same address
  Bytes probe = Request(200);
  a_again.SendTo(port_, probe);
  ASSERT_EQ(a_again.Receive(), ExpectedReply(probe, a_again.port()));

  Client b(AF_INET, 0x7F000002);  // 127.0.0.2: another sender
  b.SendTo(port_, Request(201));
  ASSERT_EQ(b.Receive().size(), kReplyLen);
  ASSERT_TRUE(sink_.WaitCount("stun_binding_success_sent", LogLimiter::kBurst + 1));
  EXPECT_EQ(sink_.Count("stun_binding_success_sent"), static_cast<size_t>(LogLimiter::kBurst) + 1);
  EXPECT_EQ(sink_.Count("stun_binding_success_sent", "\"to\":\"127.0.0.2:"), 1u);
  EXPECT_EQ(sink_.Count("stun_packet_too_short"), static_cast<size_t>(LogLimiter::kBurst));
  // The count of held-back lines comes out only with a line of a later window, and the clock has
  // not moved.
  EXPECT_EQ(sink_.Count("stun_log_suppressed"), 0u);

  // A later window logs the sender again, first with what was held back.
  clock_.Advance(LogLimiter::kWindow);
  a.SendTo(port_, Request(202));
  ASSERT_EQ(a.Receive().size(), kReplyLen);
  ASSERT_TRUE(sink_.WaitCount("stun_binding_success_sent", LogLimiter::kBurst + 2));
  auto held = sink_.Find("stun_log_suppressed");
  ASSERT_TRUE(held);
  EXPECT_EQ(Str(*held, "event"), "stun_binding_success_sent");
  EXPECT_EQ(Str(*held, "from"), "127.0.0.1");
  EXPECT_EQ(held->as_object().at("count").as_int64(), kFlood + 1 - LogLimiter::kBurst);
}

TEST(StunLogLimiterTest, ManySendersShareABoundedTable) {
  LogLimiter limiter;
  Time t0 = Time::Date(2026, 1, 1);
  auto sender = [](uint32_t i) { return std::string(reinterpret_cast<const char*>(&i), sizeof i); };
  // Forged addresses, three lines each, all in one window.
  size_t logged = 0;
  constexpr uint32_t kForged = 10 * LogLimiter::kSenders;
  for (uint32_t i = 0; i < kForged; i++) {
    for (int j = 0; j < 3; j++) logged += limiter.Allow(sender(i), 0, t0).log;
  }
  EXPECT_LE(limiter.size(), LogLimiter::kSenders + 1);
  // The first 1024 senders stay under their burst with three lines each, 3072 in all; the other
  // 9216 share one burst of 10, which makes 3082.
  EXPECT_EQ(logged, 3 * LogLimiter::kSenders + LogLimiter::kBurst);
  // A tracked sender keeps its own budget; an untracked one shares the rest.
  EXPECT_TRUE(limiter.Allow(sender(0), 0, t0).log);
  auto beyond = limiter.Allow(sender(kForged), 0, t0);
  EXPECT_FALSE(beyond.log);
  EXPECT_TRUE(beyond.shared);
  // Once the window has passed, room is made for new senders again.
  Time t1 = t0.Add(LogLimiter::kWindow);
  // The windows started at t0 end exactly at t1, so the full table is swept and this new sender
  // gets a budget of its own.
  auto fresh = limiter.Allow(sender(kForged + 1), 0, t1);
  EXPECT_TRUE(fresh.log);
  EXPECT_FALSE(fresh.shared);
  EXPECT_LE(limiter.size(), LogLimiter::kSenders + 1);
  // Each event has its own budget; the held-back count comes with the
  // first line of a later window.
  for (int i = 0; i < 25; i++) limiter.Allow("x", 1, t1);
  EXPECT_TRUE(limiter.Allow("x", 2, t1).log);
  auto later = limiter.Allow("x", 1, t1.Add(LogLimiter::kWindow));
  EXPECT_TRUE(later.log);
  EXPECT_EQ(later.suppressed, 25u - LogLimiter::kBurst);
}

TEST_F(StunServerTest, ShutdownEndsListenAndIsIdempotent) {
  EXPECT_TRUE(server_->Shutdown());
  // Has does not wait: the loop logs its exit before this Shutdown can return.
  EXPECT_TRUE(sink_.Has("stun_read_loop_exit")) << "Shutdown returns after the loop has ended";
  EXPECT_TRUE(server_->Shutdown());
  auto st = server_->Listen();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrServerClosed));
  EXPECT_EQ(st.error().message(), "stun: server closed");
}

TEST(StunListenTest, ListenReturnsServerClosedWhenShutDown) {
  WaitSink sink;
  Logger logger("coordinator", &sink);
  auto fd = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(fd);
  Server server(*fd, logger);
  // Listen runs on a thread the server does not own, so Shutdown has nothing to join and relies on
  // the loop count.
  auto result = std::async(std::launch::async, [&] { return server.Listen(); });
  // The loop is counted before this line is logged; without the wait Shutdown could come first and
  // Listen would return without ever looping.
  ASSERT_TRUE(sink.Wait("stun_server_listening"));
  EXPECT_TRUE(server.Shutdown());
  Status st = result.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrServerClosed));

  auto bad = ListenUDP("127.0.0.1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "listen udp: address 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace velnor::core::stun
