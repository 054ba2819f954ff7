// Block ingestion on both storage modes: what is stored, when it is
// escalated and with what, through a recording security-event sink and
// remediation order.
#include <gtest/gtest.h>

// Records are written with the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/strings.h"
#include "core/http_testing.h"
#include "store/parts/store_mode_test_util.h"
#include "store/parts/waf_blocks_ops.h"
#include "wafmgmt/ingest.h"

namespace velnor::wafmgmt {
namespace {

using store::testing::Mode;

// Fixture whose recorders stand in for the event log and the remediation executor. A case drains
// the escalating instance with WaitEscalations before it reads events_, actors_ and orders_
// without the lock.
class IngestTest : public store::testing::StoreModeTest {
 protected:
  // Instances made in one case share the fixture's store and recorders, so counts such as
  // orders_.size() run on across them. By default the firewall exists, the queue has 64 places and
  // only ready varies.
  std::unique_ptr<BlockIngestion> Make(bool ready, bool firewall = true, size_t queue = 64) {
    IngestionDeps d;
    d.store = store_;
    d.host_firewall_ready = ready;
    d.has_firewall = firewall;
    d.record = [this](const threat::SecurityEvent& e, std::string_view actor) {
      std::lock_guard l(mu_);
      events_.push_back(e);
      actors_.emplace_back(actor);
    };
    d.execute = [this](const types::RemediationRequest& r, std::string_view) -> Status {
      // A unique_lock, because the wait has to give up mu_ while hold_ is set; otherwise the test
      // could never take the lock to clear it.
      std::unique_lock l(mu_);
      while (hold_) cv_.wait(l);
      orders_.push_back(r);
      return Ok();
    };
    d.logger = &logger_;
    d.clock = &clock_;
    // With a single thread one held order stops all escalation, which the full-queue case depends
    // on.
    d.escalation_threads = 1;
    d.escalation_queue = queue;
    return std::make_unique<BlockIngestion>(std::move(d));
  }
  // Asks for one row and expects it to be the newest, since cases store several blocks in turn. On
  // an error or an empty list it records a failure and returns a default block instead of
  // dereferencing nothing.
  store::WAFBlock Last() {
    auto b = store::ListWAFBlocks(store(), 1, 0);
    EXPECT_TRUE(b && b->size() == 1);
    return b && !b->empty() ? b->front() : store::WAFBlock{};
  }
  // Calls the handler directly, with no server or routing in between, and returns the status code;
  // the body is copied only when out is given.
  int Post(BlockIngestion& in, const std::string& body, std::string* out = nullptr) {
    auto r = core::http::testing::NewRequest("POST", "/v1/waf/blocks/ingest", body);
    core::http::testing::ResponseRecorder w;
    in.HandleIngest(w, r);
    if (out) *out = w.body;
    return w.code;
  }

