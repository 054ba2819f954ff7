/*
 * Runs the probes, the info route and the metrics guard on constructed requests and reads the
 * results from a recorder, with no server started. The probe tests go through the mux, while the
 * guard tests call the returned handler directly. Bodies are compared to the byte, including the
 * newline that the error and JSON writers append, so changes to those writers show up here as
 * well.
 */
#include "core/health.h"

#include <gtest/gtest.h>

#include "core/http_testing.h"

namespace velnor::core::http {
namespace {

// Returns the recorder by value, so a test can inspect code, body and sent_header after the
// request is gone.
testing::ResponseRecorder Serve(Mux& mux, std::string_view method, std::string_view path) {
  Request r = testing::NewRequest(method, path);
  testing::ResponseRecorder w;
  mux.ServeHTTP(w, r);
  return w;
}

TEST(HealthTest, NoReadinessFunction) {
  // nullptr converts to an empty std::function, which is the "always ready" case.
  auto mux = NewMuxWithReady("coordinator", nullptr);
  auto h = Serve(*mux, "GET", "/healthz");
  EXPECT_EQ(h.code, 200);
  EXPECT_EQ(h.body, "ok");
  // The success path of the probe sets no type itself, unlike the failure path checked in the next
  // test.
  EXPECT_FALSE(h.sent_header.Has("Content-Type"));
  auto r = Serve(*mux, "POST", "/readyz");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "ready");
}

TEST(HealthTest, ReadinessFailureAndDeadline) {
  // The lambda captures seen by reference and runs inside Serve, so seen must be declared before
  // the mux and is filled once Serve returns.
  Duration seen;
  auto mux = NewMuxWithReady("coordinator", [&](const Context& ctx) -> Status {
    seen = ctx.Remaining();
    return Fail("store has 3 node address issues");
  });
  auto h = Serve(*mux, "GET", "/healthz");
  EXPECT_EQ(h.code, 503);
  EXPECT_EQ(h.body, "not ready: store has 3 node address issues\n");
  EXPECT_EQ(h.sent_header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(h.sent_header.Get("X-Content-Type-Options"), "nosniff");
  // Remaining() is read a moment after the 2 second timeout starts, so it may be slightly below 2
  // seconds; the 1.5 second floor leaves room for a slow machine.
  EXPECT_GT(seen, Duration::Milliseconds(1500));
  EXPECT_LE(seen, Duration::Seconds(2));
  auto r = Serve(*mux, "GET", "/readyz");
  EXPECT_EQ(r.code, 503);
  // The short form must not reveal the reason, which only "/healthz" shows.
  EXPECT_EQ(r.body, "not ready\n");
}

TEST(HealthTest, Info) {
  auto mux = NewMuxWithReady("coordinator", nullptr);
  for (const char* m : {"GET", "POST", "HEAD"}) {
    auto w = Serve(*mux, m, "/info");
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.sent_header.Get("Content-Type"), "application/json");
    // The expected text is built from the current build values, so the test passes whatever
    // version was compiled in.
    const BuildInfo& b = CurrentBuildInfo();
    EXPECT_EQ(w.body, "{\"service\":\"coordinator\",\"version\":\"" + b.version + "\",\"commit\":\"" + b.commit +
                          "\",\"date\":\"" + b.date + "\"}\n");
  }
}

// Each row fixes the guard's settings and one request, then states the status. The rows follow the
// guard's order: public, token, allow-list, loopback. "token missing on loopback" shows that a
// configured token is not waived for local callers, and the "garbage list" rows show that a list
// with no usable item acts like no list.
TEST(MetricsGuardTest, DecisionTable) {
  struct Case {
    const char* name;
    std::string token;
    bool is_public;
    std::vector<std::string> allow;
    std::string remote;
    std::string authorization;
    int code;
  } cases[] = {
      {"public", "tok", true, {}, "203.0.113.9:1", "", 200},
      {"token missing on loopback", "tok", false, {}, "127.0.0.1:5", "", 401},
      {"token right", "tok", false, {}, "203.0.113.9:1", "Bearer tok", 200},
      {"token lower-case scheme", "tok", false, {}, "127.0.0.1:5", "bearer tok", 401},
      {"token extra blank", "tok", false, {}, "127.0.0.1:5", "Bearer  tok", 401},
      {"token prefix only", "tok", false, {}, "127.0.0.1:5", "Bearer to", 401},
      {"token ignores allow-list", "tok", false, {"203.0.113.9"}, "203.0.113.9:1", "", 401},
      {"cidr member", "", false, {"10.0.0.0/8", " 192.168.1.5"}, "10.1.2.3:9", "", 200},
      {"listed address", "", false, {"10.0.0.0/8", " 192.168.1.5 "}, "192.168.1.5:9", "", 200},
      {"loopback not listed", "", false, {"10.0.0.0/8", "192.168.1.5"}, "127.0.0.1:9", "", 403},
      {"mapped form of listed", "", false, {"192.168.1.5"}, "[::ffff:192.168.1.5]:9", "", 200},
      {"mapped form in cidr", "", false, {"10.0.0.0/8"}, "[::ffff:10.9.9.9]:9", "", 200},
      {"v6 cidr", "", false, {"2001:db8::/32"}, "[2001:db8::7]:9", "", 200},
      {"v6 outside", "", false, {"2001:db8::/32"}, "[2001:db9::7]:9", "", 403},
      {"zone refused", "", false, {"fe80::1"}, "[fe80::1%eth0]:9", "", 403},
      {"unparsable remote", "", false, {"10.0.0.0/8"}, "garbage", "", 403},
      {"garbage list is empty list: loopback passes", "", false, {"nope", "300.1.1.1", "  "}, "127.0.0.1:1", "",
       200},
      {"garbage list is empty list: others refused", "", false, {"nope"}, "10.0.0.1:1", "", 403},
      {"empty list v4 loopback", "", false, {}, "127.0.0.1:1", "", 200},
      {"empty list other loopback net", "", false, {}, "127.8.9.10:1", "", 200},
      {"empty list v6 loopback", "", false, {}, "[::1]:1", "", 200},
      {"empty list remote", "", false, {}, "10.0.0.1:1", "", 403},
  };
  for (const auto& c : cases) {
    // Adds the row's name to failure messages of the checks below.
    SCOPED_TRACE(c.name);
    Handler h = ProtectMetricsWithIPAllowlist([](ResponseWriter& w, Request&) { w.Write("metrics"); }, c.token,
                                              c.is_public, c.allow);
    Request r = testing::NewRequest("GET", "/metrics");
    r.remote_addr = c.remote;
    if (!c.authorization.empty()) r.header.Set("Authorization", c.authorization);
    testing::ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.code, c.code);
    // An empty body on refusal also proves that the wrapped handler did not run, since it would
    // have written "metrics".
    EXPECT_EQ(w.body, c.code == 200 ? "metrics" : "");
    EXPECT_FALSE(w.sent_header.Has("Www-Authenticate"));
  }
}

