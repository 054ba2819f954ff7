// The mesh firewall's incident and quarantine views through the route
// table over a real side store: the six actions and their failures, the
// item paths, the list's limit and include_inactive, the events, and the
// peer release.
#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "store/parts/mesh_incidents_ops.h"
#include "store/parts/nodes_ops.h"
#include "store/sqlite_db.h"

namespace velnor::api {
namespace {

using testing::Answer;
using testing::APIFixture;

// Each test gets its own fixture over a fresh store with one enrolled node. Incidents enter
// through the store directly, the way a detected signal would, and are then acted on over HTTP, so
// a test can compare the answer, the stored row and the recorded events.
class IncidentsAPITest : public ::testing::Test {
 protected:
  // The node is enrolled in the store that the routes read, so its id and mesh address are real
  // ones that a quarantine can name. The ASSERT stands before the dereference of n.
  void SetUp() override {
    f_ = std::make_unique<APIFixture>(false);
    f_->Build();
    auto n = store::Enroll(*f_->store, "bad", "key-bad", "linux", "");
    ASSERT_TRUE(n) << n.error().message();
    peer_ = *n;
  }
  // Sends the static admin token with each request, which is why the actions below are recorded
  // under the actor "api_token:static".
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = APIFixture::Req(method, path, body);
    r.header.Set("Authorization", "Bearer static-admin");
    return f_->Do(std::move(r));
  }
  // An open incident of one signal (peer and address as given).
  types::Incident Incident(const std::string& peer, const std::string& ip, Time at = Time(),
                           std::string kind = "port_scan") {
    types::IncidentSignal s;
    s.kind = std::move(kind);
    s.peer_id = peer;
    s.source_ip = ip;
    // The counter keeps event ids distinct within a test and predictable: the first signal of a
    // test is "mesh-threat-1", which the events test checks by name.
    s.event_id = "mesh-threat-" + std::to_string(++events_);
    // Half an hour, the length a quarantine takes when the request gives none; the suggested
    // duration test expects this same 1800.
    s.suggested_duration_seconds = 1800;
    // A zero time stands for the fixture clock's present, so only tests that care about order or
    // age pass one.
    s.observed_at = at.IsZero() ? f_->clock.Now().UTC() : at;
    auto r = store::RecordMeshIncidentSignal(*f_->store, s);
    // EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns
    // a value. On failure the caller gets an incident with empty fields.
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->incident : types::Incident{};
  }
  std::string Status(const std::string& id) {
    auto i = store::GetMeshIncident(*f_->store, id);
    return i && *i ? (*i)->status : "<none>";
  }
  // Filters by exact type and keeps the order of Events(), so back() on the result is the last
  // event of that type.
  std::vector<types::MonitoringEvent> EventsOf(std::string_view type) {
    std::vector<types::MonitoringEvent> out;
    for (auto& e : f_->Events()) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  // Returns a copy that is not const, since callers index it with operator[]. A body that is not
  // an object fails the test and yields an empty object.
  boost::json::object Object(const Answer& a) {
    auto v = json::Parse(a.body);
    EXPECT_TRUE(v && v->is_object()) << a.body;
    return v && v->is_object() ? v->as_object() : boost::json::object{};
  }

  std::unique_ptr<APIFixture> f_;
  types::Node peer_;
  // Starts again at 0 in each test, because gtest constructs a new fixture object for each one.
  int events_ = 0;
};

// Runs the table of actions in order over one store, then tries names and bodies that must be
// refused. Several rows share a peer or an address, so a row runs on top of what the rows before
// it left behind.
TEST_F(IncidentsAPITest, Actions) {
  struct Case {
    // More than a label: the loop compares it with "release" to decide whether to quarantine
    // first, so renaming that row drops its setup.
    std::string name;
    std::string peer, ip;  // of the incident
    std::string body;
    // A failed action answers 502, yet its body still carries the incident and the action, so the
    // checks below apply to success and failure alike.
    int status;
    std::string new_status;  // "" when the incident keeps its own
    // The error "" means the answer must have no error key, and "*" means some text that is not
    // pinned. severity is that of the event the action records.
    std::string action_status, error, severity;
  } cases[] = {
      {"quarantine", peer_.id, peer_.mesh_ip, R"({"action":"quarantine_peer","duration_seconds":0})", 200,
       "quarantined", "executed", "", "warning"},
      {"release", peer_.id, peer_.mesh_ip, R"({"action":" release_quarantine "})", 200, "resolved", "executed", "",
       "info"},
      {"suppress", "", "203.0.113.9", R"({"action":"suppress"})", 200, "suppressed", "executed", "", "info"},
      {"acknowledge", "", "203.0.113.9", R"({"action":"acknowledge"})", 200, "acknowledged", "executed", "", "info"},
      {"benign", "", "203.0.113.9", R"({"action":"mark_benign","reason":"lab"})", 200, "benign", "executed", "",
       "info"},
      {"quarantine without peer", "", "203.0.113.9", R"({"action":"quarantine_peer"})", 502, "", "failed",
       "incident peer_id is required for quarantine", "error"},
      {"release without peer", "", "203.0.113.9", R"({"action":"release_quarantine"})", 502, "", "failed",
       "incident peer_id is required to release quarantine", "error"},
      {"block without address", "node-q", "", R"({"action":"temporary_block"})", 502, "", "failed",
       "incident source_ip is required for temporary block", "error"},
      // No host ban sets here: the firewall service refuses the ban.
      {"block that the firewall refuses", "", "203.0.113.9", R"({"action":"temporary_block"})", 502, "", "failed",
       "*", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    types::Incident inc = Incident(c.peer, c.ip);
    // A release needs a quarantine to lift. This extra call is made before the events are counted,
    // so its own event does not upset the count.
    if (c.name == "release") {
      ASSERT_EQ(Call("POST", "/v1/firewall/mesh/incidents/" + inc.id + "/action", R"({"action":"quarantine_peer"})")
                    .status,
                200);
    }
    // Taken after any setup, so the difference checked below belongs to the one call under test.
    size_t before = EventsOf("mesh_firewall.incident_action").size();
    Answer a = Call("POST", "/v1/firewall/mesh/incidents/" + inc.id + "/action", c.body);
    ASSERT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
    boost::json::object o = Object(a);
    // A row without a new status expects "open": a failed action must leave the incident as the
    // signal made it.
    EXPECT_EQ(o["incident"].as_object()["status"].as_string(), c.new_status.empty() ? "open" : c.new_status);
    // The action's answer leaves the signals out; they belong to the detail answer, which the item
    // path test reads.
    EXPECT_FALSE(o["incident"].as_object().contains("signals"));
    EXPECT_EQ(o["action"].as_object()["status"].as_string(), c.action_status);
    EXPECT_EQ(o["action"].as_object()["actor"].as_string(), "api_token:static");
    // The same expectation against the stored row, so an answer that shows a change which was not
    // saved would fail.
    EXPECT_EQ(Status(inc.id), c.new_status.empty() ? "open" : c.new_status);
    if (c.error == "*") {
      EXPECT_FALSE(std::string(o["error"].as_string()).empty());
    } else if (c.error.empty()) {
      EXPECT_FALSE(o.contains("error"));
    } else {
      EXPECT_EQ(o["error"].as_string(), c.error);
      // The text appears twice, at the top level and inside the action, and both must agree.
      EXPECT_EQ(o["action"].as_object()["error"].as_string(), c.error);
    }
    auto events = EventsOf("mesh_firewall.incident_action");
    // Exactly one event for each call, whether the action was executed or failed.
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().severity, c.severity);
  }
  // The quarantine landed in the registry, and the release took it out.
  EXPECT_EQ(Call("GET", "/v1/firewall/mesh/quarantine").body, "[]\n");
  // The peer was quarantined twice, by the first row and by the setup of the release row, yet one
  // release empties the list and records one event. The release without a peer adds none.
  EXPECT_EQ(EventsOf("mesh_firewall.quarantine_released").size(), 1u);

  // Unsupported names (case counts) record nothing.
  types::Incident inc = Incident("", "198.51.100.4");
  // Read after the incident is recorded, so only the two refused calls could move it.
  size_t recorded = f_->Events().size();
  // The first name differs from a supported one by its capital letter alone. Surrounding spaces
  // are accepted, as the padded "release_quarantine" row shows, but letter case is not folded.
  for (std::string name : {"Quarantine_peer", "explode"}) {
    Answer a = Call("POST", "/v1/firewall/mesh/incidents/" + inc.id + "/action", "{\"action\":\"" + name + "\"}");
    ASSERT_EQ(a.status, 502) << a.body;
    boost::json::object o = Object(a);
    EXPECT_EQ(o["error"].as_string(), "unsupported action");
    // The incident and action objects are still present but hold empty values, although the path
    // named an existing incident.
    EXPECT_EQ(o["incident"].as_object()["id"].as_string(), "");
    EXPECT_EQ(o["action"].as_object()["action"].as_string(), "");
  }
  EXPECT_EQ(f_->Events().size(), recorded);
  auto detail = store::GetMeshIncidentDetail(*f_->store, inc.id);
  // Two checks in one: the outer value is empty when the read fails, the inner one when there is
  // no such incident.
  ASSERT_TRUE(detail && *detail);
  EXPECT_TRUE((*detail)->actions.empty());

  // Bodies.
  const std::pair<std::string, std::string> bodies[] = {
      {"", "Invalid request body\n"}, {"{", "Invalid request body\n"}, {R"({"action":"  "})", "Missing action\n"},
      {R"({"action":7})", "Invalid request body\n"}};
  // An empty body, broken JSON and a number as the action count as invalid bodies. An action of
  // blanks parses, is trimmed to nothing and gets its own message.
  for (const auto& [body, want] : bodies) {
    Answer a = Call("POST", "/v1/firewall/mesh/incidents/" + inc.id + "/action", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, want) << body;
  }
  // A supported action on an unknown id answers 404, unlike the 502 for an unsupported action on a
  // known one.
  EXPECT_EQ(Call("POST", "/v1/firewall/mesh/incidents/mesh-inc-1/action", R"({"action":"suppress"})").status, 404);
}

// The request gives no duration, so the length must come from the signal that opened the incident.
TEST_F(IncidentsAPITest, QuarantineUsesTheSuggestedDurationAndListsDelivery) {
  types::Incident inc = Incident(peer_.id, peer_.mesh_ip);
  ASSERT_EQ(Call("POST", "/v1/firewall/mesh/incidents/" + inc.id + "/action", R"({"action":"quarantine_peer"})").status,
            200);
  Answer a = Call("GET", "/v1/firewall/mesh/quarantine");
  ASSERT_EQ(a.status, 200) << a.body;
  auto v = json::Parse(a.body);
  ASSERT_TRUE(v && v->is_array() && v->as_array().size() == 1) << a.body;
  const boost::json::object& e = v->as_array()[0].as_object();
  EXPECT_EQ(e.at("peer_id").as_string(), peer_.id);
  // The quarantine points back to the incident's id, not to the id of the signal's event.
  EXPECT_EQ(e.at("source_event").as_string(), inc.id);
  // The zero time is written out in full for a quarantine not yet delivered, so a reader must
  // compare with this value and not look for null or a missing key.
  EXPECT_EQ(e.at("delivered_at").as_string(), "0001-01-01T00:00:00Z");
  auto created = ParseRFC3339(std::string(e.at("created_at").as_string()));
  auto expires = ParseRFC3339(std::string(e.at("expires_at").as_string()));
  ASSERT_TRUE(created && expires);
  // Compares the two times with each other, so the result does not depend on where the fixture
  // clock stands.
  EXPECT_EQ(expires->Sub(*created), Duration::Seconds(1800));
}

TEST_F(IncidentsAPITest, ItemPaths) {
  types::Incident inc = Incident("", "203.0.113.9");
  // Ends in a slash, so base alone is an item path with an empty id. With "%20/" the id is a
  // blank, which counts as missing too.
  const std::string base = "/v1/firewall/mesh/incidents/";
  struct Case {
    std::string method, path;
    int status;
    std::string body;  // "" : not checked
  } cases[] = {
      {"GET", base, 400, "Missing incident id\n"},
      {"GET", base + "%20/", 400, "Missing incident id\n"},
      {"GET", base + inc.id, 200, ""},
      {"GET", base + inc.id + "/", 200, ""},
      {"GET", base + inc.id + "/action", 405, "Method not allowed\n"},
      {"POST", base + inc.id, 405, "Method not allowed\n"},
      {"GET", base + inc.id + "/signals", 405, "Method not allowed\n"},
      {"POST", base + inc.id + "/action/x", 405, "Method not allowed\n"},
      {"GET", base + "mesh-inc-0", 404, "Incident not found\n"},
  };
  for (const auto& c : cases) {
    // The same valid body goes with each request, so a 405 comes from the method or path and not
    // from the body.
    Answer a = Call(c.method, c.path, R"({"action":"acknowledge"})");
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.path;
    }
  }
  Answer a = Call("GET", base + inc.id);
  boost::json::object o = Object(a);
  EXPECT_EQ(o["signals"].as_array().size(), 1u);
  // None of the refused requests may have acknowledged the incident, although each carried a body
  // that could.
  EXPECT_EQ(Status(inc.id), "open");
}

// More than 200 incidents are needed so that the default of 100 and the cap of 200 both cut the
// list short.
TEST_F(IncidentsAPITest, ListLimitAndInactive) {
  // Ten hours back, so that all the signals, one second apart over less than four minutes, lie in
  // the past.
  Time t0 = f_->clock.Now().UTC().Add(-Duration::Hours(10));
  std::vector<types::Incident> all;
  for (int i = 0; i < 205; i++) {
    all.push_back(Incident("", "198.51.100." + std::to_string(i % 250), t0.Add(Duration::Seconds(i))));
  }
  // 198.51.100.0..4 have two signals each (one incident each, merged).
  types::IncidentAction done;
  // The last one has the latest time, t0 plus 204 seconds. Closing it makes the head of the list
  // differ with and without include_inactive.
  done.incident_id = all.back().id;
  done.action = "mark_benign";
  ASSERT_TRUE(store::RecordMeshIncidentAction(*f_->store, done, "resolved", false, false));
  // Gives -1 for a body that is not an array, so null cannot pass for an empty list.
  auto count = [&](const std::string& query) {
    Answer a = Call("GET", "/v1/firewall/mesh/incidents" + query);
    EXPECT_EQ(a.status, 200) << a.body;
    auto v = json::Parse(a.body);
    return v && v->is_array() ? static_cast<int>(v->as_array().size()) : -1;
  };
  // Zero, negative and unreadable limits fall back to 100, and 500 is cut to 200. "%207%20"
  // decodes to " 7 " and is trimmed to 7.
  const std::pair<std::string, int> cases[] = {
      {"", 100},
      {"?limit=0", 100},
      {"?limit=abc", 100},
      {"?limit=500", 200},
      {"?limit=%207%20", 7},
      {"?limit=-3", 100},
      {"?limit=500&include_inactive=YES", 200},
      {"?limit=3&include_inactive=%20on%20", 3},
  };
  for (const auto& [q, n] : cases) EXPECT_EQ(count(q), n) << q;
  // The resolved incident is the newest: it leads only with include_inactive.
  for (const auto& [flag, first] : std::vector<std::pair<std::string, bool>>{
           {"YES", true}, {"%20on%20", true}, {"1", true}, {"no", false}, {"", false}}) {
    // With a limit of 1 the body holds only the head of the list, so finding the id there means
    // that it leads. The flag is trimmed and its letter case ignored.
    Answer a = Call("GET", "/v1/firewall/mesh/incidents?limit=1&include_inactive=" + flag);
    EXPECT_EQ(a.body.find(all.back().id) != std::string::npos, first) << flag;
  }
}

TEST_F(IncidentsAPITest, EventsAndEmptyAndFailedLists) {
  EXPECT_EQ(Call("GET", "/v1/firewall/mesh/incidents").body, "[]\n");
  EXPECT_EQ(Call("GET", "/v1/firewall/mesh/events").body, "[]\n");
  types::Incident inc = Incident("", "203.0.113.9");
  Answer ev = Call("GET", "/v1/firewall/mesh/events");
  auto v = json::Parse(ev.body);
  ASSERT_TRUE(v && v->is_array() && v->as_array().size() == 1) << ev.body;
  // The id is the signal's own event id, and incident_id ties it to the incident that the signal
  // opened.
  EXPECT_EQ(v->as_array()[0].as_object().at("id").as_string(), "mesh-threat-1");
  EXPECT_EQ(v->as_array()[0].as_object().at("incident_id").as_string(), inc.id);
  EXPECT_EQ(Call("GET", "/v1/firewall/mesh/summary").status, 200);
  EXPECT_EQ(Call("POST", "/v1/firewall/mesh/summary").status, 405);

  // A read that fails is an error, never null or an empty list.
  f_->Exec("DROP TABLE mesh_incident_actions", {});
  f_->Exec("DROP TABLE mesh_incident_signals", {});
  f_->Exec("DROP TABLE mesh_incidents", {});
  // The answer must carry only the general text, with nothing of the database's own error.
  Answer a = Call("GET", "/v1/firewall/mesh/incidents");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "Internal server error\n");
}