  // Guards hold_ and the three recorded vectors, which the callbacks fill.
  std::mutex mu_;
  std::condition_variable cv_;
  // While true, the execute callback blocks before it records its order. Changed under mu_, with
  // cv_ notified after it is cleared.
  bool hold_ = false;
  std::vector<threat::SecurityEvent> events_;
  std::vector<std::string> actors_;
  std::vector<types::RemediationRequest> orders_;
  // Declared before logger_, which takes its address, so the sink is built first and destroyed
  // last.
  core::MemorySink log_sink_;
  core::Logger logger_{"coordinator", &log_sink_};
};

TEST(IngestRulesTest, BuildAndDefaultReason) {
  Time now = Time::Date(2026, 3, 1, 12, 0, 0);
  WAFBlockIngestRequest r{.client_ip = "203.0.113.5", .request_uri = "/x", .request_method = "GET",
                          .user_agent = "  ", .escalate_to_firewall = true, .firewall_ban_seconds = 3600,
                          .firewall_ban_reason = " scanner "};
  auto b = BuildWAFBlock(r, now);
  ASSERT_TRUE(b);
  // A user agent of blanks alone becomes absent, while the missing rule name below gives a pattern
  // that is present but empty.
  EXPECT_FALSE(b->user_agent);
  EXPECT_EQ(b->matched_pattern, std::optional<std::string>(""));
  // 3600 seconds from 12:00 is 13:00.
  EXPECT_EQ(*b->ban_expires_at, now.Add(Duration::Hours(1)));
  EXPECT_EQ(*b->ban_reason, "scanner");
  // firewall_ban_seconds is still 3600 here: without the flag it sets no expiry.
  r.escalate_to_firewall = false;
  EXPECT_FALSE(BuildWAFBlock(r, now)->ban_expires_at);
  // The address is trimmed before the check for required fields, so a single blank counts as
  // missing.
  r.client_ip = " ";
  EXPECT_EQ(BuildWAFBlock(r, now).error().message(), "missing required WAF block fields");
  // The rule id is compared trimmed and in any case, and it decides even though the category "x"
  // says nothing. The next two lines fall back to the category and then to the general reason.
  EXPECT_EQ(DefaultLocalWAFBanReason(" VELNOR-AUTH-ABUSE-PRESSURE ", "x"), "auth_abuse_pressure");
  EXPECT_EQ(DefaultLocalWAFBanReason("r", " Abuse "), "waf_abuse_pressure");
  EXPECT_EQ(DefaultLocalWAFBanReason("r", "scanner"), "waf_block");
}

TEST_P(IngestTest, LocalScannerBlockIsEscalatedWithThePolicyLength) {
  auto in = Make(true);
  in->HandleLocalWAFBlock({.client_ip = " 203.0.113.7 ", .rule_id = "velnor.scanner.user_agent",
                           .rule_name = " Scanner-UserAgent ", .rule_category = "scanner", .request_uri = "/x",
                           .request_method = "GET", .user_agent = "sqlmap"});
  in->WaitEscalations();
  store::WAFBlock b = Last();
  EXPECT_EQ(b.client_ip, "203.0.113.7");
  EXPECT_TRUE(b.escalate_to_firewall);
  // The caller gave no ban length or reason, so the row leaves both empty; the 600 seconds and
  // "waf_block" below appear only in the event and the order.
  EXPECT_FALSE(b.ban_expires_at);
  EXPECT_FALSE(b.ban_reason);
  // The stored pattern is the trimmed rule name.
  EXPECT_EQ(*b.matched_pattern, "Scanner-UserAgent");
  ASSERT_EQ(events_.size(), 1u);
  const auto& e = events_[0];
  EXPECT_EQ(e.domain + "." + e.kind, "waf.block_escalation");
  EXPECT_EQ(e.summary, "WAF escalated blocked client 203.0.113.7 to host firewall");
  EXPECT_EQ(e.evidence.at("ban_seconds"), "600");
  EXPECT_EQ(e.evidence.at("rule_id"), "velnor.scanner.user_agent");
  EXPECT_EQ(e.evidence.at("reason"), "waf_block");
  EXPECT_EQ(actors_[0], "system:waf");
  ASSERT_EQ(orders_.size(), 1u);
  EXPECT_EQ(orders_[0].action, "ban_ip");
  EXPECT_EQ(orders_[0].duration_seconds, 600);
  EXPECT_EQ(orders_[0].reason, "waf_block");
  EXPECT_EQ(orders_[0].subject.ip, "203.0.113.7");
  // Not ready: stored without the flag, nothing else.
  auto not_ready = Make(false);
  // Same category as before, so only the missing readiness can keep the flag off.
  not_ready->HandleLocalWAFBlock({.client_ip = "203.0.113.8", .rule_id = "r", .rule_category = "scanner",
                                  .request_uri = "/x", .request_method = "GET"});
  not_ready->WaitEscalations();
  EXPECT_FALSE(Last().escalate_to_firewall);
  // Still the one event of the first instance, as the recorders are shared.
  EXPECT_EQ(events_.size(), 1u);
  // A rule of another category is only stored.
  in->HandleLocalWAFBlock({.client_ip = "203.0.113.9", .rule_id = "r", .rule_category = "sqli",
                           .request_uri = "/x", .request_method = "GET"});
  in->WaitEscalations();
  // This instance is ready, so the category alone holds the block back.
  EXPECT_FALSE(Last().escalate_to_firewall);
  EXPECT_EQ(orders_.size(), 1u);
}

TEST_P(IngestTest, IngestedBlocks) {
  auto ready = Make(true), not_ready = Make(false);
  std::string body =
      "{\"client_ip\":\"203.0.113.10\",\"request_uri\":\"/a\",\"request_method\":\"POST\","
      "\"escalate_to_firewall\":true,\"firewall_ban_seconds\":3600,\"rule_id\":\"x\"}";
  ASSERT_EQ(Post(*ready, body), 201);
  ready->WaitEscalations();
  // The expiry is counted from the fixture's clock, which the case does not move between the post
  // and this check.
  EXPECT_EQ(Last().ban_expires_at, clock_.Now().UTC().Add(Duration::Hours(1)));
  ASSERT_EQ(orders_.size(), 1u);
  // The length in the request reaches the order, in place of the 600 seconds a local scanner block
  // gets.
  EXPECT_EQ(orders_[0].duration_seconds, 3600);
  ASSERT_EQ(Post(*not_ready, body), 201);
  // Unlike a local block, an ingested one keeps its flag and expiry when the firewall is not
  // ready; only the order is left out, and the skip is logged.
  EXPECT_TRUE(Last().escalate_to_firewall);
  EXPECT_TRUE(Last().ban_expires_at);
  EXPECT_EQ(orders_.size(), 1u);
  EXPECT_FALSE(store::testing::LinesWith(log_sink_, "waf_firewall_escalation_skipped").empty());
  // Without rule_id: no reference, empty evidence.
  ASSERT_EQ(Post(*ready, "{\"client_ip\":\"203.0.113.11\",\"request_uri\":\"/a\",\"request_method\":\"GET\","
                         "\"escalate_to_firewall\":true}"),
            201);
  ready->WaitEscalations();
  EXPECT_FALSE(Last().rule_id);
  // at() throws on a missing key, so the evidence must carry rule_id even when it is empty.
  EXPECT_EQ(events_.back().evidence.at("rule_id"), "");
  std::string out;
  // Each case stops at a different point: unparsable JSON, an absent field, and a blank address
  // that passes the presence check but fails when the block is built. The last body is valid JSON
  // but exceeds 1 MiB, as its user agent alone has 1048576 bytes.
  struct Case {
    std::string body;
    int code;
    std::string text;
  } cases[] = {
      {"nope", 400, "Invalid request body\n"},
      {"{\"client_ip\":\"203.0.113.1\",\"request_uri\":\"/\"}", 400, "Missing required fields\n"},
      {"{\"client_ip\":\"  \",\"request_uri\":\"/\",\"request_method\":\"GET\"}", 500, "Failed to record block\n"},
      {"{\"client_ip\":\"203.0.113.1\",\"request_uri\":\"/\",\"request_method\":\"GET\",\"user_agent\":\"" +
           std::string(1 << 20, 'a') + "\"}",
       400, "Invalid request body\n"},
  };
  for (const auto& c : cases) {
    // The cut keeps the megabyte body out of a failure message.
    EXPECT_EQ(Post(*ready, c.body, &out), c.code) << c.body.substr(0, 80);
    EXPECT_EQ(out, c.text);
  }
  // Values no store holds are the agent's fault in both modes: 400, before
  // the store, no event, no ban.
  size_t before = events_.size();
  // The fields come after valid ones, so a case may repeat a key: with client_ip given twice, the
  // later value has to count. Every body asks for escalation, so a block that slipped through
  // would show up as an event.
  auto block = [](const std::string& fields) {
    return "{\"client_ip\":\"203.0.113.1\",\"request_uri\":\"/\",\"request_method\":\"GET\",\"escalate_to_firewall\":true," +
           fields + "}";
  };
  // The length cases sit one past their limits: 11 characters for a method of 10, 3 for a country
  // of 2 and 256 for an isp of 255.
  const std::pair<std::string, std::string> refused[] = {
      {block("\"client_ip\":\"not-an-ip\""), "Invalid field: client_ip: must be an IP address\n"},
      {block("\"request_method\":\"PROPFINDXXX\""), "Invalid field: request_method: must be 10 characters or less\n"},
      {block("\"country\":\"USA\""), "Invalid field: country: must be 2 characters or less\n"},
      {block("\"isp\":\"" + std::string(256, 'i') + "\""), "Invalid field: isp: must be 255 characters or less\n"},
      {block("\"asn\":4200000000"), "Invalid field: asn: must be between 0 and 2147483647\n"},
      {block("\"user_agent\":\"a\\u0000b\""), "Invalid field: user_agent: must not contain NUL characters\n"},
      {block("\"request_uri\":\"/\xff\""), "Invalid field: request_uri: must be valid UTF-8\n"},
      {block("\"matched_pattern\":\"\\u0000\""), "Invalid field: matched_pattern: must not contain NUL characters\n"},
  };
  for (const auto& [body, text] : refused) {
    EXPECT_EQ(Post(*ready, body, &out), 400) << body.substr(0, 120);
    EXPECT_EQ(out, text);
  }
  // Drained first, so that an escalation still in the queue would be counted too.
  ready->WaitEscalations();
  EXPECT_EQ(events_.size(), before);
  if (pg()) {
    // A store failure: 500, no event, no ban.
    Exec("ALTER TABLE waf_blocks RENAME TO waf_blocks_away");
    // The repeated client_ip is a valid address, so validation passes and the renamed table is
    // what fails: a 500 rather than a 400.
    EXPECT_EQ(Post(*ready, block("\"client_ip\":\"203.0.113.2\""), &out), 500);
    EXPECT_EQ(out, "Failed to record block\n");
    Exec("ALTER TABLE waf_blocks_away RENAME TO waf_blocks");
    ready->WaitEscalations();
    EXPECT_EQ(events_.size(), before);
  }
}

// A local block keeps what the wire carried, escaped where no store could
// hold the bytes: a scanner's 0xff path still lands in the block view.
TEST_P(IngestTest, LocalBlockWithRawBytesIsStoredEscaped) {
  using namespace std::string_literals;
  // Not ready, so nothing escalates and only the stored rows matter. The s suffix on the path
  // below keeps its NUL; a plain literal would end there.
  auto in = Make(false);
  in->HandleLocalWAFBlock({.client_ip = "203.0.113.9",
                           .rule_id = "velnor.scanner.x",
                           .rule_name = "Scanner \xff",
                           .rule_category = "scanner",
                           .request_uri = "/wp-\xff\xfe/a\0b/caf\xc3\xa9"s,
                           .request_method = "MKCALENDARX",
                           .user_agent = "bot\xff/1",
                           .isp = std::string(300, 'i'),
                           .country = "USA"});
  // Columns hold characters: a cut in bytes would split the last one.
  const std::string e_acute = "\xc3\xa9";
  // The method has 11 characters, with the two-byte one in tenth place. Cut to 10 characters it
  // keeps that one whole in 11 bytes, where 10 bytes would leave half of it.
  in->HandleLocalWAFBlock({.client_ip = "203.0.113.10",
                           .rule_id = "velnor.scanner.x",
                           .rule_name = "Scanner",
                           .rule_category = "scanner",
                           .request_uri = "/",
                           .request_method = "PROPPATCH" + e_acute + "X",
                           .isp = ReplaceAll(std::string(300, 'e'), "e", e_acute)});
  auto got = store::ListWAFBlocks(store(), 10, 0);
  ASSERT_TRUE(got);
  // Handling a local block returns no error to check, so a wrong count prints how many failures
  // were logged.
  ASSERT_EQ(got->size(), 2u) << store::testing::LinesWith(log_sink_, "local_waf_block_handling_failed").size();
  // Looks rows up by address, so the case does not depend on the order of the list.
  auto with_ip = [&](std::string_view ip) {
    return std::find_if(got->begin(), got->end(), [&](const store::WAFBlock& b) { return b.client_ip == ip; });
  };
  ASSERT_NE(with_ip("203.0.113.10"), got->end());
  EXPECT_EQ(with_ip("203.0.113.10")->request_method, "PROPPATCH" + e_acute);
  // 255 characters of two bytes each, so 510 bytes are kept.
  EXPECT_EQ(with_ip("203.0.113.10")->isp, std::optional<std::string>(ReplaceAll(std::string(255, 'e'), "e", e_acute)));
  ASSERT_NE(with_ip("203.0.113.9"), got->end());
  const store::WAFBlock& b = *with_ip("203.0.113.9");
  // Only the bytes that are not valid UTF-8 and the NUL turn into %XX; the well-formed two-byte
  // character stays as it is.
  EXPECT_EQ(b.request_uri, "/wp-%FF%FE/a%00b/caf\xc3\xa9");
  EXPECT_EQ(b.request_method, "MKCALENDAR");
  EXPECT_EQ(b.user_agent, std::optional<std::string>("bot%FF/1"));
  EXPECT_EQ(b.matched_pattern, std::optional<std::string>("Scanner %FF"));
  EXPECT_EQ(b.isp, std::optional<std::string>(std::string(255, 'i')));
  // An overlong country is dropped, not cut to "US", unlike the method and the isp.
  EXPECT_FALSE(b.country);
  EXPECT_TRUE(store::testing::LinesWith(log_sink_, "local_waf_block_handling_failed").empty());
}

// With a queue of one and the worker held, storing must go on while escalations are lost.
TEST_P(IngestTest, AFullQueueDropsAndCounts) {
  auto in = Make(true, true, 1);
  {
    std::lock_guard l(mu_);
    hold_ = true;
  }
  for (int i = 0; i < 5; i++) {
    // Succeeds for a dropped escalation too: the result tells that the block was stored, not that
    // a ban was ordered.
    ASSERT_TRUE(in->ProcessWAFBlockRequest(kWAFActor, {.client_ip = "203.0.113." + std::to_string(20 + i),
                                                       .request_uri = "/", .request_method = "GET",
                                                       .escalate_to_firewall = true}));
  }
  {
    std::lock_guard l(mu_);
    hold_ = false;
  }
  cv_.notify_all();
  in->WaitEscalations();
  // One running, one queued; the others dropped (all five stored).
  EXPECT_GE(in->escalations_dropped(), 3);
  // Of five, one can run and one can wait, which leaves three dropped, or four if the worker had
  // not yet taken the first. Hence the lower bound above and the exact sum here.
  EXPECT_EQ(static_cast<int64_t>(orders_.size()) + in->escalations_dropped(), 5);
  EXPECT_EQ(store::ListWAFBlocks(store(), 10, 0)->size(), 5u);
  EXPECT_FALSE(store::testing::LinesWith(log_sink_, "waf_firewall_escalation_dropped").empty());
}

// Runs each TEST_P once per storage mode, so the pg() branch is reached only in the second;
// IngestRulesTest is a plain TEST and runs once.
INSTANTIATE_TEST_SUITE_P(Modes, IngestTest, ::testing::Values(Mode::kMemory, Mode::kPostgres),
                         store::testing::ModeName);

}  // namespace
}  // namespace velnor::wafmgmt
