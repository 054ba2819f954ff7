// Published services against the built coordinator: the README's lines
// exactly as written on the side store alone and on PostgreSQL, the hashes
// of the configuration document checked by another bcrypt implementation
// (python3-bcrypt), and a curl and jq ingress agent on an enrolled node
// pulling its feed with its node token beside the full document.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>

#include "base/json.h"
#include "base/strings.h"
#include "store/pg_test_util.h"
#include "tests/e2e/harness.h"

namespace velnor::e2e {
namespace {

// Starts a coordinator on a fresh store, runs shell scripts against its HTTP API and compares what
// they print with exact text. Start has to come first, because it sets the process and address
// that the other helpers use. The two README tests share one helper and differ in the database
// behind it, while the node test enrols a node, publishes services to it and reads them back with
// two different tokens. TearDown then requires a clean exit.
constexpr const char* kToken = "static-services-0123456789";
constexpr const char* kKEK = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

// Everything the README block prints, in order. One service with one path rule gives two entries
// on the second line: the service itself at "/", and the rule, named from the service name and its
// path ("Wiki" and "/admin").
const char* kWant =
    "{\"status\":\"unknown\",\"protection\":{\"mode\":\"password\",\"has_password_secret\":true},"
    "\"rules\":[{\"path\":\"/admin\",\"mode\":\"pin\",\"has_pin_secret\":true}]}\n"
    "[{\"name\":\"Wiki\",\"path\":\"/\",\"target_ip\":\"127.0.0.1\",\"target_port\":8081,\"protection_mode\":"
    "\"password\"},{\"name\":\"Wiki /admin\",\"path\":\"/admin\",\"target_ip\":\"127.0.0.1\",\"target_port\":8081,"
    "\"protection_mode\":\"pin\"}]\n"
    "204\n"
    "{\"status\":\"degraded\",\"status_message\":\"backend pool is degraded\"}\n"
    "{\"blocked\":true,\"retry_after_seconds\":300,\"failures\":5}\n";

class ServicesE2E : public ::testing::Test {
 protected:
  void Start(bool pg) {
    if (pg) {
      pgdb_ = std::make_unique<store::testing::TestDatabase>();
      ASSERT_TRUE(pgdb_->ok());
    }
    std::vector<std::string> args = {"--store", dir_.File("store.db"), "--api-token",
                                     std::string("admin+supervisor:") + kToken};
    // The side store is passed in both cases; PostgreSQL comes in addition to it.
    if (pgdb_) args.insert(args.end(), {"--db-url", pgdb_->url()});
    auto s = Serve({.args = args, .env = {{"VELNOR_COORDINATOR_CA_KEK", kKEK}}});
    ASSERT_TRUE(s) << s.error().message();
    // Taken out of the local result so that the process outlives this method and TearDown can stop
    // it.
    proc_ = std::move(s->proc);
    addr_ = s->addr;
  }
  void TearDown() override {
    // Null when the test was skipped before Start or when the start failed.
    if (proc_) {
      proc_->Signal(SIGTERM);
      EXPECT_EQ(proc_->Wait(), 0);
    }
  }
  // An empty token sends no Authorization header. An HTTP error status is returned for the caller
  // to judge; a failed transfer fails the test but still gives back a default response, so callers
  // can read its fields.
  HttpResponse Call(std::string method, std::string_view path, std::string body = "", std::string token = kToken) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    auto r = Fetch({.method = method, .url = "http://" + addr_ + std::string(path), .headers = headers, .body = body});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : HttpResponse{};
  }
  // Runs sh script in the test folder; its output.
  std::string Script(const std::string& name, const std::string& text) {
    { std::ofstream(dir_.File(name)) << text; }
    int status = 0;
    // With -e and -u the script ends at the first failing command or unset variable, and 2>&1 puts
    // the error text into the output shown on failure.
    std::string out = ShellOutput("cd '" + dir_.path() + "' && sh -eu " + name + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }

  // Runs the README block against this test's coordinator, then checks the stored hashes. It is
  // void because the ASSERT macros can only be used in functions that return nothing.
  void ReadmeLines() {
    std::string steps = ReadmeBlock(std::string(VELNOR_SOURCE_DIR) + "/README.md", "services");
    ASSERT_GT(steps.size(), 200u) << "no services block in the README";
    // The block names a fixed address, but the coordinator listens on the one Serve reported.
    steps = ReplaceAll(steps, "127.0.0.1:8080", addr_);
    ASSERT_EQ(::system(("mkdir -p '" + dir_.File("data") + "'").c_str()), 0);
    { std::ofstream(dir_.File("data/api-token")) << kToken; }
    EXPECT_EQ(Script("steps.sh", steps), kWant);

    // The hashes the agents check: bcrypt of cost 10 that another
    // implementation accepts for the secrets, and only for them.
    std::string check =
        "API=http://" + addr_ + "\n"
        "curl -sS --fail-with-body \"$API/v1/ingress/config\" -H 'Authorization: Bearer " + kToken + "' > doc.json\n"
        "PW=$(jq -r '.services[0].password_hash' doc.json)\n"
        "PIN=$(jq -r '.services[1].pin_hash' doc.json)\n"
        "/usr/bin/python3 -c 'import bcrypt, sys\n"
        "pw, pin = sys.argv[1].encode(), sys.argv[2].encode()\n"
        "print(pw[:7].decode(), pin[:7].decode())\n"
        "print(bcrypt.checkpw(b\"correct horse battery\", pw), bcrypt.checkpw(b\"2468\", pin))\n"
        "print(bcrypt.checkpw(b\"correct horse batter\", pw), bcrypt.checkpw(b\"2469\", pin))' \"$PW\" \"$PIN\"\n";
    // The script relies on the order in kWant: the password hash is in entry 0 and the PIN hash in
    // entry 1. Each wrong secret differs only at its end ("batter" without its y, 2469 for 2468).
    // The prefixes 2a and 2b are both accepted; the 10 after them is the cost.
    std::string got = Script("bcrypt.sh", check);
    EXPECT_TRUE(got == "$2a$10$ $2a$10$\nTrue True\nFalse False\n" || got == "$2b$10$ $2b$10$\nTrue True\nFalse False\n")
        << got;
    // No hash in any view.
    std::string list = Call("GET", "/v1/ingress/services").body;
    // A bcrypt hash starts with "$2", so its absence shows that the list carries none.
    EXPECT_EQ(list.find("$2"), std::string::npos) << list;
  }

  // Null unless Start was called with true. Members are destroyed in reverse order, so the process
  // and the folder go before the database.
  std::unique_ptr<store::testing::TestDatabase> pgdb_;
  TempDir dir_{"velnor-services"};
  std::unique_ptr<Process> proc_;
  std::string addr_;
};

TEST_F(ServicesE2E, ReadmeLinesOnTheSideStore) {
  Start(false);
  ReadmeLines();
  // Read straight from the database file, while the coordinator is still running, to show that the
  // last reported status was stored and not just answered.
  EXPECT_EQ(ShellOutput("sqlite3 '" + dir_.File("store.db") + "' \"SELECT name || ' ' || status || ' ' || protection_mode "
                                                        "FROM services\""),
            "Wiki degraded password\n");
  EXPECT_EQ(ShellOutput("sqlite3 '" + dir_.File("store.db") + "' \"SELECT path || ' ' || mode FROM service_path_rules\""),
            "/admin pin\n");
}

TEST_F(ServicesE2E, ReadmeLinesOnPostgreSQL) {
  // Has to come before Start, which would otherwise create a database on a server that is not
  // configured.
  if (store::testing::TestServerURL().empty()) GTEST_SKIP() << "VELNOR_TEST_PG_URL is not set";
  Start(true);
  ReadmeLines();
}

// An ingress agent on a mesh node: its feed holds the services that target
// it, with the mesh target left for it to resolve; the full document has
// the node's mesh address. Enrolment needs PostgreSQL.
TEST_F(ServicesE2E, AgentOnANodePullsItsFeed) {
  if (store::testing::TestServerURL().empty()) GTEST_SKIP() << "VELNOR_TEST_PG_URL is not set";
  Start(true);
  auto key = Call("POST", "/v1/auth/device/auth-key", R"({"ttl_seconds":300})");
  ASSERT_EQ(key.status, 200) << key.body;
  auto node = Call("POST", "/v1/enroll",
                   R"({"name":"web","e2e_public_key":"pk-1","os":"linux","env":"server","auth_key":")" +
                       JSONField(key.body, "auth_key") + "\"}");
  ASSERT_EQ(node.status, 201) << node.body;
  // The enrolment answer carries the node's own token, which the script below uses in place of the
  // admin token.
  std::string id = JSONField(node.body, "id"), token = JSONField(node.body, "token");
  auto svc = Call("POST", "/v1/ingress/services",
                  R"({"name":"App","mode":"http","enabled":true,"public_host":"app.example.test",
                      "target":{"type":"mesh_peer","peer_id":")" + id + R"(","port":3000}})");
  ASSERT_EQ(svc.status, 201) << svc.body;
  // A tcp service without a public host: it shows up in the node's feed but not in the full
  // document.
  auto internal = Call("POST", "/v1/ingress/services",
                       R"({"name":"Internal","mode":"tcp","enabled":true,
                           "target":{"type":"mesh_peer","peer_id":")" + id + R"(","port":5432}})");
  ASSERT_EQ(internal.status, 201) << internal.body;

  // The first request names another peer in its query and still gets this node's services, so the
  // token decides whose feed is served. The last one shows that a node token does not open the
  // full document.
  std::string agent =
      "API=http://" + addr_ + "\n"
      "curl -sS --fail-with-body \"$API/v1/agent/ingress-services?peer_id=someone-else\" "
      "-H 'Authorization: Bearer " + token + "' | jq -c '[.services[] | {name, target_ip, target_peer_id, target_port}]'\n"
      "curl -sS --fail-with-body \"$API/v1/ingress/config\" -H 'Authorization: Bearer " + kToken + "' "
      "| jq -c '[.services[] | {name, target_ip, target_port}]'\n"
      "curl -sS -o /dev/null -w '%{http_code}\\n' \"$API/v1/ingress/config\" -H 'Authorization: Bearer " + token + "'\n";
  // The address is assigned at enrolment, so the expected text has to be built from the node's
  // record.
  std::string mesh_ip = JSONField(Call("GET", "/v1/nodes/" + id).body, "mesh_ip");
  ASSERT_FALSE(mesh_ip.empty());
  EXPECT_EQ(Script("agent.sh", agent),
            "[{\"name\":\"App\",\"target_ip\":\"\",\"target_peer_id\":\"" + id + "\",\"target_port\":3000},"
            "{\"name\":\"Internal\",\"target_ip\":\"\",\"target_peer_id\":\"" + id + "\",\"target_port\":5432}]\n"
            "[{\"name\":\"App\",\"target_ip\":\"" + mesh_ip + "\",\"target_port\":3000}]\n"
            "401\n");

  // Deleting the node detaches its services: out of every feed.
  ASSERT_EQ(Call("DELETE", "/v1/nodes/" + id).status, 204);
  // The service itself survives the node's deletion and can still be read, now with an error
  // status.
  auto after = Call("GET", "/v1/ingress/services/" + JSONField(svc.body, "id"));
  EXPECT_NE(after.body.find("\"status\":\"error\",\"status_message\":\"target peer was deleted\""), std::string::npos)
      << after.body;
  EXPECT_EQ(Call("GET", "/v1/ingress/config").body.find("\"App\""), std::string::npos);
}

}  // namespace
}  // namespace velnor::e2e
