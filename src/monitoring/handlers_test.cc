/*
 * Drives the handlers from NewHandlers through a response recorder, against an in-memory store and
 * a fixed clock, and checks statuses, bodies and what reached the store. Call in the fixture also
 * checks the JSON, content type and closing line feed of each body that is not empty, so the tests
 * need not repeat that. The fake store's logs of limits, cursors and writes run on through a whole
 * test, so adding or moving a call can change what a later check expects. Event ids and timestamps
 * follow from the order of the Add calls.
 */
#include "monitoring/handlers.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.h"
#include "core/http_testing.h"

namespace velnor::monitoring {
namespace {

using types::MonitoringEvent;
using types::NotificationAcknowledgement;

// Events and acknowledgements in memory, with a switch that makes every
// call fail as an unreachable store would.
class FakeStore : public Store {
 public:
  Result<NotificationAcknowledgement> AcknowledgeNotification(std::string_view id, std::string_view actor) override {
    return Write(id, actor, false);
  }
  Result<NotificationAcknowledgement> DismissNotification(std::string_view id, std::string_view actor) override {
    return Write(id, actor, true);
  }
  // Returns only the ids it knows, so an unacknowledged item is simply missing from the map.
  // Successful calls are counted, which lets a test prove that a list costs one lookup and not one
  // per item.
  Result<std::map<std::string, NotificationAcknowledgement>> GetNotificationAcknowledgements(
      const std::vector<std::string>& ids) override {
    if (fail_reads) return Fail("disk I/O error");
    lookups++;
    std::map<std::string, NotificationAcknowledgement> out;
    for (const auto& id : ids) {
      if (auto it = acks.find(id); it != acks.end()) out[id] = it->second;
    }
    return out;
  }
  Result<std::vector<MonitoringEvent>> LatestEvents(int64_t limit) override {
    if (fail_reads) return Fail("disk I/O error");
    // Logged before the clamp below, so tests see the limit exactly as the handler passed it.
    latest_limits.push_back(limit);
    // Clamps to 1 through 200 and never takes more than is stored: with three events, a limit of
    // -4 gives one event and 50 gives three.
    size_t n = std::min<size_t>(events.size(), static_cast<size_t>(std::clamp<int64_t>(limit, 1, 200)));
    // The newest n events, still oldest first, which is the order the handlers rely on when they
    // take the last id as the cursor.
    return std::vector<MonitoringEvent>(events.end() - static_cast<ptrdiff_t>(n), events.end());
  }
  Result<types::EventPage> ListEvents(std::string_view cursor, int64_t limit) override {
    if (fail_reads) return Fail("disk I/O error");
    cursors.emplace_back(cursor);
    types::EventPage page;
    for (const auto& e : events) {
      // Ids are compared as text and the cursor itself is excluded, so "evt-01" with a limit of 1
      // gives just "evt-02".
      if (e.id > std::string(cursor) && static_cast<int64_t>(page.events.size()) < limit) page.events.push_back(e);
    }
    // An empty page leaves the cursor empty instead of repeating the one that was sent.
    if (!page.events.empty()) page.next_cursor = page.events.back().id;
    return page;
  }

  // Adds an event "evt-<n>" (two digits, so ids sort as numbers here).
  MonitoringEvent& Add(std::string type, std::string severity, std::string resource = "", std::string detail = "",
                       std::string route = "") {
    MonitoringEvent e;
    // Numbered from the current size, so clearing events starts again at "evt-01".
    e.id = fmt::format("evt-{:02}", events.size() + 1);
    e.type = std::move(type);
    e.severity = std::move(severity);
    e.resource = std::move(resource);
    e.detail = std::move(detail);
    e.route = std::move(route);
    // Only a stored route gets this label, so a test can tell a kept route from one worked out at
    // read time.
    if (!e.route.empty()) e.route_label = "stored label";
    // One second apart, counted from noon: "evt-01" is at 12:00:00 and "evt-02" at 12:00:01.
    e.timestamp = Time::Date(2026, 3, 1, 12, 0, static_cast<int>(events.size()));
    events.push_back(e);
    // The reference holds only until the next Add, which may move the vector's storage.
    return events.back();
  }

  // Must stay oldest first, since LatestEvents takes its events from the end.
  std::vector<MonitoringEvent> events;
  // Keyed by the full notification id with its prefix, such as "incident:inc-evt-03", not by the
  // bare event id.
  std::map<std::string, NotificationAcknowledgement> acks;
  std::vector<int64_t> latest_limits;
  std::vector<std::string> cursors;
  // The ids written successfully, in call order and with repeats; a failed write is not logged.
  std::vector<std::string> writes;
  int lookups = 0;
  // Checked by the three read calls only; writes fail through fail_write_id.
  bool fail_reads = false;
  std::string fail_write_id;  // writes of this id fail

