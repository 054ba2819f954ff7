// HTTP/2 over TLS: bodies, streams, a client that leaves, and shutdown.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

#include "base/json.h"
#include "base/timer.h"
#include "core/http_server.h"
#include "core/middleware.h"
#include "http_test_util.h"

namespace velnor::core::http {
namespace {

using velnor::testing::CurlFetch;

// Runs an HTTPS server inside the test process and drives it over HTTP/2, with curl or, in the
// last test, with hand-built frames. Start launches RunTLS on another thread and fills base_, from
// which Req builds its URLs, so Start has to come first. Handlers run on the server's side while
// the test body checks replies, streams and the log records held in sink_. Cancelling ctx_ stops
// the server, and result_ then gives its final status, taken once, either by the test or by
// TearDown.
class H2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = velnor::testing::MakeTempDir();
    auto ca = velnor::testing::MakeCA("h2 ca");
    auto leaf = velnor::testing::MakeLeaf(ca, "localhost", {"localhost"}, {"127.0.0.1"}, false);
    ca_pem_ = ca.cert_pem;
    ca_file_ = velnor::testing::WriteTemp(dir_, "ca.pem", ca.cert_pem);
    cert_ = velnor::testing::WriteTemp(dir_, "c.pem", leaf.cert_pem);
    key_ = velnor::testing::WriteTemp(dir_, "k.pem", leaf.key_pem);
  }
  void Start(Handler h, RunOptions o = {}) {
    std::promise<std::string> bound;
    // Port 0 lets the kernel pick the port, so the real address is known only through this
    // callback.
    o.on_listening = [&](const std::string& a) { bound.set_value(a); };
    Handler chain = WrapHandlerWithLogging(&log_, std::move(h));
    // The chain and options are captured by value because the server runs on after Start has
    // returned.
    result_ = std::async(std::launch::async, [this, chain, o] {
      return RunTLS(ctx_.ctx, "coordinator", "127.0.0.1:0", chain, &log_, cert_, key_, "", o);
    });
    auto f = bound.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    base_ = "https://" + f.get();
  }
  void TearDown() override {
    ctx_.cancel();
    // A test that already took the result leaves the future invalid, and calling get() on it again
    // would be undefined.
    if (result_.valid()) {
      EXPECT_TRUE(result_.get());
    }
  }
  velnor::testing::CurlRequest Req(std::string path) {
    velnor::testing::CurlRequest r;
    r.url = base_ + path;
    r.ca_file = ca_file_;
    r.http2 = true;
    return r;
  }
  // Each captured line must parse as a JSON object. The tests count records after result_.get(),
  // when RunTLS has returned.
  std::vector<boost::json::object> Lines(std::string_view msg) {
    std::vector<boost::json::object> out;
    for (const auto& l : sink_.Lines()) {
      auto o = json::Parse(l).value().as_object();
      if (o["msg"].as_string() == msg) out.push_back(o);
    }
    return out;
  }

  std::string dir_, ca_pem_, ca_file_, cert_, key_, base_;
  MemorySink sink_;
  Logger log_{"coordinator", &sink_};
  CancelableContext ctx_ = WithCancel(Context::Background());
  // Declared last so that it is destroyed first: the future of a std::async task waits for the
  // task, which still uses the context, logger and paths above.
  std::future<Status> result_;
};

TEST_F(H2Test, RequestsAndBodies) {
  Start([](ResponseWriter& w, Request& r) {
    if (r.path == "/echo") {
      w.header().Set("X-Proto", r.proto);
      w.header().Set("X-Host", r.host);
      w.WriteHeader(201);
      w.Write(r.method + " " + r.raw_query + " " + ReadAll(r.body.get()).value());
      return;
    }
    if (r.path == "/empty") {
      w.WriteHeader(204);
      return;
    }
    if (r.path == "/big") {
      w.Write(std::string(300000, 'b'));
      return;
    }
    w.Write("hello");
  });
  auto echo = CurlFetch([&] {
    auto q = Req("/echo?a=1");
    q.method = "POST";
    // Larger than HTTP/2's default window of 65,535 bytes, so unless the server advertises more,
    // the upload finishes only if it grants further credit.
    q.body = std::string(70000, 'x');
    return q;
  }());
  ASSERT_EQ(echo.error, "");
  EXPECT_EQ(echo.http_version, 2);
  EXPECT_EQ(echo.status, 201);
  EXPECT_EQ(echo.body, "POST a=1 " + std::string(70000, 'x'));
  EXPECT_EQ(echo.Header("x-proto"), "HTTP/2.0");
  EXPECT_NE(echo.Header("x-host"), "");
  // The request sent no id, so this one was made on the server's side.
  EXPECT_EQ(echo.Header("x-request-id").size(), 32u);

  auto empty = CurlFetch(Req("/empty"));
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, "");

  auto big = CurlFetch(Req("/big"));
  ASSERT_EQ(big.error, "");
  EXPECT_EQ(big.body.size(), 300000u);  // more than one flow-control window

  auto head = CurlFetch([&] {
    auto q = Req("/hello");
    q.method = "HEAD";
    return q;
  }());
  EXPECT_EQ(head.status, 200);
  // The length is that of the "hello" a GET would return, although a HEAD reply carries no body.
  EXPECT_EQ(head.Header("content-length"), "5");
  EXPECT_EQ(head.body, "");

  std::vector<std::future<bool>> many;
  for (int i = 0; i < 20; ++i) {
    many.push_back(std::async(std::launch::async, [&] { return CurlFetch(Req("/hello")).body == "hello"; }));
  }
  for (auto& f : many) EXPECT_TRUE(f.get());
  ctx_.cancel();
  EXPECT_TRUE(result_.get());
  // Four single requests (echo, empty, big, head) plus the twenty parallel ones.
  EXPECT_EQ(Lines("http_request").size(), 24u);
}