// Releases by peer instead of by incident: one DELETE must resolve both quarantined incidents of
// that peer and leave the unrelated one alone.
TEST_F(IncidentsAPITest, PeerReleaseResolvesEveryQuarantinedIncident) {
  types::Incident a = Incident(peer_.id, peer_.mesh_ip, f_->clock.Now().UTC().Add(-Duration::Hours(2)));
  // Another kind, two hours later, keeps this signal from joining the first incident. The
  // ASSERT_NE below guards that, since one merged incident would prove nothing.
  types::Incident b = Incident(peer_.id, peer_.mesh_ip, f_->clock.Now().UTC(), "lateral_spread");
  types::Incident other = Incident("", "203.0.113.9");
  ASSERT_NE(a.id, b.id);
  for (const auto& id : {a.id, b.id}) {
    ASSERT_EQ(Call("POST", "/v1/firewall/mesh/incidents/" + id + "/action", R"({"action":"quarantine_peer"})").status,
              200);
  }
  // Moves the third incident off "open", so the check after the release shows that its own status
  // was kept.
  ASSERT_EQ(Call("POST", "/v1/firewall/mesh/incidents/" + other.id + "/action", R"({"action":"acknowledge"})").status,
            200);
  Answer r = Call("DELETE", "/v1/firewall/mesh/quarantine/" + peer_.id + "?reason=false%20positive");
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(Status(a.id), "resolved");
  EXPECT_EQ(Status(b.id), "resolved");
  EXPECT_EQ(Status(other.id), "acknowledged");
  EXPECT_EQ(Call("GET", "/v1/firewall/mesh/quarantine").body, "[]\n");
  auto events = EventsOf("mesh_firewall.quarantine_released");
  // One event for the peer, not one for each of its two resolved incidents.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].detail.find("Mesh peer quarantine released for " + peer_.id + ": false positive"),
            std::string::npos)
      << events[0].detail;

  // A peer never quarantined: the same answer, with nothing released.
  EXPECT_EQ(Call("DELETE", "/v1/firewall/mesh/quarantine/node-none").status, 204);
  // The count still rises from 1 to 2: the call records its event even when the peer had no
  // quarantine.
  EXPECT_EQ(EventsOf("mesh_firewall.quarantine_released").size(), 2u);
  EXPECT_EQ(Call("DELETE", "/v1/firewall/mesh/quarantine/").status, 400);
  EXPECT_EQ(Call("GET", "/v1/firewall/mesh/quarantine/" + peer_.id).status, 405);
}

}  // namespace
}  // namespace velnor::api