 private:
  // Serves both write calls. The failure check comes before anything is recorded, so a failed id
  // leaves no trace in writes or acks.
  Result<NotificationAcknowledgement> Write(std::string_view id, std::string_view actor, bool dismiss) {
    if (id == fail_write_id) return Fail("database is locked");
    writes.emplace_back(id);
    NotificationAcknowledgement a;
    a.notification_id = std::string(id);
    a.acknowledged_by = std::string(actor);
    a.acknowledged_at = Time::Date(2026, 3, 1, 13, 0, 0);
    // A dismissal is an acknowledgement as well, so it fills both pairs of fields with the same
    // actor and time.
    if (dismiss) {
      a.dismissed_by = a.acknowledged_by;
      a.dismissed_at = a.acknowledged_at;
    }
    acks[a.notification_id] = a;
    return a;
  }
};

// Builds the handlers anew for each test, over a store, clock and actor that the test can go on
// changing afterwards.
class ViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HandlerOptions o;
    o.store = store_;
    o.clock = &clock_;
    // Reads actor_ on each request, so a test can switch the identity without building the
    // handlers again.
    o.acting_identity = [this](const core::http::Request&) { return actor_; };
    h_ = NewHandlers(std::move(o));
  }

  struct Reply {
    int status;
    std::string body;
    // Stays null when the body is empty, as in a 405 reply, so such tests look at body instead.
    json::Value json;
  };
  // Calls the handler directly with no route table between, so the path in target selects nothing;
  // only its query matters to the views.
  Reply Call(const core::http::Handler& handler, std::string method, std::string target, std::string body = "") {
    core::http::testing::ResponseRecorder w;
    auto r = core::http::testing::NewRequest(method, target, std::move(body));
    handler(w, r);
    Reply out{w.code, w.body, nullptr};
    if (!w.body.empty()) {
      auto v = json::Parse(w.body);
      // Not fatal, so the reply still reaches the test, which can then check the status and the
      // raw body.
      EXPECT_TRUE(v) << w.body;
      if (v) out.json = *v;
      EXPECT_EQ(w.sent_header.Get("Content-Type"), "application/json");
      EXPECT_TRUE(w.body.ends_with("}\n")) << w.body;
    }
    return out;
  }
  // A missing key and a value that is not a string both give "<absent>", which keeps a field left
  // out of the JSON distinct from an empty one.
  static std::string Str(const json::Value& v, std::string_view key) {
    const auto* m = v.as_object().if_contains(key);
    return m && m->is_string() ? std::string(m->as_string()) : std::string("<absent>");
  }

  // Shared with the handlers, so events added or failures switched on after SetUp take effect on
  // the next call.
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  // The quarter second shows that fractions reach the reply, written as "08:30:00.25Z" without the
  // trailing zero.
  FakeClock clock_{Time::Date(2026, 3, 2, 8, 30, 0).Add(Duration::Milliseconds(250))};
  std::string actor_ = "user-7";
  Handlers h_;
};

TEST_F(ViewsTest, TheTelemetryViewsAreLeftForLater) {
  EXPECT_FALSE(h_.Summary);
  EXPECT_FALSE(h_.Series);
  EXPECT_FALSE(h_.ServerLive);
  EXPECT_FALSE(h_.CoordinatorLive);
  EXPECT_FALSE(h_.IngressLive);
  EXPECT_FALSE(h_.RelayLive);
  // The seven members that NewHandlers assigns; with the six above they cover the whole Handlers
  // struct.
  for (const auto* f : {&h_.Events, &h_.NotificationsAck, &h_.NotificationsClear, &h_.IntStatus, &h_.IntEvents,
                        &h_.IntIncidents, &h_.IntCompliance}) {
    EXPECT_TRUE(*f);
  }
}

