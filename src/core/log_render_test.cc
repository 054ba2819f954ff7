// Line assembly cases that the logger's fast paths must keep exact.
#include <gtest/gtest.h>

#include <thread>

#include "base/json_writer.h"
#include "core/log.h"

namespace velnor::core {
namespace {

// Each key appears once in the line and the keys come out sorted, so "a" leads and "z" ends it.
// The call's own "ts" and "level" replace the logger's values in the same way as the second "a"
// replaces the first.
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
  // The clock starts 1 ms before midnight on New Year's Eve, so a single small step changes every
  // part of the date and time.
  FakeClock clock(Time::Date(2026, 12, 31, 23, 59, 59, 999000000));
  MemorySink sink;
  Logger log("svc", &sink, &clock);
  std::string line;
  log.Render(line, "info", "e", {});
  EXPECT_NE(line.find(R"("ts":"2026-12-31T23:59:59.999Z")"), std::string::npos) << line;
  // 23:59:59.999 plus 1 ms is exactly 2027-01-01T00:00:00, and a zero fraction is left out
  // together with its dot.
  clock.Advance(Duration::Milliseconds(1));
  line.clear();
  log.Render(line, "info", "e", {});
  EXPECT_NE(line.find(R"("ts":"2027-01-01T00:00:00Z")"), std::string::npos) << line;
  // The clock goes back to the second of the first render, now 5 ns in. The fraction must be
  // worked out anew: nine digits here, where the first render needed three.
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
  // The byte ff can't occur in UTF-8 and is written as the replacement character's escape. The
  // next three bytes are a valid U+2028, which is escaped as well.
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
  // The join puts the change before the next log call, so the expected value doesn't depend on
  // timing.
  std::thread([&] { log.SetNodeID("node-9"); }).join();
  log.Info("after");
  // This thread has never logged before, so it has to pick up the node id on its first line.
  std::thread([&] { log.Info("other"); }).join();
  auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("node_id":"")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("node_id":"node-9")"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("node_id":"node-9")"), std::string::npos);

  // A second logger on the same thread has its own base fields.
  Logger other("svc2", &sink, &clock);
  // Both loggers write to the same sink, so lines[3] is from the second logger and lines[4] from
  // the first.
  other.Info("x");
  log.Info("y");
  lines = sink.Lines();
  EXPECT_NE(lines[3].find(R"("service":"svc2")"), std::string::npos);
  EXPECT_NE(lines[3].find(R"("node_id":"")"), std::string::npos);
  EXPECT_NE(lines[4].find(R"("node_id":"node-9")"), std::string::npos);
}

// Events with a blank (security-event lines) are held as values in a
// shape of their own; the bytes must stay those of any other event, and
// ordinary events on the same thread must keep theirs.
TEST(LogRenderTest, MessageEventsAreWrittenAsEveryEvent) {
  FakeClock clock(Time::Date(2026, 3, 1, 10, 0, 0));
  MemorySink sink;
  Logger log("svc", &sink, &clock);
  enum Fields { kNone, kOne, kTwo, kOwnMsg };
  const std::string event_long = "security_event event=waf_block ip=" + std::string(3000, 'a');
  struct Case {
    std::string event;
    Fields fields;
  } cases[] = {
      {"security_event event=waf_block ip=192.0.2.1 component=waf", kNone},
      {"security_event event=waf_block ip=192.0.2.2 component=waf", kNone},
      {"plain_event", kNone},
      {"a <b> & \"c\"\n\xff \xe2\x80\xa8", kNone},
      {" ", kOne},
      {"with fields x", kTwo},
      {"plain_event", kTwo},
      {event_long, kNone},
      {"security_event event=waf_block ip=192.0.2.3 component=waf", kNone},
      {"msg replaced x", kOwnMsg},
  };
  // Render's output is compared without a line feed here, while the lines taken from a sink end
  // with one.
  auto render = [&log](const Case& c) {
    std::string out;
    switch (c.fields) {
      case kNone: log.Render(out, "warn", c.event, {}); break;
      case kOne: log.Render(out, "warn", c.event, {{"z", 1}}); break;
      case kTwo: log.Render(out, "warn", c.event, {{"z", "v"}, {"a", 2}}); break;
      case kOwnMsg: log.Render(out, "warn", c.event, {{"msg", "mine"}}); break;
    }
    return out;
  };
  // Round 1 repeats every case after the node id has changed, on a thread that has already
  // rendered them all with the old one.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) log.SetNodeID("n1");
    for (const Case& c : cases) {
      // The expected line is put together in key order: "a" goes before "error", and "z" goes
      // after "ts".
      std::string want = c.fields == kTwo ? R"({"a":2,)" : "{";
      want += R"("error":"","level":"warn","msg":)";
      // With kOwnMsg the event text must not appear at all, because the call's "msg" field takes
      // its place.
      json::AppendQuoted(want, c.fields == kOwnMsg ? "mine" : c.event);
      want += std::string(R"(,"node_id":")") + (round == 1 ? "n1" : "") +
              R"(","peer_id":"","request_id":"","service":"svc","ts":"2026-03-01T10:00:00Z")";
      if (c.fields == kOne) want += R"(,"z":1)";
      if (c.fields == kTwo) want += R"(,"z":"v")";
      want += "}";
      EXPECT_EQ(render(c), want) << "round " << round;
      std::string other;
      // A new thread has rendered nothing yet, so this compares a first render with those of a
      // thread in long use. The join comes before other is read.
      std::thread([&] { other = render(c); }).join();
      EXPECT_EQ(other, want) << "round " << round << ", a new thread";
    }
  }
}

}  // namespace
}  // namespace velnor::core