TEST_F(H2Test, StreamsEndWhenClientLeavesOrServerStops) {
  std::mutex mu;
  std::vector<std::shared_ptr<ResponseStream>> streams;
  Start([&](ResponseWriter& w, Request& r) {
    w.header().Set("Content-Type", "text/event-stream");
    auto s = w.Detach();
    s->Write("data: one\n\n");
    if (r.path == "/finite") {
      // The handler returns with the stream still open; the captured shared pointer keeps it alive
      // until the timer writes the second event and closes it.
      RunAfter(Duration::Milliseconds(20), [s] {
        s->Write("data: two\n\n");
        s->Close();
      }).Release();
    }
    std::lock_guard lock(mu);
    streams.push_back(s);
  });
  auto finite = CurlFetch(Req("/finite"));
  ASSERT_EQ(finite.error, "");
  EXPECT_EQ(finite.body, "data: one\n\ndata: two\n\n");
  EXPECT_EQ(finite.Header("content-type"), "text/event-stream");

  // The client reads the first event and goes away.
  auto q = Req("/events");
  q.on_body = [](std::string_view) { return false; };
  CurlFetch(q);
  std::shared_ptr<ResponseStream> left;
  {
    std::lock_guard lock(mu);
    left = streams.back();
  }
  // The client's departure alone must end the context, with no write needed to notice it.
  EXPECT_TRUE(left->context().WaitFor(Duration::Seconds(5)));
  EXPECT_FALSE(left->Write("data: late\n\n"));

  // A stream held open is ended by the shutdown.
  std::promise<std::string> got;
  auto holder = std::async(std::launch::async, [&] {
    auto h = Req("/events");
    std::string seen;
    h.on_body = [&](std::string_view d) {
      seen.append(d);
      // Equality holds just when the first event is complete. More data makes seen longer, so the
      // promise is not set twice, which would throw.
      if (seen == "data: one\n\n") got.set_value(seen);
      return true;
    };
    return CurlFetch(h);
  });
  // Cancelling before the event arrives could stop the server before the stream exists, and the
  // test would prove nothing.
  ASSERT_EQ(got.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ctx_.cancel();
  EXPECT_TRUE(result_.get());
  auto held = holder.get();
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(Lines("graceful_shutdown_complete").size(), 1u);
  // One record each for the finite, the abandoned and the held stream.
  EXPECT_EQ(Lines("http_request").size(), 3u);
}

TEST_F(H2Test, SlowReaderResetsOnlyItsStream) {
  RunOptions o;
  o.server.stream_buffer_bytes = 64 * 1024;
  std::promise<std::shared_ptr<ResponseStream>> got;
  Start(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/other") {
          w.Write("other");
          return;
        }
        got.set_value(w.Detach());
      },
      o);
  StopSignal release;
  auto slow = std::async(std::launch::async, [&] {
    auto q = Req("/events");
    q.on_body = [&](std::string_view) {
      // Blocking in the body callback stops the client from reading, so the server's output has to
      // pile up.
      release.WaitFor(Duration::Seconds(10));
      return true;
    };
    return CurlFetch(q);
  });
  auto st = got.get_future().get();
  std::string piece(16 * 1024, 'x');
  // Four pieces make up the 65,536 bytes set above, on top of what the connection itself absorbs.
  // The limit of 10,000 pieces, about 164 MB, turns a missing bound into a failure instead of an
  // endless loop.
  int n = 0;
  while (st->Write(piece) && n < 10000) ++n;
  EXPECT_LT(n, 10000);
  EXPECT_TRUE(st->context().WaitFor(Duration::Seconds(5)));
  // The slow client is still blocked here, so this answer shows that its trouble stays its own.
  EXPECT_EQ(CurlFetch(Req("/other")).body, "other");
  // Must come before slow.get(), which otherwise waits for the callback's own timeout.
  release.Fire();
  EXPECT_NE(slow.get().error, "");  // its stream was reset
}

