// Line assembly cases that the logger's fast paths must keep exact.
#include <gtest/gtest.h>

#include <thread>

#include "core/log.h"

namespace velnor::core {
namespace {

TEST(LogRenderTest, LastOfRepeatedCallFieldsWins) {
  FakeClock clock(Time::Date(2026, 3, 1));
  MemorySink sink;
  Logger log("svc", &sink, &clock);
  log.Info("e", {{"z", 1}, {"a", "first"}, {"ts", "mine"}, {"a", "second"}, {"level", 7}});
  EXPECT_EQ(sink.Lines().back(),
            R"({"a":"second","error":"","level":7,"msg":"e","node_id":"","peer_id":"","request_id":"",)"
            R"("service":"svc","ts":"mine","z":1})"
            "\n");
}

TEST(LogRenderTest, TimestampFollowsTheClockAcrossSecondsAndDays) {
  FakeClock clock(Time::Date(2026, 12, 31, 23, 59, 59, 999000000));
  MemorySink sink;
  Logger log("svc", &sink, &clock);
  std::string line;
  log.Render(line, "info", "e", {});
  EXPECT_NE(line.find(R"("ts":"2026-12-31T23:59:59.999Z")"), std::string::npos) << line;
  clock.Advance(Duration::Milliseconds(1));
  line.clear();
  log.Render(line, "info", "e", {});
  EXPECT_NE(line.find(R"("ts":"2027-01-01T00:00:00Z")"), std::string::npos) << line;
  clock.Set(Time::Date(2026, 12, 31, 23, 59, 59, 5));
  line.clear();
  log.Render(line, "info", "e", {});
  EXPECT_NE(line.find(R"("ts":"2026-12-31T23:59:59.000000005Z")"), std::string::npos) << line;
}

TEST(LogRenderTest, EscapesInKeysAndValues) {
  FakeClock clock;
  MemorySink sink;
  Logger log("svc", &sink, &clock);
  log.SetNodeID("n<1>");
  log.Info("e&v", {{"k\"ey", "a\tb"}, {"u", "\xff\xe2\x80\xa8"}});
  std::string line = sink.Lines().back();
  EXPECT_NE(line.find(R"("k\"ey":"a\tb")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("u":"\ufffd\u2028")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("msg":"e\u0026v")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("node_id":"n\u003c1\u003e")"), std::string::npos) << line;
}

TEST(LogRenderTest, NodeIDSetOnAnotherThreadReachesEveryThread) {
  FakeClock clock;
  MemorySink sink;
  Logger log("svc", &sink, &clock);
  log.Info("before");  // this thread now holds a copy of the base fields
  std::thread([&] { log.SetNodeID("node-9"); }).join();
  log.Info("after");
  std::thread([&] { log.Info("other"); }).join();
  auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("node_id":"")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("node_id":"node-9")"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("node_id":"node-9")"), std::string::npos);

  // A second logger on the same thread has its own base fields.
  Logger other("svc2", &sink, &clock);
  other.Info("x");
  log.Info("y");
  lines = sink.Lines();
  EXPECT_NE(lines[3].find(R"("service":"svc2")"), std::string::npos);
  EXPECT_NE(lines[3].find(R"("node_id":"")"), std::string::npos);
  EXPECT_NE(lines[4].find(R"("node_id":"node-9")"), std::string::npos);
}

}  // namespace
}  // namespace velnor::core