// The score and the status and compliance they give.
TEST_F(ViewsTest, ScoreTable) {
  struct Case {
    std::string name;
    std::vector<std::string> severities;
    int64_t score;
    int64_t count;
    std::string status;
    std::string compliance;
  };
  // Infos cost nothing and are not incidents, so a single critical among them still gives 100 - 12
  // = 88 and a count of 1.
  const std::vector<std::string> infos(5, "info");
  // Takes its first list by value, so infos itself is not changed.
  auto with = [](std::vector<std::string> v, std::vector<std::string> more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  // Several cases sit on a boundary. Ten warnings give exactly 70, healthy in the status view but
  // a warning in compliance. Six errors give 52, which is not below 40, so only the count of 6
  // makes them critical. 34 warnings are critical by score alone, with no incident. "WARNING" and
  // "Error" give 100 - 3 - 8 = 89, just under the compliant bound of 90.
  const Case cases[] = {
      {"nothing stored", {}, 100, 0, "healthy", "compliant"},
      {"one critical among infos", with(infos, {"critical"}), 88, 1, "degraded", "warning"},
      {"six errors", std::vector<std::string>(6, "error"), 52, 6, "critical", "non_compliant"},
      {"eleven warnings", std::vector<std::string>(11, "warning"), 67, 0, "degraded", "non_compliant"},
      {"34 warnings stop at 0", std::vector<std::string>(34, "warning"), 0, 0, "critical", "non_compliant"},
      {"upper case scores", {"WARNING", "Error"}, 89, 1, "degraded", "warning"},
      {"warn scores nothing", std::vector<std::string>(20, "warn"), 100, 0, "healthy", "compliant"},
      {"three warnings", std::vector<std::string>(3, "warning"), 91, 0, "healthy", "compliant"},
      {"ten warnings", std::vector<std::string>(10, "warning"), 70, 0, "healthy", "warning"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the events are reset between cases; latest_limits keeps growing, so the loop after the
    // table checks the limit of each call made in this test.
    store_->events.clear();
    for (const auto& s : c.severities) store_->Add("mesh.alert", s);
    Reply st = Call(h_.IntStatus, "GET", "/v1/intelligence/status");
    ASSERT_EQ(st.status, 200);
    EXPECT_EQ(Str(st.json, "status"), c.status);
    EXPECT_EQ(st.json.at("compliance_score").as_int64(), c.score);
    EXPECT_EQ(st.json.at("threats_detected").as_int64(), c.count);
    EXPECT_EQ(st.json.at("incidents_open").as_int64(), c.count);
    EXPECT_EQ(Str(st.json, "last_scan"), "2026-03-02T08:30:00.25Z");
    // The encoded blanks around the name must be trimmed before it is echoed.
    Reply co = Call(h_.IntCompliance, "GET", "/v1/intelligence/compliance?framework=%20ISO27001%20");
    ASSERT_EQ(co.status, 200);
    EXPECT_EQ(Str(co.json, "framework"), "ISO27001");
    EXPECT_EQ(co.json.at("compliance_score").as_int64(), c.score);
    const auto& controls = co.json.at("controls").as_array();
    ASSERT_EQ(controls.size(), 3u);
    std::vector<std::string> ids;
    for (const auto& ctl : controls) {
      ids.push_back(Str(ctl, "id"));
      EXPECT_EQ(Str(ctl, "status"), c.compliance);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"CC6.1", "CC7.2", "CC8.1"}));
  }
  EXPECT_EQ(Str(Call(h_.IntCompliance, "GET", "/v1/intelligence/compliance").json, "framework"), "SOC2");
  // The views look at the latest 200 events.
  for (int64_t limit : store_->latest_limits) EXPECT_EQ(limit, 200);
}

