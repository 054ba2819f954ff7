/*
 * Tests the metric set end to end: registration, recording helpers, the request-counting
 * middleware and the page handler. The fixture puts a mux behind the middleware, so a test sends a
 * request through the wrapped handler and then reads the counter and histogram series back by
 * their labels. A recorder stands in for the connection and shows what the client would get.
 * Detached responses are driven through the recorder's stream, because their count is due at the
 * stream's end and not at the handler's return.
 */
#include "metrics/common.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/http_testing.h"
#include "core/mux.h"

namespace velnor::metrics {
namespace {

using core::http::Mux;
using core::http::Request;
using core::http::ResponseWriter;
using core::http::testing::NewRequest;
using core::http::testing::ResponseRecorder;

// Reads in binary mode so that line ends reach the comparison unchanged. A file that cannot be
// opened yields an empty string, which then shows up as a mismatch with the page.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares the page byte for byte with the stored one, so a changed name, help text, bucket or
// order needs the stored file updated too. Counting the TYPE lines also pins the number of
// families, since labelled families without a series still print theirs.
TEST(CommonSetTest, FreshPageGolden) {
  auto m = Metrics::NewWithRegistry("coordinator", nullptr);
  ASSERT_NE(m->Registry, nullptr);
  EXPECT_EQ(m->Registry->Service(), "coordinator");
  std::string page = m->Registry->RenderPrometheus();
  EXPECT_EQ(page, ReadFile(METRICS_TESTDATA "/common_set.prom"));
  size_t types = 0;
  for (size_t p = page.find("# TYPE "); p != std::string::npos; p = page.find("# TYPE ", p + 1)) types++;
  EXPECT_EQ(types, 61u);
}

// A counter that holds a name first keeps it: the lookup still returns that counter, and
// increments on the set's own EnrollsTotal do not reach it. The other names register as usual, as
// the heartbeat counter shows.
TEST(CommonSetTest, TakenNamesStayOutOfTheRegistry) {
  MetricsRegistry r("ignored");
  Counter first("velnor_enrolls_total", "earlier");
  ASSERT_TRUE(r.Register(&first));
  auto m = Metrics::NewWithRegistry("unused", &r);
  EXPECT_EQ(m->Registry, &r);
  EXPECT_EQ(r.GetCounter("velnor_enrolls_total"), &first);
  m->EnrollsTotal.Inc();  // still usable, just not exposed
  EXPECT_EQ(first.Get(), 0u);
  EXPECT_EQ(r.GetCounter("velnor_heartbeats_total"), &m->HeartbeatsTotal);
}

TEST(CommonSetTest, RateLimitRecording) {
  auto m = Metrics::NewWithRegistry("svc", nullptr);
  m->RecordRateLimitDecision("quic", true);
  m->RecordRateLimitDecision("quic", false);
  m->RecordRateLimitDecision("quic", false);
  m->SetRateLimitTrackerSize("quic", 17);
  EXPECT_EQ(m->QuicRateLimitDecisionsTotal.Get({{"component", "quic"}, {"decision", "allowed"}}), 1u);
  EXPECT_EQ(m->QuicRateLimitDecisionsTotal.Get({{"component", "quic"}, {"decision", "blocked"}}), 2u);
  EXPECT_EQ(m->QuicRateLimitTrackerSize.Get({{"component", "quic"}}), 17.0);
  int unused = 0;
  m->MustRegister(&unused, &m->EnrollsTotal);
}

// Routes cover the ways a response can get its status: a plain write, an explicit header, nothing
// at all, two headers and an exception.
class RequestMetricsTest : public ::testing::Test {
 protected:
  RequestMetricsTest() : m_(Metrics::NewWithRegistry("coordinator", nullptr)) {
    mux_.Handle("/v1/nodes", [](ResponseWriter& w, Request&) { w.Write("list"); });
    mux_.Handle("/v1/nodes/", [](ResponseWriter& w, Request&) { w.WriteHeader(204); });
    mux_.Handle("GET /v1/info", [](ResponseWriter&, Request&) {});
    mux_.Handle("/twice", [](ResponseWriter& w, Request&) {
      w.WriteHeader(201);
      w.WriteHeader(409);
    });
    mux_.Handle("/caf\u00e9", [](ResponseWriter& w, Request&) { w.Write("spaced"); });
    mux_.Handle("/boom", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
    mux_.Handle("/metrics", m_->Handler());
    // The lambda asks mux_ at request time, so a test may add routes after the handler was
    // wrapped, as the detach test does.
    handler_ = m_->WrapHandler([this](ResponseWriter& w, Request& r) { mux_.ServeHTTP(w, r); });
  }

  int Serve(std::string_view method, std::string_view target) {
    Request r = NewRequest(method, target);
    ResponseRecorder w;
    handler_(w, r);
    return w.code;
  }

  // Label values must match exactly, including the status as decimal text.
  uint64_t Count(std::string_view method, std::string_view path, std::string_view status) {
    return m_->HTTPRequestsTotal.Get(
        {{"method", std::string(method)}, {"path", std::string(path)}, {"status", std::string(status)}});
  }
  // A missing histogram series reads as 0 observations, so a wrong label fails the expectation
  // instead of dereferencing null.
  uint64_t Observed(std::string_view method, std::string_view path, std::string_view status) {
    const Histogram* h = m_->HTTPRequestDuration.Find(
        {{"method", std::string(method)}, {"path", std::string(path)}, {"status", std::string(status)}});
    return h == nullptr ? 0 : h->GetSnapshot().Count;
  }

  // Declared first and so destroyed last: the mux's metrics handler and handler_ both refer to the
  // set.
  std::unique_ptr<Metrics> m_;
  Mux mux_;
  core::http::Handler handler_;
};

TEST_F(RequestMetricsTest, LabelsPerRequest) {
  struct Case {
    std::string method, target;
    int code;
    std::string want_method, want_path, want_status;
  };
  // Each row must lead to a label triple of its own. The loop expects a count of exactly 1 per
  // row, and the final check expects as many series as rows, so two rows with equal labels would
  // break both.
  const std::vector<Case> cases = {
      {"GET", "/v1/nodes?limit=5", 200, "GET", "/v1/nodes", "200"},     // body, no WriteHeader
      {"GET", "/v1/info", 200, "GET", "/v1/info", "200"},               // nothing written
      {"POST", "/twice", 201, "POST", "/twice", "409"},                  // last WriteHeader wins
      {"GET", "/caf%C3%A9", 200, "GET", "/caf\u00e9", "200"},            // decoded path
      {"DELETE", "/v1/nodes/node-17", 204, "DELETE", "/v1/nodes/", "204"},  // subtree: the route
      {"GET", "/nowhere/x1", 404, "GET", "unmatched", "404"},
      {"POST", "/v1/info", 405, "POST", "unmatched", "405"},
      {"get", "/v1/nodes", 200, "OTHER", "/v1/nodes", "200"},
      {"BREW", "/random-7", 404, "OTHER", "unmatched", "404"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Serve(c.method, c.target), c.code) << c.target;
    EXPECT_EQ(Count(c.want_method, c.want_path, c.want_status), 1u) << c.method << " " << c.target;
    EXPECT_EQ(Observed(c.want_method, c.want_path, c.want_status), 1u) << c.target;
  }
  EXPECT_EQ(Count("GET", "/v1/nodes", "200"), 1u);  // "get" stayed apart
  EXPECT_EQ(m_->HTTPRequestsTotal.SeriesCount(), cases.size());
}

// Sends 600 requests with 200 different unrouted paths, 200 made-up methods and 200 different
// paths under one subtree route. They must fold into three series of 200 each.
TEST_F(RequestMetricsTest, HostileInputCannotGrowTheRegistry) {
  for (int i = 0; i < 200; i++) {
    Serve("GET", "/probe/" + std::to_string(i));
    Serve("X" + std::to_string(i), "/v1/nodes");
    Serve("GET", "/v1/nodes/" + std::to_string(i));
  }
  EXPECT_EQ(m_->HTTPRequestsTotal.SeriesCount(), 3u);
  EXPECT_EQ(m_->HTTPRequestDuration.SeriesCount(), 3u);
  EXPECT_EQ(Count("GET", "unmatched", "404"), 200u);
  EXPECT_EQ(Count("OTHER", "/v1/nodes", "200"), 200u);
  EXPECT_EQ(Count("GET", "/v1/nodes/", "204"), 200u);
}

// The exception must pass through the middleware to the caller and leave no series in either
// family.
TEST_F(RequestMetricsTest, ThrowingHandlerIsNotCounted) {
  Request r = NewRequest("GET", "/boom");
  ResponseRecorder w;
  EXPECT_THROW(handler_(w, r), std::runtime_error);
  EXPECT_EQ(m_->HTTPRequestsTotal.SeriesCount(), 0u);
  EXPECT_EQ(m_->HTTPRequestDuration.SeriesCount(), 0u);
}

TEST_F(RequestMetricsTest, MetricsPageIsCountedAndServed) {
  Request r = NewRequest("GET", "/metrics");
  ResponseRecorder w;
  handler_(w, r);
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(w.body.find("# TYPE velnor_http_requests_total counter\n"), std::string::npos);
  EXPECT_EQ(Count("GET", "/metrics", "200"), 1u);
  // The second page shows the first request.
  ResponseRecorder w2;
  Request r2 = NewRequest("GET", "/metrics");
  handler_(w2, r2);
  // The value is 1 and not 2 because a page is rendered before its own request is counted.
  EXPECT_NE(w2.body.find("velnor_http_requests_total{method=\"GET\",path=\"/metrics\",status=\"200\"} 1\n"),
            std::string::npos);
}

// The handler sees the middleware's writer, not the recorder. Unwrap must return the recorder
// itself, and both the body and the flush must arrive there.
TEST_F(RequestMetricsTest, FlushAndUnwrapReachTheWriterBeneath) {
  ResponseRecorder w;
  ResponseWriter* seen = nullptr;
  auto h = m_->WrapHandler([&](ResponseWriter& sw, Request&) {
    seen = sw.Unwrap();
    sw.Write("chunk");
    sw.Flush();
  });
  Request r = NewRequest("GET", "/x");
  h(w, r);
  EXPECT_EQ(seen, &w);
  EXPECT_TRUE(w.flushed);
  EXPECT_EQ(w.body, "chunk");
}

// Covers three endings of a detached response: the client leaves while the handler has long
// returned, the stream closes inside the handler, and the handler throws after detaching.
TEST_F(RequestMetricsTest, DetachedResponsesAreCountedWhenTheirStreamEnds) {
  std::shared_ptr<core::http::ResponseStream> kept;
  mux_.Handle("/events", [&](ResponseWriter& w, Request&) {
    kept = w.Detach();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(w.Detach(), nullptr);  // the response is gone already
  });
  mux_.Handle("/created", [&](ResponseWriter& w, Request&) {
    w.WriteHeader(202);
    auto s = w.Detach();
    // The stream's status replaces the 202 set before detaching, so the request is expected under
    // 201.
    s->WriteHeader(201);
    s->Write("done");
    s->Close();  // ends before the handler returns
  });
  mux_.Handle("/detach-then-throw", [&](ResponseWriter& w, Request&) {
    kept = w.Detach();
    throw std::runtime_error("late");
  });

  ResponseRecorder w1;
  Request r1 = NewRequest("GET", "/events");
  handler_(w1, r1);
  EXPECT_EQ(Count("GET", "/events", "200"), 0u);  // still streaming
  kept->Write("data: x\n\n");
  w1.stream()->ClientGone();  // the client leaves: the stream's context ends
  EXPECT_EQ(Count("GET", "/events", "200"), 1u);
  // Closing and releasing a stream that has already ended must not count the request a second
  // time.
  kept->Close();
  kept.reset();
  EXPECT_EQ(Count("GET", "/events", "200"), 1u);  // once only

  ResponseRecorder w2;
  Request r2 = NewRequest("POST", "/created");
  handler_(w2, r2);
  EXPECT_EQ(Count("POST", "/created", "201"), 1u);
  EXPECT_EQ(w2.stream()->data(), "done");

  ResponseRecorder w3;
  Request r3 = NewRequest("GET", "/detach-then-throw");
  EXPECT_THROW(handler_(w3, r3), std::runtime_error);
  kept->Close();
  kept.reset();
  // Only the events and created requests have a series. The third stream was closed as well, but
  // its handler threw, so it adds none.
  EXPECT_EQ(m_->HTTPRequestsTotal.SeriesCount(), 2u);
}

// A writer whose writes stop short, as a client that went away.
class ShortWriter : public ResponseRecorder {
 public:
  // Anything over 100 bytes is reported as 10 bytes taken and is not stored, which makes the
  // metrics page fail. Shorter writes reach the recorder, so the error text that follows can be
  // checked. Sending the 200 first mimics a status that can no longer be changed.
  size_t Write(std::string_view data) override {
    if (data.size() > 100) {
      if (!wrote_header) WriteHeader(200);
      return 10;
    }
    return ResponseRecorder::Write(data);
  }
};

TEST(PrometheusHandlerTest, ErrorReplies) {
  Request r = NewRequest("GET", "/metrics");
  ResponseRecorder w;
  // A length set earlier would describe another body, so the error reply has to remove it.
  w.header().Set("Content-Length", "99");
  PrometheusHandler(nullptr)(w, r);
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(w.body, "metrics unavailable\n");
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent_header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.sent_header.Has("Content-Length"));

  auto m = Metrics::NewWithRegistry("svc", nullptr);
  ShortWriter sw;
  m->Handler()(sw, r);
  EXPECT_EQ(sw.code, 200);  // the page's status went out first
  EXPECT_EQ(sw.body, "failed to render metrics\n");
}

}  // namespace
}  // namespace velnor::metrics
