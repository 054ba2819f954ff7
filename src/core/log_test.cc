#include "core/log.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velnor::core {
namespace {

class LogTest : public ::testing::Test {
 protected:
  FakeClock clock_{Time::Date(2026, 12, 15, 8, 9, 10)};
  MemorySink sink_;
  Logger log_{"coordinator", &sink_, &clock_};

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

  clock_.Advance(Duration::Milliseconds(120));
  log_.Warn("http_request", {{"method", "GET"}, {"path", "/a<b>"}, {"status", 200}, {"latency", Duration::Microseconds(3)},
                             {"request_id", "abc"}, {"error", Error("boom")}, {"ok", true}, {"ratio", 0.5},
                             {"at", Time::Date(2026, 1, 1)}, {"none", nullptr}});
  EXPECT_EQ(Last(),
            R"({"at":"2026-01-01T00:00:00Z","error":"boom","latency":3000,"level":"warn","method":"GET",)"
            R"("msg":"http_request","node_id":"","none":null,"ok":true,"path":"/a\u003cb\u003e","peer_id":"",)"
            R"("ratio":0.5,"request_id":"abc","service":"coordinator","status":200,"ts":"2026-12-15T08:09:10.12Z"})"
            "\n");
}

TEST_F(LogTest, PrecedenceCallOverBaseOverFixed) {
  log_.SetNodeID("node-7");
  log_.Error("x", {{"msg", "replaced"}, {"service", "other"}, {"list", std::vector<std::string>{"a", "b"}}});
  EXPECT_EQ(Last(),
            R"({"error":"","level":"error","list":["a","b"],"msg":"replaced","node_id":"node-7","peer_id":"",)"
            R"("request_id":"","service":"other","ts":"2026-12-15T08:09:10Z"})"
            "\n");
}

TEST_F(LogTest, NonFiniteNumbersAreWrittenAsText) {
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
  EXPECT_EXIT(
      {
        Logger log("coordinator");
        log.Fatal("config_error", {{"error", "bad"}});
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace velnor::core
