/*
 * Drives the telemetry settings handler with recorded requests against an in-memory store, a fixed
 * clock and a log kept in memory. Build wires the handler to fixture members, so a test can flip
 * failure flags between calls and then read which history updates and sweeps took place. Build has
 * to run before the first Call, because the handler is empty until then.
 */
#include "monitoring/telemetry_settings.h"

#include <gtest/gtest.h>

#include "core/http_testing.h"
#include "core/log.h"
#include "types/store_error.h"

namespace velnor::monitoring {
namespace {

// Both failures are plain errors, not marked as store unavailable. A failed write therefore leads
// to 500, while a failed read still gives 503, since GET treats every read error that way.
class FakeSettings : public TelemetrySettingsStore {
 public:
  Result<types::TelemetrySettings> GetTelemetrySettings() override {
    if (fail_reads) return Fail("disk I/O error");
    return types::TelemetrySettings{stored};
  }
  Result<types::TelemetrySettings> UpdateTelemetrySettings(int64_t days) override {
    // The failure returns before the stored value is touched, which lets a test check that the old
    // retention survived.
    if (fail_writes) return Fail("attempt to write a readonly database");
    stored = types::NormalizeRetentionDays(days);
    return types::TelemetrySettings{stored};
  }
  int64_t stored = 30;
  bool fail_reads = false;
  bool fail_writes = false;
};

class TelemetrySettingsTest : public ::testing::Test {
 protected:
  void Build(bool with_history) {
    TelemetrySettingsOptions o;
    o.store = settings_;
    if (with_history) {
      o.apply_history_retention = [this](int64_t days) -> Status {
        // The value is recorded before the failure flags are looked at, so refused values appear
        // in the list too.
        history_.push_back(days);
        // The wrapper marks the error as a store that cannot answer now, which the handler turns
        // into 503. The plain error on the next line gives 500 instead. This flag wins when both
        // are set.
        if (history_down_) return Fail(types::StoreUnavailable(Error("connection refused")));
        if (fail_history_) return Fail("retention days must be greater than zero");
        return Ok();
      };
    }
    // Makes a sweep with a fixed result that notes its name, retention and time, for example
    // "a:365@2026-03-02T08:30:00Z". The inner lambda copies name and result because these
    // parameters are gone by the time the sweep runs.
    auto sweep = [this](std::string name, Result<int64_t> result) {
      return [this, name, result](Time now, int64_t days) {
        runs_.push_back(name + ":" + std::to_string(days) + "@" + now.FormatRFC3339());
        return result;
      };
    };
    // One sweep for each outcome: a failure, a success without log names, a success that removed
    // records, and one that removed none. The failing one stands first to show that the others
    // still run.
    o.sweeps = {
        {"a_failed", "a_complete", sweep("a", Fail("no such table"))},
        {"", "", sweep("quiet", 7)},
        {"b_failed", "b_complete", sweep("b", 3)},
        {"c_failed", "c_complete", sweep("c", 0)},
    };
    o.clock = &clock_;
    o.logger = &logger_;
    handler_ = NewTelemetrySettingsHandler(std::move(o));
  }
  // Each call gets a new recorder and request, but the handler, store and log persist, so later
  // calls see what earlier ones left behind.
  std::pair<int, std::string> Call(std::string method, std::string body = "") {
    core::http::testing::ResponseRecorder w;
    auto r = core::http::testing::NewRequest(method, "/v1/settings/telemetry", std::move(body));
    handler_(w, r);
    last_retry_after_ = w.sent_header.Get("Retry-After");
    // A 405 has no body, so the content type is only checked when something was written.
    if (!w.body.empty()) {
      EXPECT_EQ(w.sent_header.Get("Content-Type"), "application/json");
    }
    return {w.code, w.body};
  }
  std::string Log() {
    std::string out;
    for (const auto& line : sink_.Lines()) out += line + "\n";
    return out;
  }