// Raw HTTP/2 frames, for what a well-behaved client library never sends.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  // The length is 24 bits, high byte first: 10,000 becomes 00 27 10. With type, flags and a
  // four-byte stream id, the header is nine bytes.
  f.push_back(static_cast<char>(payload.size() >> 16));
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(payload.size()));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>((stream >> shift) & 0xff));
  return f + payload;
}

// HEADERS of a POST to "/" that leaves its body open.
std::string OpenUpload(uint32_t stream) {
  // The first three bytes index HPACK's static table; 0x41 takes the name from it and adds a
  // literal value of nine bytes. The \x09 escape ends properly because "l" is no hex digit.
  std::string block = "\x83\x87\x84\x41\x09localhost";  // POST https "/" :authority
  // Flag 0x4 is END_HEADERS; END_STREAM (0x1) is left out, so the server expects a body.
  return Frame(0x1, 0x4, stream, block);
}

TEST_F(H2Test, StalledUploadsEndAtTheReadTimeoutAndBodiesAreBounded) {
  RunOptions o;
  o.server.read_timeout = Duration::Milliseconds(300);
  o.server.read_header_timeout = Duration::Milliseconds(300);
  // 32,768 bytes: stream 1 uses 20,000, the first piece of stream 3 makes 30,000 and its second
  // 40,000, which is over.
  o.server.max_conn_body_bytes = 32 * 1024;
  Start([](ResponseWriter& w, Request&) { w.Write("never"); }, o);
  velnor::testing::Client c(base_.substr(8));
  velnor::testing::Client::TLSOptions to;
  to.ca_pem = ca_pem_;
  to.server_name = "localhost";
  to.alpn = {"h2"};
  ASSERT_TRUE(c.StartTLS(to));
  ASSERT_EQ(c.NegotiatedALPN(), "h2");
  std::string piece(10000, 'u');
  // A client must open with this fixed preface and then a SETTINGS frame, here an empty one.
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(0x4, 0, 0, "");
  // Stream 1 sends part of its body and stalls; stream 3 would take the
  // connection past its body budget.
  out += OpenUpload(1) + Frame(0x0, 0, 1, piece) + Frame(0x0, 0, 1, piece);
  out += OpenUpload(3) + Frame(0x0, 0, 3, piece) + Frame(0x0, 0, 3, piece);
  ASSERT_TRUE(c.Send(out));
  std::map<uint32_t, uint32_t> reset;  // stream -> error code
  // Keyed by stream, so the two resets may come in either order and a repeat is not counted twice.
  while (reset.size() < 2) {
    std::string head, payload;
    ASSERT_TRUE(c.ReadBytes(9, &head, 10000)) << "no reset for a stalled or oversized upload";
    size_t len = (static_cast<uint8_t>(head[0]) << 16) | (static_cast<uint8_t>(head[1]) << 8) | static_cast<uint8_t>(head[2]);
    uint8_t type = static_cast<uint8_t>(head[3]);
    uint8_t flags = static_cast<uint8_t>(head[4]);
    uint32_t stream = 0;
    for (int i = 5; i < 9; ++i) stream = (stream << 8) | static_cast<uint8_t>(head[i]);
    // The top bit is reserved and not part of the stream id.
    stream &= 0x7fffffff;
    // Payloads are read even for frames the test ignores, or the next nine bytes would not be a
    // header.
    ASSERT_TRUE(c.ReadBytes(len, &payload, 10000));
    // The server's SETTINGS must be acknowledged, but an acknowledgement must not be answered in
    // turn.
    if (type == 0x4 && (flags & 0x1) == 0) {
      ASSERT_TRUE(c.Send(Frame(0x4, 0x1, 0, "")));
    }
    // HEADERS from the server would be the start of a response.
    ASSERT_NE(type, 0x1) << "a stalled request reached its handler";
    if (type == 0x3) {
      uint32_t code = 0;
      for (char ch : payload) code = (code << 8) | static_cast<uint8_t>(ch);
      reset[stream] = code;
    }
  }
  EXPECT_EQ(reset[3], 0x7u);  // REFUSED_STREAM: past the connection's body budget
  EXPECT_EQ(reset[1], 0x8u);  // CANCEL: its read time ran out
}

}  // namespace
}  // namespace velnor::core::http