TEST_F(ViewsTest, EventFeedPagesRoutesAndAcknowledgements) {
  store_->Add("relay.registered", "info", "relay-1", "up", "#/relays?relay=relay-1");  // stored route kept
  store_->Add("node.enrolled", "info", "node-5");   // no stored route: the read-time table
  store_->Add("dns.zone_created", "info", "zone-1");
  // The acknowledgement of "evt-02" exists only under the monitoring prefix and that of "evt-03"
  // only under the intelligence prefix, so each feed must show one and miss the other. This one is
  // also dismissed, by a different user and five seconds later.
  store_->acks["monitoring-event:evt-02"] = {"monitoring-event:evt-02", "user-1", Time::Date(2026, 3, 1, 0, 0, 0),
                                             "user-2", Time::Date(2026, 3, 1, 0, 0, 5)};
  store_->acks["intelligence-event:evt-03"] = {"intelligence-event:evt-03", "user-3", Time::Date(2026, 3, 1, 0, 0, 0),
                                               "", std::nullopt};

  Reply all = Call(h_.Events, "GET", "/v1/monitoring/events");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(Str(all.json, "updated_at"), "2026-03-02T08:30:00.25Z");
  // Without a cursor in the request, the next one is the id of the newest event listed.
  EXPECT_EQ(Str(all.json, "next_cursor"), "evt-03");
  const auto& ev = all.json.at("events").as_array();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(Str(ev[0], "route"), "#/relays?relay=relay-1");
  EXPECT_EQ(Str(ev[0], "route_label"), "stored label");
  // This event was stored without a route, so the path comes from its type and resource.
  EXPECT_EQ(Str(ev[1], "route"), "#/peers/node-5");
  EXPECT_EQ(Str(ev[2], "route"), "#/security");
  EXPECT_FALSE(ev[0].at("acknowledged").as_bool());
  EXPECT_TRUE(ev[1].at("acknowledged").as_bool());
  EXPECT_TRUE(ev[1].at("dismissed").as_bool());
  EXPECT_EQ(Str(ev[1], "dismissed_by"), "user-2");
  EXPECT_EQ(Str(ev[1], "dismissed_at"), "2026-03-01T00:00:05Z");
  // Each feed keeps its own acknowledgements.
  EXPECT_FALSE(ev[2].at("acknowledged").as_bool());
  EXPECT_EQ(store_->lookups, 1) << "one lookup for the whole list";

  // A cursor lists after it; an empty page has an empty next cursor.
  Reply after = Call(h_.Events, "GET", "/v1/monitoring/events?cursor=%20evt-01%20&limit=1");
  ASSERT_EQ(after.status, 200);
  // The store must get the cursor without the blanks it was sent with.
  EXPECT_EQ(store_->cursors.back(), "evt-01");
  ASSERT_EQ(after.json.at("events").as_array().size(), 1u);
  // The limit of 1 ends the page at "evt-02" although "evt-03" follows, and the cursor points to
  // where the page stopped.
  EXPECT_EQ(Str(after.json, "next_cursor"), "evt-02");
  Reply past = Call(h_.Events, "GET", "/v1/monitoring/events?cursor=evt-03");
  EXPECT_EQ(past.json.at("events").as_array().size(), 0u);
  EXPECT_EQ(Str(past.json, "next_cursor"), "");

  // limit: not a number gives 50; others go to the store as given.
  Call(h_.Events, "GET", "/v1/monitoring/events?limit=ten");
  Call(h_.Events, "GET", "/v1/monitoring/events?limit=-4");
  // The first 50 comes from the plain request at the start of this test, the second from "ten".
  // The two requests with a cursor went to ListEvents and leave no entry here.
  EXPECT_EQ(store_->latest_limits, (std::vector<int64_t>{50, 50, -4}));

  // Intelligence events: the severity filter matches exactly, in lower case.
  store_->Add("mesh.alert", "WARNING");
  // Its severity "warn" differs from the "WARNING" above, so a filter that matched only the start
  // of the word would return both.
  store_->Add("ingress.service.degraded", "warn", "svc-1");
  auto types_of = [&](std::string query) {
    Reply r = Call(h_.IntEvents, "GET", "/v1/intelligence/events" + query);
    EXPECT_EQ(r.status, 200);
    std::vector<std::string> out;
    for (const auto& e : r.json.at("events").as_array()) out.push_back(Str(e, "type"));
    // The newest of the five events, also for "?severity=warning", which keeps only "evt-04".
    EXPECT_EQ(Str(r.json, "next_cursor"), "evt-05") << "the cursor comes before the filter";
    return out;
  };
  EXPECT_EQ(types_of("?severity=warning"), (std::vector<std::string>{"mesh.alert"}));
  EXPECT_EQ(types_of("?severity=%20Warn%20"), (std::vector<std::string>{"ingress.service.degraded"}));
  EXPECT_EQ(types_of("?severity=ALL").size(), 5u);
  EXPECT_EQ(types_of("?severity=").size(), 5u);
  Reply intel = Call(h_.IntEvents, "GET", "/v1/intelligence/events");
  // Index 2 is "evt-03", acknowledged for this feed; index 1 is "evt-02", acknowledged only for
  // the monitoring feed.
  EXPECT_TRUE(intel.json.at("events").as_array()[2].at("acknowledged").as_bool());
  EXPECT_FALSE(intel.json.at("events").as_array()[1].at("acknowledged").as_bool());
}