// A primary token with scopes opens "/metrics" by its token part and by
// the whole entry; blank forms add nothing.
TEST(MetricsGuardTest, AnyOfSeveralTokens) {
  Handler h = ProtectMetricsWithIPAllowlist([](ResponseWriter& w, Request&) { w.Write("metrics"); },
                                            std::vector<std::string>{"admin:tok", "tok", ""}, false, {});
  // "Bearer " would match if the blank entry were kept, and "Bearer admin" would match if a mere
  // prefix were enough; both must give 401.
  for (auto [authorization, code] : {std::pair{"Bearer tok", 200}, {"Bearer admin:tok", 200}, {"Bearer ", 401},
                                     {"Bearer admin", 401}, {"", 401}}) {
    Request r = testing::NewRequest("GET", "/metrics");
    r.remote_addr = "127.0.0.1:5";
    // An empty text stands for a request with no Authorization header at all.
    if (*authorization != '\0') r.header.Set("Authorization", authorization);
    testing::ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.code, code) << authorization;
  }
}

// Covers the forms with and without port and brackets, and an IPv4 loopback address mapped into
// IPv6. A host name other than "localhost" is not loopback, and neither is an address with a zone.
TEST(MetricsGuardTest, IsLoopbackRemote) {
  struct {
    const char* remote;
    bool loopback;
  } cases[] = {{"127.0.0.1:80", true}, {"[::1]:80", true},      {"::1", true},           {"", true},
               {"localhost:1", true},  {"LocalHost", true},     {"[::ffff:127.0.0.1]:1", true},
               {"10.0.0.1:1", false},  {"example.com:1", false}, {"[::2]:1", false},     {"127.0.0.1%lo:1", false}};
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackRemote(c.remote), c.loopback) << c.remote;
}

}  // namespace
}  // namespace velnor::core::http
