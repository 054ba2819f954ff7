/*
 * Runs the handler layers against an in-memory request and response recorder and reads back the
 * JSON lines they log. Each case wraps a small lambda in one layer, or two for the chain case,
 * calls it directly and compares what the handler saw, what the client got and what was logged.
 * The cases cover ids, byte counts, detached streams, exceptions and the headers that depend on
 * TLS.
 */
#include "core/middleware.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/json.h"
#include "core/http_testing.h"

namespace velnor::core::http {
namespace {

struct Logged {
  // The sink comes before the logger that points to it, so it is built first and destroyed last.
  MemorySink sink;
  Logger log{"coordinator", &sink};
  boost::json::object Line(size_t i) {
    auto lines = sink.Lines();
    EXPECT_GT(lines.size(), i);
    // EXPECT_GT records a failure but doesn't return, so this check is what prevents reading past
    // the end.
    if (lines.size() <= i) return {};
    return json::Parse(lines[i]).value().as_object();
  }
};

TEST(LoggingTest, RequestIdAndLine) {
  Logged l;
  std::string seen_id;
  Handler h = WrapHandlerWithLogging(&l.log, [&](ResponseWriter& w, Request& r) {
    seen_id = RequestIDFromContext(r.context());
    char buf[4];
    // Reads 4 of the 10 body bytes; "bytes_in" must be 4, the part that was read and not the part
    // that was sent.
    r.body->Read(buf, 4);
    w.WriteHeader(201);
    w.WriteHeader(202);  // the last call is logged
    // 5 bytes here and 2 in the next write add up to the 7 expected in "bytes_out".
    w.Write("hello");
    w.Write("!!");
  });
  // The query is there to show that the logged path leaves it out.
  Request r = testing::NewRequest("POST", "/v1/x?q=1", "0123456789");
  // Blanks and angle brackets check that a sent id is used unchanged in the context, the response
  // header and the log line.
  r.header.Set("X-Request-Id", "my id <weird>");
  testing::ResponseRecorder w;
  h(w, r);
  EXPECT_EQ(seen_id, "my id <weird>");
  EXPECT_EQ(w.sent_header.Get("X-Request-Id"), "my id <weird>");
  auto o = l.Line(0);
  EXPECT_EQ(o["msg"].as_string(), "http_request");
  EXPECT_EQ(o["level"].as_string(), "info");
  EXPECT_EQ(o["method"].as_string(), "POST");
  EXPECT_EQ(o["path"].as_string(), "/v1/x");
  EXPECT_EQ(o["status"].as_int64(), 202);
  EXPECT_EQ(o["bytes_in"].as_int64(), 4);
  EXPECT_EQ(o["bytes_out"].as_int64(), 7);
  EXPECT_EQ(o["request_id"].as_string(), "my id <weird>");
  // Only the type is checked, since the time taken differs from run to run.
  EXPECT_TRUE(o["latency_ms"].is_int64());
}

TEST(LoggingTest, CallerGetsItsContextAndBodyBackHoweverTheHandlerEnds) {
  for (bool throws : {false, true}) {
    Logged l;
    Handler h = WrapHandlerWithLogging(&l.log, [&](ResponseWriter&, Request& r) {
      EXPECT_EQ(RequestIDFromContext(r.context()), "id-1");
      // Set on the request inside the layer; it can be seen outside only because the layer passes
      // the same object on and not a copy.
      r.pattern = "/v1/x";
      if (throws) throw std::runtime_error("boom");
    });
    Request r = testing::NewRequest("POST", "/v1/x", "body");
    r.header.Set("X-Request-Id", "id-1");
    // Holds the original body, so the check at the end can compare identity and would notice a
    // counting wrapper left in place.
    std::shared_ptr<Body> body = r.body;
    testing::ResponseRecorder w;
    if (throws) {
      EXPECT_THROW(h(w, r), std::runtime_error);
    } else {
      h(w, r);
      EXPECT_EQ(r.pattern, "/v1/x");  // the route matched inside is seen outside
    }
    EXPECT_EQ(RequestIDFromContext(r.context()), "") << throws;
    EXPECT_EQ(r.body, body) << throws;
  }
}

TEST(LoggingTest, GeneratedIdDefaultStatusUnreadBody) {
  Logged l;
  Handler h = WrapHandlerWithLogging(&l.log, [](ResponseWriter& w, Request&) { w.Write("x"); });
  // The handler never reads these 5000 bytes, so "bytes_in" stays 0. It sets no status either, so
  // 200 is logged.
  Request r = testing::NewRequest("GET", "/", std::string(5000, 'b'));
  testing::ResponseRecorder w;
  h(w, r);
  std::string id = w.sent_header.Get("X-Request-Id");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  auto o = l.Line(0);
  EXPECT_EQ(o["status"].as_int64(), 200);
  EXPECT_EQ(o["bytes_in"].as_int64(), 0);
  EXPECT_EQ(o["request_id"].as_string(), id);
  // Two calls in a row on one thread must use different slices of its random pool.
  EXPECT_NE(NewRequestID(), NewRequestID());
}

TEST(LoggingTest, DetachedResponseLoggedAtStreamEnd) {
  Logged l;
  std::shared_ptr<ResponseStream> stream;
  Handler h = WrapHandlerWithLogging(&l.log, [&](ResponseWriter& w, Request&) {
    // The stream is kept outside the handler so that it can be written to after the handler has
    // returned.
    stream = w.Detach();
    ASSERT_NE(stream, nullptr);
  });
  Request r = testing::NewRequest("GET", "/events");
  testing::ResponseRecorder w;
  h(w, r);
  // The handler has returned but its stream is still open, so there must be no line yet.
  EXPECT_TRUE(l.sink.Lines().empty());
  stream->WriteHeader(206);
  // Each of the two events is 9 bytes long, which makes the 18 expected in "bytes_out".
  EXPECT_TRUE(stream->Write("data: 1\n\n"));
  EXPECT_TRUE(stream->Write("data: 2\n\n"));
  // The client's leaving ends the stream, and that writes the line.
  w.stream()->ClientGone();
  // A refused write must neither add to the byte count nor cause a second line.
  EXPECT_FALSE(stream->Write("late"));
  auto lines = l.sink.Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto o = l.Line(0);
  EXPECT_EQ(o["status"].as_int64(), 206);
  EXPECT_EQ(o["bytes_out"].as_int64(), 18);
  EXPECT_EQ(w.stream()->data(), "data: 1\n\ndata: 2\n\n");
}

TEST(LoggingTest, NoLoggerOnlyCallsNext) {
  bool called = false;
  Handler h = WrapHandlerWithLogging(nullptr, [&](ResponseWriter&, Request& r) {
    called = true;
    EXPECT_EQ(RequestIDFromContext(r.context()), "");
  });
  Request r = testing::NewRequest("GET", "/");
  testing::ResponseRecorder w;
  h(w, r);
  EXPECT_TRUE(called);
  // With no logger the layer doesn't even make up an id.
  EXPECT_FALSE(w.header().Has("X-Request-Id"));
}

TEST(RecoveryTest, ExceptionBecomes500) {
  Logged l;
  // There is no logging layer here, so the context holds no id and the error line's "request_id"
  // is empty.
  Handler h = WrapHandlerWithRecovery(&l.log, [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  Request r = testing::NewRequest("DELETE", "/v1/thing?x=1");
  testing::ResponseRecorder w;
  h(w, r);
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, "");
  auto o = l.Line(0);
  EXPECT_EQ(o["msg"].as_string(), "panic_recovered");
  EXPECT_EQ(o["level"].as_string(), "error");
  EXPECT_EQ(o["error"].as_string(), "boom");
  EXPECT_EQ(o["method"].as_string(), "DELETE");
  EXPECT_EQ(o["path"].as_string(), "/v1/thing");
  EXPECT_EQ(o["request_id"].as_string(), "");
}

TEST(RecoveryTest, AbortPassesThroughAndChainOrderKeepsIdOut) {
  Logged l;
  Handler abort = WrapHandlerWithRecovery(&l.log, [](ResponseWriter&, Request&) { throw AbortHandler{}; });
  Request r = testing::NewRequest("GET", "/");
  testing::ResponseRecorder w;
  // The exception must come out unchanged, with nothing logged and no response started.
  EXPECT_THROW(abort(w, r), AbortHandler);
  EXPECT_TRUE(l.sink.Lines().empty());
  EXPECT_FALSE(w.wrote_header);

  // Recovery outside the request log: the panic line carries no id and the
  // request line is not written.
  Handler chain = WrapHandlerWithRecovery(
      &l.log, WrapHandlerWithLogging(&l.log, [](ResponseWriter&, Request&) { throw 42; }));
  testing::ResponseRecorder w2;
  // The int lands in the catch-all. By then the logging layer has put the old context back while
  // unwinding, which is why the id is missing from the error line.
  chain(w2, r);
  auto lines = l.sink.Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto o = l.Line(0);
  EXPECT_EQ(o["msg"].as_string(), "panic_recovered");
  EXPECT_EQ(o["request_id"].as_string(), "");
  EXPECT_EQ(w2.code, 500);
}

TEST(SecurityHeadersTest, HSTSOnlyOverTLS) {
  Handler h = WrapHandlerWithSecurityHeaders([](ResponseWriter& w, Request&) { w.WriteHeader(204); });
  for (bool tls : {false, true}) {
    Request r = testing::NewRequest("GET", "/");
    // An empty TLSState is enough, because the layer only asks whether one is present.
    if (tls) r.tls = TLSState{};
    testing::ResponseRecorder w;
    // An earlier value is planted to show that the layer replaces it.
    w.header().Set("X-Frame-Options", "SAMEORIGIN");
    h(w, r);
    EXPECT_EQ(w.sent_header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.sent_header.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(w.sent_header.Get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(w.sent_header.Get("Strict-Transport-Security"), tls ? "max-age=63072000; includeSubDomains" : "");
  }
}

}  // namespace
}  // namespace velnor::core::http