TEST_F(ViewsTest, Incidents) {
  // Of these seven events the info "evt-01" and the warning "evt-04" are not incidents, which
  // leaves the five ids in all.
  store_->Add("mesh.alert", "info");
  store_->Add("mesh.scan", "error", "node-1", "port scan");
  // Covers two rules at once: upper case still counts as critical, and the empty detail makes the
  // type the title.
  store_->Add("relay.down", "CRITICAL", "relay-1", "");
  store_->Add("relay.down", "warning", "relay-2");
  store_->Add("ingress.service.outage", "error", "svc-1", "", "#/stored");
  store_->Add("auth.failure", "critical");
  store_->Add("mesh.scan", "error");
  // The key holds the incident's id and not the event's, so "inc-" follows the "incident:" prefix.
  store_->acks["incident:inc-evt-03"] = {"incident:inc-evt-03", "user-1", Time::Date(2026, 3, 1, 0, 0, 0), "",
                                         std::nullopt};
  auto ids = [&](std::string query) {
    Reply r = Call(h_.IntIncidents, "GET", "/v1/intelligence/incidents" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    for (const auto& i : r.json.at("incidents").as_array()) out.push_back(Str(i, "id"));
    return out;
  };
  const std::vector<std::string> all = {"inc-evt-02", "inc-evt-03", "inc-evt-05", "inc-evt-06", "inc-evt-07"};
  EXPECT_EQ(ids(""), all);
  EXPECT_EQ(ids("?limit=2"), (std::vector<std::string>{"inc-evt-02", "inc-evt-03"})) << "the oldest of them";
  EXPECT_EQ(ids("?limit=0"), std::vector<std::string>{});
  EXPECT_EQ(ids("?limit=-3"), std::vector<std::string>{}) << "a negative limit lists nothing";
  EXPECT_EQ(ids("?limit=x"), all);
  // The largest int64 must act as no limit, which works because the handler only compares the
  // limit and does no arithmetic with it.
  EXPECT_EQ(ids("?limit=9223372036854775807"), all);

  Reply r = Call(h_.IntIncidents, "GET", "/v1/intelligence/incidents");
  const auto& inc = r.json.at("incidents").as_array();
  EXPECT_EQ(Str(inc[0], "title"), "port scan");
  EXPECT_EQ(Str(inc[0], "status"), "open");
  EXPECT_EQ(Str(inc[0], "event_id"), "evt-02");
  EXPECT_EQ(Str(inc[0], "created_at"), "2026-03-01T12:00:01Z");
  EXPECT_EQ(Str(inc[0], "route"), "#/peers/node-1");
  EXPECT_EQ(Str(inc[1], "title"), "relay.down") << "an empty detail gives the type";
  // The stored case is shown, although the match for an incident ignored it.
  EXPECT_EQ(Str(inc[1], "severity"), "CRITICAL");
  EXPECT_EQ(Str(inc[1], "route"), "#/relays");
  EXPECT_TRUE(inc[1].at("acknowledged").as_bool());
  EXPECT_FALSE(inc[1].at("dismissed").as_bool());
  // Acknowledged but not dismissed, so the flag is written as false while the time is left out.
  EXPECT_EQ(Str(inc[1], "dismissed_at"), "<absent>");
  EXPECT_EQ(Str(inc[2], "route"), "#/stored");
  EXPECT_EQ(Str(inc[3], "route"), "#/peers");
}

TEST_F(ViewsTest, AcknowledgeAndClear) {
  struct Case {
    std::string name;
    bool clear;
    std::string body;
    int status;
    std::string want;  // the whole reply body
  };
  // The time that the fake store gives to each write, so whole bodies can be compared as text.
  const std::string at = "\"acknowledged_at\":\"2026-03-01T13:00:00Z\"";
  // Exactly as many blanks as a handler will read, so in the case that uses it the JSON starts
  // just past the limit and none of it is seen.
  const std::string big(kMaxBodyBytes, ' ');
  // Besides the errors, the table fixes some lenient rules: a null body counts as an empty list, a
  // null id is skipped like a blank one, and bytes after the first JSON value are ignored. In the
  // trimmed case five entries give two writes, both of "a".
  const Case cases[] = {
      {"empty list", false, R"({"notification_ids":[]})", 200, "{\"acknowledged\":[]}\n"},
      {"no list", true, R"({"other":1})", 200, "{\"cleared\":[]}\n"},
      {"null body", false, "null", 200, "{\"acknowledged\":[]}\n"},
      {"trimmed, blanks skipped, repeats kept", false, R"({"notification_ids":[" a ","", "  ",null,"a"]})", 200,
       "{\"acknowledged\":[{\"notification_id\":\"a\",\"acknowledged_by\":\"user-7\"," + at +
           "},{\"notification_id\":\"a\",\"acknowledged_by\":\"user-7\"," + at + "}]}\n"},
      {"clear", true, R"({"notification_ids":["b"]} trailing bytes)", 200,
       "{\"cleared\":[{\"notification_id\":\"b\",\"acknowledged_by\":\"user-7\"," + at +
           ",\"dismissed_by\":\"user-7\",\"dismissed_at\":\"2026-03-01T13:00:00Z\"}]}\n"},
      {"not json", false, "notification_ids", 400, "{\"error\":\"invalid request body\"}\n"},
      {"empty", true, "", 400, "{\"error\":\"invalid request body\"}\n"},
      {"not an object", false, R"(["a"])", 400, "{\"error\":\"invalid request body\"}\n"},
      {"ids not texts", false, R"({"notification_ids":[1]})", 400, "{\"error\":\"invalid request body\"}\n"},
      {"over 1 MiB", false, big + R"({"notification_ids":["a"]})", 400, "{\"error\":\"invalid request body\"}\n"},
      {"a failed write", false, R"({"notification_ids":["ok","broken","later"]})", 500,
       "{\"error\":\"failed to acknowledge notifications\"}\n"},
      {"a failed clear", true, R"({"notification_ids":["broken"]})", 500,
       "{\"error\":\"failed to clear notifications\"}\n"},
  };
  // The id on which both failure cases stop. In the first of them "ok" is written before it and
  // "later" is never reached.
  store_->fail_write_id = "broken";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Call(c.clear ? h_.NotificationsClear : h_.NotificationsAck, "POST", "/v1/notifications/ack", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
  }
  // Ids before a failure stay written; those after it are not tried.
  EXPECT_EQ(store_->writes, (std::vector<std::string>{"a", "a", "b", "ok"}));

  // Without an acting identity the write is recorded under "system".
  actor_ = "";
  Reply sys = Call(h_.NotificationsAck, "POST", "/v1/notifications/ack", R"({"notification_ids":["c"]})");
  EXPECT_NE(sys.body.find("\"acknowledged_by\":\"system\""), std::string::npos) << sys.body;
}

TEST_F(ViewsTest, MethodsAndStoreOutage) {
  // The method is checked before the store is read, and the reply is a bare status with no JSON
  // error.
  for (const auto* h : {&h_.Events, &h_.IntStatus, &h_.IntEvents, &h_.IntIncidents, &h_.IntCompliance}) {
    Reply r = Call(*h, "POST", "/v1/intelligence/status");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "");
  }
  for (const auto* h : {&h_.NotificationsAck, &h_.NotificationsClear}) {
    Reply r = Call(*h, "GET", "/v1/notifications/ack");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "");
  }
  // An unreadable store is an outage, not an empty feed; its text stays in.
  store_->Add("mesh.alert", "error");
  // Switched on with an event already stored, so a reply that hid the failure as an empty list
  // would be plainly wrong.
  store_->fail_reads = true;
  for (const auto* h : {&h_.Events, &h_.IntStatus, &h_.IntEvents, &h_.IntIncidents, &h_.IntCompliance}) {
    // One target serves all five. The two event feeds read the cursor and fail in ListEvents,
    // while the other three ignore it and fail in LatestEvents.
    Reply r = Call(*h, "GET", "/v1/monitoring/events?cursor=evt-00");
    EXPECT_EQ(r.status, 503);
    // The exact body also proves that the fake's "disk I/O error" text does not leak into the
    // reply.
    EXPECT_EQ(r.body, "{\"error\":\"store unavailable\"}\n");
  }
}

TEST(ViewsPanicTest, AFailureInsideIsAnswered500) {
  class Throwing : public FakeStore {
    // Private here, yet still reached, because the handlers call it as a virtual through Store.
    Result<std::vector<MonitoringEvent>> LatestEvents(int64_t) override { throw std::runtime_error("boom"); }
  };
  HandlerOptions o;
  o.store = std::make_shared<Throwing>();
  Handlers h = NewHandlers(std::move(o));
  core::http::testing::ResponseRecorder w;
  // Sent without a cursor, so the read goes to LatestEvents, the one call that throws.
  auto r = core::http::testing::NewRequest("GET", "/v1/monitoring/events");
  h.Events(w, r);
  // The exception must end as an ordinary JSON error without its "boom" text, and must not escape
  // from the handler.
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, "{\"error\":\"internal server error\"}\n");
}

}  // namespace
}  // namespace velnor::monitoring