  std::shared_ptr<FakeSettings> settings_ = std::make_shared<FakeSettings>();
  FakeClock clock_{Time::Date(2026, 3, 2, 8, 30, 0)};
  core::MemorySink sink_;
  // The logger takes the addresses of the sink and the clock, so both are declared before it. The
  // handler comes last and is destroyed first, while the members its callbacks use still exist.
  core::Logger logger_{"coordinator", &sink_, &clock_};
  std::vector<int64_t> history_;
  bool fail_history_ = false;
  bool history_down_ = false;
  std::string last_retry_after_;
  std::vector<std::string> runs_;
  core::http::Handler handler_;
};

TEST_F(TelemetrySettingsTest, PutBoundsAndBodies) {
  Build(false);
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  const std::string bad = "{\"error\":\"Bad Request\",\"message\":\"invalid json\",\"code\":\"INVALID_JSON\"}\n";
  // Zero and negative values become the default 30, not the minimum 1, while values above 365 are
  // cut to 365. The largest 64-bit integer still decodes and is cut, but the twenty-digit number
  // does not fit and is refused. Keys match regardless of case, and text after the object is
  // ignored.
  const Case cases[] = {
      {R"({"retention_days":7})", 200, "{\"retention_days\":7}\n"},
      {R"({"retention_days":0})", 200, "{\"retention_days\":30}\n"},
      {R"({"retention_days":-5})", 200, "{\"retention_days\":30}\n"},
      {R"({"retention_days":1})", 200, "{\"retention_days\":1}\n"},
      {R"({"retention_days":365})", 200, "{\"retention_days\":365}\n"},
      {R"({"retention_days":366})", 200, "{\"retention_days\":365}\n"},
      {R"({"retention_days":9223372036854775807})", 200, "{\"retention_days\":365}\n"},
      {R"({})", 200, "{\"retention_days\":30}\n"},
      {R"({"other":"x","RETENTION_DAYS":12})", 200, "{\"retention_days\":12}\n"},
      {R"({"retention_days":14} and more)", 200, "{\"retention_days\":14}\n"},
      {R"({"retention_days":"10"})", 400, bad},
      {R"({"retention_days":1.5})", 400, bad},
      {R"({"retention_days":99999999999999999999})", 400, bad},
      {R"([10])", 400, bad},
      {"", 400, bad},
      {std::string(1 << 20, ' ') + R"({"retention_days":10})", 400, bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto [status, reply] = Call("PUT", c.body);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(reply, c.reply);
  }
  // All cases share one store. The last accepted body set 14, and the refused ones after it must
  // have left that in place.
  EXPECT_EQ(Call("GET"), std::make_pair(200, std::string("{\"retention_days\":14}\n")));
  for (std::string m : {"POST", "DELETE", "HEAD", "OPTIONS"}) EXPECT_EQ(Call(m), std::make_pair(405, std::string()));
}

TEST_F(TelemetrySettingsTest, SweepsRunInOrderAndTheirOutcomesAreLogged) {
  Build(true);
  auto [status, reply] = Call("PUT", R"({"retention_days":400})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply, "{\"retention_days\":365}\n");
  // The request asked for 400, so seeing 365 here and in the sweeps shows that they receive the
  // store's value and not the client's.
  EXPECT_EQ(history_, std::vector<int64_t>{365});
  EXPECT_EQ(runs_, (std::vector<std::string>{"a:365@2026-03-02T08:30:00Z", "quiet:365@2026-03-02T08:30:00Z",
                                             "b:365@2026-03-02T08:30:00Z", "c:365@2026-03-02T08:30:00Z"}));
  std::string log = Log();
  EXPECT_NE(log.find("\"msg\":\"a_failed\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"error\":\"no such table\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"msg\":\"b_complete\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"affected\":3"), std::string::npos) << log;
  EXPECT_EQ(log.find("c_complete"), std::string::npos) << "nothing deleted, nothing logged";
  EXPECT_EQ(log.find("a_complete"), std::string::npos);
}

// One handler goes through the failures in turn, and each flag is cleared before the next is set,
// so that every PUT meets a single cause. The list of runs is never cleared and must stay empty
// throughout.
TEST_F(TelemetrySettingsTest, FailuresStopBeforeTheSweeps) {
  Build(true);
  // A retention that was not stored sweeps nothing and is not reported as
  // set.
  settings_->fail_writes = true;
  auto [status, reply] = Call("PUT", R"({"retention_days":3})");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(reply,
            "{\"error\":\"Internal Server Error\",\"message\":\"failed to update telemetry settings\","
            "\"code\":\"TELEMETRY_SETTINGS_UPDATE_FAILED\"}\n");
  EXPECT_EQ(settings_->stored, 30);
  EXPECT_TRUE(history_.empty());
  EXPECT_TRUE(runs_.empty());
  EXPECT_NE(Log().find("failed_to_update_telemetry_settings"), std::string::npos);
  EXPECT_EQ(reply.find("readonly"), std::string::npos) << "the log has the store's text, the reply not";

  // The history refusing the value: stored, answered 500, no sweep.
  settings_->fail_writes = false;
  fail_history_ = true;
  std::tie(status, reply) = Call("PUT", R"({"retention_days":3})");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(reply,
            "{\"error\":\"Internal Server Error\",\"message\":\"failed to apply telemetry retention\","
            "\"code\":\"TELEMETRY_RETENTION_UPDATE_FAILED\"}\n");
  // The store step precedes the history step, so the new value remains although the reply was 500.
  EXPECT_EQ(settings_->stored, 3);
  EXPECT_TRUE(runs_.empty());
  EXPECT_NE(Log().find("telemetry_retention_update_failed"), std::string::npos);

  // A history whose database cannot be reached: 503, the client comes
  // back later (no verdict of failure).
  fail_history_ = false;
  history_down_ = true;
  std::tie(status, reply) = Call("PUT", R"({"retention_days":4})");
  EXPECT_EQ(status, 503);
  EXPECT_EQ(reply,
            "{\"error\":\"Service Unavailable\",\"message\":\"store unavailable\",\"code\":\"STORE_UNAVAILABLE\"}\n");
  EXPECT_EQ(last_retry_after_, "5");
  EXPECT_TRUE(runs_.empty());

  // The history is still marked as down here, which does not matter because GET asks only the
  // store.
  settings_->fail_reads = true;
  std::tie(status, reply) = Call("GET");
  EXPECT_EQ(status, 503);
  EXPECT_EQ(reply,
            "{\"error\":\"Service Unavailable\",\"message\":\"store unavailable\",\"code\":\"STORE_UNAVAILABLE\"}\n");
}

}  // namespace
}  // namespace velnor::monitoring
