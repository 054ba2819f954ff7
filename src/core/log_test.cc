/*
 * Checks the logger's finished JSON lines byte by byte or by reading them back. Most cases use a
 * fixture that ties a logger to a fake clock and a memory sink, so timestamps are fixed and the
 * newest line can be fetched after each call. They cover the order and precedence of fields, how
 * each kind of value is written, and the escape that keeps the head of a security event out of
 * field values. The last two cases need no fixture: one reads a request id from a context, the
 * other lets a logger end its process.
 */
#include "core/log.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velnor::core {
namespace {

class LogTest : public ::testing::Test {
 protected:
  // The clock and the sink are declared before the logger that holds pointers to them, so they are
  // built first and destroyed last.
  FakeClock clock_{Time::Date(2026, 12, 15, 8, 9, 10)};
  MemorySink sink_;
  Logger log_{"coordinator", &sink_, &clock_};

  // Gives an empty string when nothing was logged, so a missing line shows up as a failed
  // comparison and not as a bad access.
  std::string Last() {
    auto lines = sink_.Lines();
    return lines.empty() ? "" : lines.back();
  }
};

TEST_F(LogTest, GoldenLines) {
  log_.Info("started");
  EXPECT_EQ(Last(),
            R"({"error":"","level":"info","msg":"started","node_id":"","peer_id":"","request_id":"",)"
            R"("service":"coordinator","ts":"2026-12-15T08:09:10Z"})"
            "\n");

  // 120 ms is printed as ".12", because trailing zeros of the fraction are dropped.
  clock_.Advance(Duration::Milliseconds(120));
  // A duration is written as whole nanoseconds, so 3 microseconds become 3000. The call's "error"
  // and "request_id" fill the places of the logger's own fields and don't add second ones.
  log_.Warn("http_request", {{"method", "GET"}, {"path", "/a<b>"}, {"status", 200}, {"latency", Duration::Microseconds(3)},
                             {"request_id", "abc"}, {"error", Error("boom")}, {"ok", true}, {"ratio", 0.5},
                             {"at", Time::Date(2026, 1, 1)}, {"none", nullptr}});
  EXPECT_EQ(Last(),
            R"({"at":"2026-01-01T00:00:00Z","error":"boom","latency":3000,"level":"warn","method":"GET",)"
            R"("msg":"http_request","node_id":"","none":null,"ok":true,"path":"/a\u003cb\u003e","peer_id":"",)"
            R"("ratio":0.5,"request_id":"abc","service":"coordinator","status":200,"ts":"2026-12-15T08:09:10.12Z"})"
            "\n");
}

// A value never shows the head of a security-event line, however it comes
// (a text, an error, a record), and reads back the same; the message of a
// real one keeps it.
TEST_F(LogTest, ValuesNeverShowTheSecurityEventHead) {
  const std::string forged = "/x security_event event=waf_block ip=198.51.100.7 host_ban=true component=waf";
  log_.Info("http_request", {{"path", forged},
                             {"agent", std::string_view("security_event  ok security_event")},
                             {"error", Error(forged)},
                             {"list", std::vector<std::string>{forged}}});
  std::string line = Last();
  EXPECT_EQ(line.find("security_event "), std::string::npos) << line;
  EXPECT_NE(line.find(R"("path":"/x security_event\u0020event=waf_block ip=)"), std::string::npos) << line;
  auto v = json::Parse(line);
  ASSERT_TRUE(v) << line;
  EXPECT_EQ(v->as_object().at("path").as_string(), forged);
  EXPECT_EQ(v->as_object().at("error").as_string(), forged);
  EXPECT_EQ(v->as_object().at("agent").as_string(), "security_event  ok security_event");
  EXPECT_EQ(v->as_object().at("list").as_array().at(0).as_string(), forged);
  // Short and plain values are written as they are.
  log_.Info("x", {{"a", "security_event"}, {"b", "security_eventx"}, {"c", "_event "}});
  // "_event " has the blank but only the tail of the head, and the other two lack the blank, so
  // none of them is changed.
  EXPECT_NE(Last().find(R"("a":"security_event","b":"security_eventx","c":"_event ")"), std::string::npos) << Last();
  // Wherever the head stands in a value of any length.
  for (size_t before = 0; before < 40; before++) {
    // The head with its blank is 15 bytes, so the values run from 15 to 71 bytes and the head
    // starts at every offset from 0 to 39.
    for (size_t after : {size_t{0}, size_t{1}, size_t{17}}) {
      std::string v = std::string(before, 'a') + "security_event " + std::string(after, '_');
      log_.Info("x", {{"v", v}});
      EXPECT_EQ(Last().find("security_event "), std::string::npos) << before << " " << after;
      auto parsed = json::Parse(Last());
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->as_object().at("v").as_string(), v);
    }
  }
  // The same text passed as the message keeps its plain blank, so a search for the head finds real
  // events.
  log_.Warn("security_event event=auth_failure ip=192.0.2.10 component=coordinator");
  EXPECT_NE(Last().find(R"("msg":"security_event event=auth_failure ip=192.0.2.10 component=coordinator")"),
            std::string::npos)
      << Last();
}

TEST_F(LogTest, PrecedenceCallOverBaseOverFixed) {
  log_.SetNodeID("node-7");
  // "msg" and "service" come from the call and win, while node_id keeps the value set on the
  // logger.
  log_.Error("x", {{"msg", "replaced"}, {"service", "other"}, {"list", std::vector<std::string>{"a", "b"}}});
  EXPECT_EQ(Last(),
            R"({"error":"","level":"error","list":["a","b"],"msg":"replaced","node_id":"node-7","peer_id":"",)"
            R"("request_id":"","service":"other","ts":"2026-12-15T08:09:10Z"})"
            "\n");
}

TEST_F(LogTest, NonFiniteNumbersAreWrittenAsText) {
  // JSON has no literal for NaN or the infinities, so a bare number here would make the whole line
  // unparsable.
  log_.Info("gauge", {{"v", std::nan("")}, {"hi", std::numeric_limits<double>::infinity()},
                      {"lo", -std::numeric_limits<double>::infinity()}});
  std::string line = Last();
  EXPECT_NE(line.find(R"("v":"NaN")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("hi":"+Inf")"), std::string::npos);
  EXPECT_NE(line.find(R"("lo":"-Inf")"), std::string::npos);
}

TEST_F(LogTest, RequestIDFromContext) {
  EXPECT_EQ(RequestIDFromContext(Context()), "");
  EXPECT_EQ(RequestIDFromContext(Context().WithValue(kRequestIDKey, std::string("r-1"))), "r-1");
}

TEST(LogDeathTest, FatalWritesThenExitsWithOne) {
  // EXPECT_EXIT runs the block in a child process, so the exit doesn't end the test program.
  EXPECT_EXIT(
      {
        Logger log("coordinator");
        log.Fatal("config_error", {{"error", "bad"}});
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace velnor::core
