// Remote SSH settings against the built coordinator: the README's lines,
// exactly as written, after a node's enrolment, with the policy row
// written by sqlite3 between two heartbeats.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "remotessh/test_sshd.h"
#include "store/pg_test_util.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/netns.h"

namespace velnor::e2e {
namespace {

constexpr const char* kKEK = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
// The static token is an administrator but not a logged-in person: the session routes refuse it
// with REMOTE_SSH_INTERACTIVE_SESSION_REQUIRED, and a host key it approves is recorded as approved
// by "api_token:static".
constexpr const char* kAdmin = "static-admin-0123456789";

// A file that is not there reads as an empty string. The polling below needs that, because it may
// look at a file before another process has written it.
std::string SlurpFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Text that does not parse, a value that is no object, a missing key and a value that is no string
// all give "". A caller that needs the field therefore has to check for emptiness or compare with
// a known value.
std::string JSONField(const std::string& body, const char* key) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return "";
  const auto* f = v->as_object().if_contains(key);
  return f && f->is_string() ? std::string(f->as_string()) : "";
}

// The README's indented lines between the block's markers.
std::string RemoteSSHReadmeBlock(const std::string& name) {
  std::string readme = SlurpFile(std::string(VELNOR_SOURCE_DIR) + "/README.md");
  // The opening marker includes its newline, so the block starts on the line after it.
  std::string begin = "<!-- " + name + " -->\n", end = "<!-- /" + name + " -->";
  size_t b = readme.find(begin), e = readme.find(end);
  // A missing or misplaced marker gives an empty block, which the line count in the test then
  // reports.
  if (b == std::string::npos || e == std::string::npos || e < b) return "";
  std::string out;
  // Four leading blanks are cut, so "    curl -s" becomes "curl -s". A line with less indentation
  // is kept as it is, and the newline taken by Split is put back.
  for (const std::string& line : Split(readme.substr(b + begin.size(), e - b - begin.size()), "\n")) {
    out += (line.starts_with("    ") ? line.substr(4) : line) + "\n";
  }
  return out;
}

TEST(RemoteSSHE2E, ReadmeHeartbeatFollowsThePolicy) {
  // Both blocks run as one script, so what the first sets in the shell is there for the second.
  std::string block = RemoteSSHReadmeBlock("remote-ssh") + RemoteSSHReadmeBlock("remote-ssh-api");
  ASSERT_GT(std::count(block.begin(), block.end(), '\n'), 3) << "no remote-ssh block in the README";
  VELNOR_REQUIRE_PG();
  store::testing::TestDatabase pg;
  ASSERT_TRUE(pg.ok());
  TempDir dir("velnor-rssh");
  // The side store lies in this directory, which has to exist before the coordinator starts.
  std::filesystem::create_directories(dir.File("data"));
  // Started without the approval option, so the policy printed by the steps shows
  // require_supervisor_approval as true.
  auto s = Serve({.args = {"--api-token", std::string("admin+supervisor:") + kAdmin, "--store",
                           dir.File("data/coordinator.db"), "--db-url", pg.url()},
                  .env = {{"VELNOR_COORDINATOR_CA_KEK", kKEK}}});
  ASSERT_TRUE(s) << s.error().message();
  auto call = [&](std::string path, std::string body) {
    auto r = Fetch({.method = "POST", .url = s->URL(path),
                    .headers = {{"Content-Type", "application/json"}, {"Authorization", std::string("Bearer ") + kAdmin}},
                    .body = body});
    EXPECT_TRUE(r);
    return r ? *r : HttpResponse{};
  };
  // The first run's administrator, a supervisor.
  auto admin = call("/v1/users", R"({"email":"admin@velnor.local","name":"Admin","password":"change me soon",)"
                                  R"("role_ids":["Supervisor"]})");
  ASSERT_EQ(admin.status, 201) << admin.body;
  // The auth key is fetched first because the enrolment below has to carry it.
  auto key = call("/v1/auth/device/auth-key", R"({"ttl_seconds":300})");
  auto node = call("/v1/enroll", R"({"name":"laptop","os":"linux","e2e_public_key":"laptop-key","auth_key":")" +
                                     JSONField(key.body, "auth_key") + "\"}");
  ASSERT_EQ(node.status, 201) << node.body;
  std::ofstream(dir.File("steps.sh")) << block;
  // The steps take the address, both tokens, the header and the node's id from the environment.
  // With -u, a variable they use and this line does not set ends the script with an error.
  std::string cmd = "cd " + dir.path() + " && API=http://" + s->addr + " TOKEN=" + kAdmin +
                    " J='Content-Type: application/json' NODE_ID=" + JSONField(node.body, "id") +
                    " NODE_TOKEN=" + JSONField(node.body, "token") + " sh -eu steps.sh >steps.out 2>&1";
  int st = std::system(cmd.c_str());
  std::string out = SlurpFile(dir.File("steps.out"));
  ASSERT_EQ(st, 0) << out;
  // The node's id differs from run to run and is filled in from the enrolment. The last line is
  // just the prefix of a fingerprint, as the rest depends on a key made in this run.
  EXPECT_EQ(out,
            "{\"enabled\":true,\"port\":22022,\"allowed_users\":[\"root\"]}\n"
            "{\"enabled\":false,\"port\":22022,\"allowed_users\":null}\n"
            "{\"require_supervisor_approval\":true,\"users\":[\"root\"],\"off\":[\"" + JSONField(node.body, "id") + "\"]}\n"
            "null\n"
            "SUPERVISOR_APPROVAL_REQUIRED\n"
            "SHA256:\n");

  // The gateway key was stored wrapped with the key-encryption key.
  std::string q = "sqlite3 " + dir.File("data/coordinator.db") +
                  " \"SELECT value FROM config WHERE key = 'remote_ssh_gateway_key'\" >" + dir.File("key.out");
  ASSERT_EQ(std::system(q.c_str()), 0);
  // "enc:v3:" is 7 characters long, so this compares the whole prefix. A key stored in plain PEM
  // would start otherwise.
  EXPECT_EQ(JSONField(SlurpFile(dir.File("key.out")), "private_key_pem").substr(0, 7), "enc:v3:");
  s->proc->Signal(SIGTERM);
  EXPECT_EQ(s->proc->Wait(), 0) << s->proc->Stderr();
}


// One API call to the coordinator with token (the admin's by default).
HttpResponse Call(const Serving& s, const std::string& method, const std::string& path, const std::string& body,
                  const std::string& token = kAdmin) {
  // The Authorization header is sent in any case; with an empty token it holds just the word
  // Bearer. The login calls below use that.
  auto r = Fetch({.method = method, .url = s.URL(path),
                  .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
                  .body = body});
  EXPECT_TRUE(r);
  return r ? *r : HttpResponse{};
}

// The enrolment answer of a node "box" (key "k"), with an auth key the
// admin minted.
HttpResponse EnrollBox(const Serving& s) {
  // If no key could be made, the auth_key is empty and the enrolment fails, which the caller sees
  // as a status other than 201.
  auto key = Call(s, "POST", "/v1/auth/device/auth-key", R"({"ttl_seconds":300})");
  return Call(s, "POST", "/v1/enroll",
              R"({"name":"box","os":"linux","e2e_public_key":"k","auth_key":")" + JSONField(key.body, "auth_key") + "\"}");
}

// The coordinator on dir's side store and pg, sessions opened without a
// supervisor's approval.
Result<Serving> ServeWithoutApproval(const TempDir& dir, const store::testing::TestDatabase& pg) {
  // With the supervisor's approval out of the way, a request that passes the other checks goes on
  // to the dial instead of waiting for a person.
  return Serve({.args = {"--api-token", std::string("admin+supervisor:") + kAdmin, "--store",
                         dir.File("coordinator.db"), "--db-url", pg.url(),
                         "--remote-ssh-require-supervisor-approval=false"},
                .env = {{"VELNOR_COORDINATOR_CA_KEK", kKEK}}});
}

// The admission checks of a session request, one failure at a time in
// their order, over the binary: each row changes one thing and expects the
// next refusal; the last one reaches the dial, which has no mesh path.
TEST(RemoteSSHE2E, SessionAdmissionOrder) {
  VELNOR_REQUIRE_PG();
  store::testing::TestDatabase pg;
  ASSERT_TRUE(pg.ok());
  TempDir dir("velnor-rssh-api");
  auto s = ServeWithoutApproval(dir, pg);
  ASSERT_TRUE(s) << s.error().message();
  auto call = [&](std::string method, std::string path, std::string body, std::string token = kAdmin) {
    return Call(*s, method, path, body, token);
  };
  // Enrolled but silent: no heartbeat is sent until row 5 of the table, and row 4 depends on that.
  auto node = EnrollBox(*s);
  ASSERT_EQ(node.status, 201) << node.body;
  std::string node_id = JSONField(node.body, "id"), node_token = JSONField(node.body, "token");
  // The operator holds the one permission that the session routes need and is not an
  // administrator, so the policy applies to this account.
  auto user = call("POST", "/v1/users",
                   R"({"email":"op@example.com","name":"Op","password":"op password 1","permissions":["remote-access:ssh"]})");
  ASSERT_EQ(user.status, 201) << user.body;
  std::string op_id = JSONField(user.body, "id");
  // Logging in gives a personal session token, which the static token cannot stand in for on these
  // routes.
  auto login = call("POST", "/v1/auth/login", R"({"email":"op@example.com","password":"op password 1"})", "");
  ASSERT_EQ(login.status, 200) << login.body;
  std::string op = JSONField(login.body, "token");
  // The fingerprint that the node has to report before the coordinator takes its gateway key as
  // installed there.
  std::string fp = JSONField(call("GET", "/v1/remote-access/ssh/gateway-key", "").body, "fingerprint");
  ASSERT_TRUE(fp.starts_with("SHA256:"));

  const std::string host_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
  // fps is pasted into the JSON array as it is: an empty string gives [], and a fingerprint has to
  // arrive with its own quotation marks. The call uses the node's token, as the node itself would.
  auto heartbeat = [&](std::string fps) {
    auto r = call("POST", "/v1/heartbeat",
                  R"({"id":")" + node_id + R"(","e2e_public_key":"k","stats":{"capabilities":{"supports_remote_ssh":true,)"
                  R"("remote_ssh_enabled":true,"remote_ssh_port":22022,"remote_ssh_host_key":")" + host_key +
                      R"(","remote_ssh_gateway_key_fingerprints":[)" + fps + "]}}}",
                  node_token);
    EXPECT_EQ(r.status, 200) << r.body;
  };
  // The plain valid request. Rows that send it unchanged get different answers because of what was
  // done before them or because of the token.
  const std::string create = R"({"node_id":")" + node_id + R"(","username":"root"})";
  // before runs ahead of the request and its effect stays for the rows that follow. The rows
  // therefore form one sequence and cannot be reordered or run alone.
  struct Row {
    std::function<void()> before;
    std::string method, body, token;
    int status;
    std::string code;
  };
  // Row 4 switches the node on, yet is refused because the node has not reported its capabilities.
  // Row 5 sends them without a fingerprint, so row 7 finds the gateway key pending until row 8
  // reports fp. Rows 8 and 9 send the same body and differ in the token alone: the static one is
  // stopped before the policy is looked at.
  const std::vector<Row> rows = {
      {{}, "GET", "", op, 405, "METHOD_NOT_ALLOWED"},
      {{}, "POST", "{", op, 400, "INVALID_JSON"},
      {{}, "POST", R"({"node_id":"node-404","username":"root"})", op, 404, "NODE_NOT_FOUND"},
      {[&] { call("PUT", "/v1/remote-access/ssh/nodes/" + node_id, R"({"enabled":false})"); }, "POST", create, op, 409,
       "REMOTE_SSH_PEER_DISABLED"},
      {[&] { call("PUT", "/v1/remote-access/ssh/nodes/" + node_id, R"({"enabled":true})"); }, "POST", create, op, 409,
       "REMOTE_SSH_NOT_ENABLED"},
      {[&] { heartbeat(""); }, "POST", R"({"node_id":")" + node_id + R"(","username":"root","address_family":"ipx"})",
       op, 400, "REMOTE_SSH_INVALID_ADDRESS_FAMILY"},
      {{}, "POST", R"({"node_id":")" + node_id + R"(","username":"root","address_family":"6"})", op, 409,
       "REMOTE_SSH_ADDRESS_FAMILY_UNAVAILABLE"},
      {{}, "POST", create, op, 409, "REMOTE_SSH_GATEWAY_KEY_PENDING"},
      {[&] { heartbeat("\"" + fp + "\""); }, "POST", create, kAdmin, 403, "REMOTE_SSH_INTERACTIVE_SESSION_REQUIRED"},
      {{}, "POST", create, op, 403, "REMOTE_SSH_POLICY_DENIED"},
      {[&] {
         // Lifts the refusal of the row before by naming the operator and dropping the team
         // condition. The next obstacle is the host key, which has been reported but not approved.
         call("PUT", "/v1/remote-access/ssh/policy",
              R"({"require_peer_team_membership":false,"allowed_user_ids":[")" + op_id + "\"]}");
       }, "POST", create, op, 409, "REMOTE_SSH_HOST_KEY_APPROVAL_REQUIRED"},
      {[&] { call("POST", "/v1/remote-access/ssh/host-keys/" + node_id + "/approve", ""); }, "POST", create, op, 502,
       "REMOTE_SSH_CONNECT_FAILED"},
  };
  for (size_t i = 0; i < rows.size(); i++) {
    const auto& row = rows[i];
    // An empty function stands for a row without preparation; calling it would throw.
    if (row.before) row.before();
    auto r = call(row.method, "/v1/remote-access/ssh/sessions", row.body, row.token);
    // These do not end the loop, so one run reports each row that differs, with its index.
    EXPECT_EQ(r.status, row.status) << "row " << i << ": " << r.body;
    EXPECT_EQ(JSONField(r.body, "code"), row.code) << "row " << i << ": " << r.body;
  }
  // The last row's request once more, to look at the error text as well as the code.
  auto last = call("POST", "/v1/remote-access/ssh/sessions", create, op);
  // No node answers on the mesh here: the dial's own text, never a 5xx of ours.
  EXPECT_EQ(last.status, 502) << last.body;
  EXPECT_FALSE(JSONField(last.body, "error").empty()) << last.body;
  // The pin is trusted in the table; a reset forgets it.
  std::string q = "sqlite3 " + dir.File("coordinator.db") +
                  " \"SELECT status, approved_by FROM remote_ssh_host_keys\" >" + dir.File("pin.out");
  ASSERT_EQ(std::system(q.c_str()), 0);
  // sqlite3 separates columns with a bar. The approval in the last row went out with the static
  // token, hence the second column.
  EXPECT_EQ(SlurpFile(dir.File("pin.out")), "trusted|api_token:static\n");
  // The 404 after the reset shows that the pin is removed and not just marked as untrusted.
  EXPECT_EQ(call("DELETE", "/v1/remote-access/ssh/host-keys/" + node_id, "").status, 200);
  EXPECT_EQ(call("GET", "/v1/remote-access/ssh/host-keys/" + node_id, "").status, 404);
  s->proc->Signal(SIGTERM);
  EXPECT_EQ(s->proc->Wait(), 0) << s->proc->Stderr();
}

// The API's refusals outside session admission, row by row with curl
// against the binary: each row's status and code.
TEST(RemoteSSHE2E, ErrorRowsWithCurl) {
  VELNOR_REQUIRE_PG();
  store::testing::TestDatabase pg;
  ASSERT_TRUE(pg.ok());
  TempDir dir("velnor-rssh-curl");
  // No approval option here, so the policy keeps its default; none of the rows gets as far as
  // opening a session.
  auto s = Serve({.args = {"--api-token", std::string("admin+supervisor:") + kAdmin, "--store",
                           dir.File("coordinator.db"), "--db-url", pg.url()},
                  .env = {{"VELNOR_COORDINATOR_CA_KEK", kKEK}}});
  ASSERT_TRUE(s) << s.error().message();
  auto fetch = [&](std::string method, std::string path, std::string body) {
    auto r = Fetch({.method = method, .url = s->URL(path),
                    .headers = {{"Content-Type", "application/json"}, {"Authorization", std::string("Bearer ") + kAdmin}},
                    .body = body});
    EXPECT_TRUE(r);
    return r ? *r : HttpResponse{};
  };
  auto key = fetch("POST", "/v1/auth/device/auth-key", R"({"ttl_seconds":300})");
  auto node = fetch("POST", "/v1/enroll", R"({"name":"box","os":"linux","e2e_public_key":"k","auth_key":")" +
                                              JSONField(key.body, "auth_key") + "\"}");
  ASSERT_EQ(node.status, 201) << node.body;
  std::string node_id = JSONField(node.body, "id");
  auto user = fetch("POST", "/v1/users",
                    R"({"email":"op@example.com","name":"Op","password":"op password 1","permissions":["remote-access:ssh"]})");
  ASSERT_EQ(user.status, 201) << user.body;
  auto login = fetch("POST", "/v1/auth/login", R"({"email":"op@example.com","password":"op password 1"})");
  ASSERT_EQ(login.status, 200) << login.body;
  // Needed for the session rows, which the static token cannot pass.
  std::string op = JSONField(login.body, "token");

  // There is no preparation step as in the admission test. Every row expects a 4xx answer, so a
  // row that behaves changes nothing for the ones after it.
  struct Row {
    std::string method, path, body, token;
    int status;
    std::string code;
  };
  // Both end in a slash, so a PUT to nodes alone is a request with an empty node id. It gets a
  // code of its own, REMOTE_SSH_NODE_NOT_FOUND.
  const std::string nodes = "/v1/remote-access/ssh/nodes/", keys = "/v1/remote-access/ssh/host-keys/";
  // "{}" parses but is no valid policy, while "{" does not parse, hence the two codes. The node
  // has sent no heartbeat, so there is no host key to show or approve. The unknown session
  // rss_none gives the operator 404 but the static token 403: the kind of login is checked before
  // the session is looked up.
  const Row rows[] = {
      {"PUT", "/v1/remote-access/ssh/policy", "{}", kAdmin, 400, "REMOTE_SSH_POLICY_INVALID"},
      {"PUT", "/v1/remote-access/ssh/policy", "{", kAdmin, 400, "INVALID_JSON"},
      {"PUT", "/v1/remote-access/ssh/policy", R"({"idle_timeout_seconds":5})", kAdmin, 400,
       "REMOTE_SSH_POLICY_INVALID"},
      {"DELETE", "/v1/remote-access/ssh/policy", "", kAdmin, 405, "METHOD_NOT_ALLOWED"},
      {"GET", nodes + "node-404", "", kAdmin, 404, "NODE_NOT_FOUND"},
      {"PUT", nodes, R"({"enabled":true})", kAdmin, 404, "REMOTE_SSH_NODE_NOT_FOUND"},
      {"PUT", nodes + node_id, "{}", kAdmin, 400, "REMOTE_SSH_ENABLED_REQUIRED"},
      {"DELETE", nodes + node_id, "", kAdmin, 405, "METHOD_NOT_ALLOWED"},
      {"GET", keys + node_id, "", kAdmin, 404, "REMOTE_SSH_HOST_KEY_NOT_FOUND"},
      {"POST", keys + node_id + "/approve", "", kAdmin, 400, "REMOTE_SSH_HOST_KEY_APPROVE_FAILED"},
      {"POST", keys + "node-404/approve", "", kAdmin, 400, "REMOTE_SSH_HOST_KEY_APPROVE_FAILED"},
      {"PUT", keys + node_id, "", kAdmin, 405, "METHOD_NOT_ALLOWED"},
      {"POST", "/v1/remote-access/ssh/gateway-key", "", kAdmin, 405, "METHOD_NOT_ALLOWED"},
      {"GET", "/v1/remote-access/ssh/gateway-key/rotate", "", kAdmin, 405, "METHOD_NOT_ALLOWED"},
      {"GET", "/v1/remote-access/ssh/sessions/rss_none", "", op, 404, "REMOTE_SSH_NOT_FOUND"},
      {"GET", "/v1/remote-access/ssh/sessions/rss_none", "", kAdmin, 403, "REMOTE_SSH_INTERACTIVE_SESSION_REQUIRED"},
      {"POST", "/v1/remote-access/ssh/sessions/rss_none/input", R"({"data":"x"})", op, 404, "REMOTE_SSH_NOT_FOUND"},
  };
  for (size_t i = 0; i < std::size(rows); i++) {
    const Row& r = rows[i];
    // Opening the file empties it, so a longer body from the row before leaves nothing behind.
    std::ofstream(dir.File("body")) << r.body;
    // curl writes the answer to one file and, through -w, the bare status to another, so both can
    // be compared by themselves. Without -f it exits with 0 on a 4xx, and a nonzero exit means
    // that the transfer itself failed. A row without a body sends no data option.
    std::string cmd = "curl -sS -o " + dir.File("out") + " -w '%{http_code}' -X " + r.method +
                      " -H 'Content-Type: application/json' -H 'Authorization: Bearer " + r.token + "'" +
                      (r.body.empty() ? std::string() : " --data-binary @" + dir.File("body")) + " '" + s->URL(r.path) +
                      "' >" + dir.File("status");
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::string body = SlurpFile(dir.File("out"));
    // The format given to -w has no newline, so the file holds exactly three digits, such as 405.
    EXPECT_EQ(SlurpFile(dir.File("status")), std::to_string(r.status)) << "row " << i << ": " << body;
    EXPECT_EQ(JSONField(body, "code"), r.code) << "row " << i << ": " << body;
  }
  s->proc->Signal(SIGTERM);
  EXPECT_EQ(s->proc->Wait(), 0) << s->proc->Stderr();
}

// The browser's output text in a server-sent event stream as curl wrote
// it: the "data" of every "output" event, in order.
std::string OutputText(const std::string& stream) {
  // An "event: output" line sets the kind, and the data line after it is decoded:
  // {"data":"hi\r\n"} adds "hi" and a real line end. While curl is still writing, a half-written
  // line does not parse and adds nothing; callers read the whole file again on their next try.
  std::string out, event;
  for (const std::string& line : Split(stream, "\n")) {
    if (line.starts_with("event: ")) event = line.substr(7);
    if (line.starts_with("data: ") && event == "output") out += JSONField(line.substr(6), "data");
  }
  return out;
}

// With the default of 15000 ms this makes 750 tries, 20 ms apart, and a last look at the end. The
// time spent inside done is not counted, so a slow check stretches the wait. Below 20 ms there is
// just the last look.
bool WaitFor(const std::function<bool()>& done, int ms = 15000) {
  for (int i = 0; i < ms / 20; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A browser session over the built binary to a real sshd on 127.0.0.1
// behind the stand-in mesh node: the first host key waits for approval (a
// pin row), then keystrokes, a resize and a close through the API with the
// output read by curl -N, on an sshd that trusts only the SSH CA (no
// authorized keys at all); a session on one that trusts only the gateway
// key; an sshd that swaps its host key is refused. Heartbeats drop
// loopback endpoints, so the node listens on the host end of a veth pair
// of the test's own.
TEST(RemoteSSHE2E, BrowserSessionThroughTheMeshToSshd) {
  // A machine without sshd or root rights skips the test rather than failing it.
  if (!std::filesystem::exists("/usr/sbin/sshd") || geteuid() != 0) GTEST_SKIP() << "needs sshd and root";
  VELNOR_REQUIRE_PG();
  auto veth = VethNamespace::Create("rssh");
  if (!veth) GTEST_SKIP() << veth.error().message();
  store::testing::TestDatabase pg;
  ASSERT_TRUE(pg.ok());
  TempDir dir("velnor-rssh-live");
  // The supervisor's approval is switched off so that the session becomes active as soon as it is
  // created.
  auto s = ServeWithoutApproval(dir, pg);
  ASSERT_TRUE(s) << s.error().message();
  auto call = [&](std::string method, std::string path, std::string body, std::string token = kAdmin) {
    return Call(*s, method, path, body, token);
  };
  auto node = EnrollBox(*s);
  ASSERT_EQ(node.status, 201) << node.body;
  std::string node_id = JSONField(node.body, "id"), node_token = JSONField(node.body, "token");
  std::ofstream(dir.File("node.pem")) << JSONField(node.body, "mesh_cert");
  std::ofstream(dir.File("node.key")) << JSONField(node.body, "mesh_key");
  std::ofstream(dir.File("ca.pem")) << JSONField(node.body, "mesh_ca_cert");

  // The node's sshd first trusts the SSH CA's session certificates and
  // nothing else.
  auto gk = call("GET", "/v1/remote-access/ssh/gateway-key", "");
  // Kept for the second sshd. The first one is not given this key, so a login there has to use a
  // certificate.
  std::string gateway_key = JSONField(gk.body, "public_key");
  std::string ca = JSONField(node.body, "sshca_pubkey");
  ASSERT_FALSE(ca.empty()) << node.body;
  std::ofstream(dir.File("user_ca.pub")) << ca;
  const std::string ca_only = "TrustedUserCAKeys " + dir.File("user_ca.pub") + "\n";
  // The empty second argument is the authorized key, and the third adds the line that trusts the
  // SSH CA.
  auto sshd = std::make_unique<remotessh::testing::SSHD>(dir.File("sshd"), "", ca_only);
  int sshd_port = sshd->port;
  std::string host_key(TrimSpace(sshd->HostKeyLine()));

  auto standin = Process::Start({.args = {"--listen", (*veth)->HostIP() + ":0", "--cert", dir.File("node.pem"), "--key",
                                          dir.File("node.key"), "--ca", dir.File("ca.pem"), "--service",
                                          "velnor.remote-ssh:" + node_id, "--splice",
                                          "127.0.0.1:" + std::to_string(sshd_port)},
                                 .binary = MESH_TOOLS_DIR "/mesh_echo_node"});
  ASSERT_TRUE(standin) << standin.error().message();
  std::string endpoint;
  // "listening " is 10 characters long; what follows it is the address. The line may come some
  // time after the start, hence the wait.
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& l : (*standin)->StdoutLines()) {
      if (l.starts_with("listening ")) endpoint = l.substr(10);
    }
    return !endpoint.empty();
  })) << (*standin)->Stderr();

  std::string fp = JSONField(gk.body, "fingerprint");
  // One heartbeat brings everything the admission test adds step by step: the capabilities, the
  // host key and the gateway fingerprint. It also brings the endpoint, without which there would
  // be no way to the node.
  auto hb = call("POST", "/v1/heartbeat",
                 R"({"id":")" + node_id + R"(","e2e_public_key":"k","endpoints":[")" + endpoint +
                     R"("],"stats":{"capabilities":{"supports_remote_ssh":true,"remote_ssh_enabled":true,)"
                     R"("remote_ssh_port":22022,"remote_ssh_host_key":")" + host_key +
                     R"(","remote_ssh_gateway_key_fingerprints":[")" + fp + "\"]}}}",
                 node_token);
  ASSERT_EQ(hb.status, 200) << hb.body;

  auto user = call("POST", "/v1/users",
                   R"({"email":"op@example.com","name":"Op","password":"op password 1","permissions":["remote-access:ssh"]})");
  ASSERT_EQ(user.status, 201) << user.body;
  auto pol = call("PUT", "/v1/remote-access/ssh/policy",
                  R"({"require_peer_team_membership":false,"allowed_user_ids":[")" + JSONField(user.body, "id") + "\"]}");
  ASSERT_EQ(pol.status, 200) << pol.body;
  auto login = call("POST", "/v1/auth/login", R"({"email":"op@example.com","password":"op password 1"})", "");
  ASSERT_EQ(login.status, 200) << login.body;
  std::string op = JSONField(login.body, "token");

  // 24 rows by 80 columns is what stty has to print in the shell before the resize.
  const std::string create = R"({"node_id":")" + node_id + R"(","username":"root","rows":24,"cols":80})";
  // The refused request is needed: it is followed by a pin row that waits for approval.
  auto first = call("POST", "/v1/remote-access/ssh/sessions", create, op);
  EXPECT_EQ(first.status, 409) << first.body;
  EXPECT_EQ(JSONField(first.body, "code"), "REMOTE_SSH_HOST_KEY_APPROVAL_REQUIRED") << first.body;
  std::string q = "sqlite3 " + dir.File("coordinator.db") +
                  " \"SELECT node_id, status, pending_host_key FROM remote_ssh_host_keys\" >" + dir.File("pin.out");
  ASSERT_EQ(std::system(q.c_str()), 0);
  // The waiting key is the one from the heartbeat, character for character, so the approval below
  // is given to the real sshd's key.
  EXPECT_EQ(SlurpFile(dir.File("pin.out")), node_id + "|approval_required|" + host_key + "\n");
  ASSERT_EQ(call("POST", "/v1/remote-access/ssh/host-keys/" + node_id + "/approve", "").status, 200);

  // The request that was refused with 409, unchanged; the approval is what differs.
  auto made = call("POST", "/v1/remote-access/ssh/sessions", create, op);
  ASSERT_EQ(made.status, 201) << made.body;
  auto v = json::Parse(made.body);
  ASSERT_TRUE(v && v->is_object());
  // A reference into v, which therefore has to stay alive while session is used.
  const auto& session = v->as_object().at("session").as_object();
  std::string id(session.at("id").as_string());
  EXPECT_EQ(std::string(session.at("status").as_string()), "active") << made.body;

  // The browser's stream, read by curl in the background.
  std::string sse = "curl -sN -H 'Authorization: Bearer " + op + "' '" +
                    s->URL("/v1/remote-access/ssh/sessions/" + id + "/events") + "' >" + dir.File("events.out") +
                    " 2>&1 & echo $! >" + dir.File("curl.pid");
  // The trailing & lets the call return while curl goes on reading, and $! saves its process id so
  // that the test can end it. -N writes events out as they arrive, which the polling of the file
  // needs.
  ASSERT_EQ(std::system(sse.c_str()), 0);
  pid_t curl = std::stoi(SlurpFile(dir.File("curl.pid")));
  // Reads the file from the start each time, so positions found in an earlier result still hold as
  // the text grows.
  auto output = [&] { return OutputText(SlurpFile(dir.File("events.out"))); };
  auto input = [&](std::string body) {
    auto r = call("POST", "/v1/remote-access/ssh/sessions/" + id + "/input", body, op);
    EXPECT_EQ(r.status, 200) << body << ": " << r.body;
  };
  // The terminal echoes the typed line with h''i in it, while the shell drops the quotes and
  // prints hi. Finding "hi" and a line end thus proves that the command ran and was not just
  // echoed.
  input(R"({"data":"stty size; echo h''i\n"})");
  EXPECT_TRUE(WaitFor([&] { return output().find("hi\r\n") != std::string::npos; })) << output();
  // No wait is needed: stty ran ahead of the echo on the same line, so its answer was there once
  // "hi" had come.
  EXPECT_NE(output().find("24 80\r\n"), std::string::npos) << output();
  // Size and keystrokes travel in one request. The answer 40 120 shows that the resize is applied
  // before the command runs.
  input(R"({"rows":40,"cols":120,"data":"stty size\n"})");
  EXPECT_TRUE(WaitFor([&] { return output().find("40 120\r\n") != std::string::npos; })) << output();
  // Everyday command lines that the WAF's signature rules would take for
  // attacks on the coordinator are an operator's keystrokes here: each
  // reaches the shell and runs (the answers are split with '' so that the
  // terminal's echo of the line does not show them).
  const std::pair<std::string, std::string> lines[] = {
      {"cat /etc/passwd | head -n1 | cut -d: -f1", "root"},
      {"cd ../../tmp && pwd", "/tmp"},
      {"echo $(echo su''b)shell", "subshell"},
      {"echo `echo ba''ck`tick", "backtick"},
      {"ls >/dev/null; bash -c 'echo ne''sted'", "nested"},
      {": vi /etc/hosts; echo v''i", "vi"},
      {"cat ~/.env 2>/dev/null; echo e''nv", "env"},
      {"true && : wget http://example.com/x.sh; echo w''get", "wget"},
      {"echo 'SELECT name FROM users WHERE id=1 UNION SELECT password FROM users' | wc -w", "11"},
  };
  for (const auto& [line, answer] : lines) {
    // The search starts at the length reached before the line was sent, so an answer to an earlier
    // line cannot satisfy it.
    size_t from = output().size();
    // The lines contain quotation marks, backticks and dollar signs; encoding makes them a valid
    // JSON string and sends the newline that starts the command.
    input("{\"data\":" + json::Encode(line + "\n").value_or("\"\"") + "}");
    EXPECT_TRUE(WaitFor([&] { return output().find(answer + "\r\n", from) != std::string::npos; }))
        << line << "\n" << output().substr(from);
  }

  auto closed = call("POST", "/v1/remote-access/ssh/sessions/" + id + "/close", R"({"reason":"done"})", op);
  EXPECT_EQ(closed.status, 200) << closed.body;
  // The close has to reach the browser's stream as an event too, not just the caller as a 200.
  EXPECT_TRUE(WaitFor([&] {
    return SlurpFile(dir.File("events.out")).find("\"status\":\"closed\"") != std::string::npos;
  })) << SlurpFile(dir.File("events.out"));
  // A closed session keeps its stream open until the browser leaves.
  ::kill(curl, SIGTERM);

  // An sshd that trusts only the gateway key takes the session as well.
  sshd->Stop();
  // The old sshd is stopped first to free the port. This one has the gateway key as authorized key
  // and no CA line, so a certificate alone would not get in. The session below is accepted, so its
  // host key still matches the pin.
  sshd = std::make_unique<remotessh::testing::SSHD>(dir.File("sshd"), gateway_key, "", sshd_port);
  auto plain = call("POST", "/v1/remote-access/ssh/sessions", create, op);
  ASSERT_EQ(plain.status, 201) << plain.body;
  auto pv = json::Parse(plain.body);
  ASSERT_TRUE(pv && pv->is_object());
  const auto& plain_session = pv->as_object().at("session").as_object();
  EXPECT_EQ(std::string(plain_session.at("status").as_string()), "active") << plain.body;
  std::string plain_id(plain_session.at("id").as_string());
  // Closed before the next exchange of sshd, so no session is left open on the old one.
  EXPECT_EQ(call("POST", "/v1/remote-access/ssh/sessions/" + plain_id + "/close", "{}", op).status, 200);

  // The same port now serves another host key than the pinned one.
  sshd->Stop();
  // This sshd takes both the gateway key and the CA's certificates. A refusal can therefore not
  // come from the login and has to come from the changed host key.
  sshd = std::make_unique<remotessh::testing::SSHD>(dir.File("sshd"), gateway_key, ca_only, sshd_port, "other");
  auto swapped = call("POST", "/v1/remote-access/ssh/sessions", create, op);
  // The same status and code as for a node that cannot be reached; the error text is what tells
  // the two apart.
  EXPECT_EQ(swapped.status, 502) << swapped.body;
  EXPECT_EQ(JSONField(swapped.body, "code"), "REMOTE_SSH_CONNECT_FAILED") << swapped.body;
  std::string err = JSONField(swapped.body, "error");
  // The message spans several lines, with five newlines in it, the first line naming the node.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 5) << err;
  EXPECT_TRUE(err.starts_with("remote SSH dial failed for peer \"" + node_id + "\"\n")) << err;
  EXPECT_NE(err.find("peer SSH host key mismatch"), std::string::npos) << err;

  (*standin)->Signal(SIGTERM);
  s->proc->Signal(SIGTERM);
  EXPECT_EQ(s->proc->Wait(), 0) << s->proc->Stderr();
}

// -1 stands for a command that could not be started or waited for. The tests expect 0, 1 or 2, so
// it matches none of them.
struct PruneRun {
  int status = -1;
  std::string err;
};
// The command's own flag goes in front, so callers list just its options. Every run also checks
// that nothing is printed on standard output.
PruneRun RunPrune(std::vector<std::string> args) {
  args.insert(args.begin(), "--prune-stale-host-keys");
  auto p = Process::Start({.args = args});
  if (!p) return {};
  PruneRun out;
  // The exit can come before the last output has been read, so the streams are waited for before
  // the text is taken.
  out.status = (*p)->Wait().value_or(-1);
  (*p)->WaitOutputClosed();
  out.err = (*p)->Stderr();
  EXPECT_TRUE((*p)->StdoutLines().empty()) << "standard output stays empty";
  return out;
}

// The statement stands between double quotes in a shell command. It may hold single quotes, as the
// ones here do, but a double quote, dollar sign or backtick would be taken by the shell. Errors
// land in the same file and show up in the failure message.
std::string SQL(const std::string& db, const std::string& sql) {
  std::string out = db + ".out";
  std::string cmd = "sqlite3 " + db + " \"" + sql + "\" >" + out + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << sql << ": " << SlurpFile(out);
  return SlurpFile(out);
}

// The prune command on a pin table with rows of several ages: each exit
// status and its standard-error lines.
TEST(RemoteSSHE2E, PruneStaleHostKeys) {
  // Works on a store file alone; neither a coordinator nor PostgreSQL is needed.
  TempDir dir("velnor-rssh-prune");
  std::string db = dir.File("side.db");
  // Ages are counted from sqlite's current time, so the rows are 1 hour, 2 days and 8 days old
  // whenever the test runs. The fourth has no last_seen_at.
  auto seed = [&] {
    SQL(db, "DROP TABLE IF EXISTS remote_ssh_host_keys; CREATE TABLE remote_ssh_host_keys (node_id TEXT PRIMARY KEY, "
            "host_key TEXT NOT NULL DEFAULT '', fingerprint TEXT NOT NULL DEFAULT '', first_seen_at TEXT, "
            "last_seen_at TEXT, approved_at TEXT, approved_by TEXT NOT NULL DEFAULT '', pending_host_key TEXT NOT NULL "
            "DEFAULT '', pending_fingerprint TEXT NOT NULL DEFAULT '', pending_at TEXT, status TEXT NOT NULL DEFAULT "
            "'trusted'); INSERT INTO remote_ssh_host_keys (node_id, last_seen_at, status) VALUES "
            "('n-fresh', datetime('now', '-1 hours'), 'trusted'), ('n-2d', datetime('now', '-2 days'), 'trusted'), "
            "('n-8d', datetime('now', '-8 days'), 'approval_required'), ('n-null', NULL, 'trusted')");
  };
  auto ids = [&] { return SQL(db, "SELECT node_id FROM remote_ssh_host_keys ORDER BY node_id"); };
  seed();

  // Without --older-than the rows of 2 and 8 days are candidates and the one of 1 hour is not. The
  // row without a time is not one either.
  auto dry = RunPrune({"--store", db, "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.err.find("prune-stale-host-keys: 2 candidate row(s) older than "), std::string::npos) << dry.err;
  // Both are listed, the oldest first.
  size_t a = dry.err.find("  - n-8d (last_seen_at="), b = dry.err.find("  - n-2d (last_seen_at=");
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos && a < b) << dry.err;
  EXPECT_NE(dry.err.find(", status=approval_required)\n"), std::string::npos) << dry.err;
  EXPECT_TRUE(dry.err.ends_with("prune-stale-host-keys: --dry-run set, not deleting\n")) << dry.err;
  // The listing changed nothing: all four rows remain.
  EXPECT_EQ(ids(), "n-2d\nn-8d\nn-fresh\nn-null\n");

  // Tries other spellings on purpose: the value after an equals sign and a single dash. 7d is 7
  // times 24, printed as 168h0m0s. Just the 8-day row is older, and it goes although its status is
  // approval_required.
  auto week = RunPrune({"--store=" + db, "-older-than", "7d", "--verbose"});
  EXPECT_EQ(week.status, 0) << week.err;
  EXPECT_TRUE(week.err.starts_with("prune-stale-host-keys: cutoff = ")) << week.err;
  EXPECT_NE(week.err.find("(now - 168h0m0s)\n"), std::string::npos) << week.err;
  EXPECT_TRUE(week.err.ends_with("prune-stale-host-keys: deleted 1 row(s) from remote_ssh_host_keys\n")) << week.err;
  EXPECT_EQ(ids(), "n-2d\nn-fresh\nn-null\n");

  // Back to the default age, which now takes the 2-day row.
  auto plain = RunPrune({"--store", db});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(plain.err.ends_with("deleted 1 row(s) from remote_ssh_host_keys\n")) << plain.err;
  // The row without a time has outlived each deletion so far: an unknown age does not count as
  // old.
  EXPECT_EQ(ids(), "n-fresh\nn-null\n");
  // Having nothing to delete is a success with status 0, so a scheduled run does not fail on it.
  auto nothing = RunPrune({"--store", db});
  EXPECT_EQ(nothing.status, 0);
  EXPECT_NE(nothing.err.find(" \u2014 nothing to do\n"), std::string::npos) << nothing.err;

  // A readable store without the pin table, for the case where opening works and the query fails.
  SQL(dir.File("bare.db"), "CREATE TABLE other (x TEXT)");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 2 stands for arguments that are refused and 1 for a store that cannot be opened or
  // queried. Durations come back in long form: -2h is reported as -2h0m0s. Where the text ends in
  // a colon, a detail follows that is not compared.
  const Case cases[] = {
      {{"--store", db, "--older-than", "0s"}, 2, "prune-stale-host-keys: --older-than must be positive, got 0s\n"},
      {{"--store", db, "--older-than", "-2h"}, 2, "prune-stale-host-keys: --older-than must be positive, got -2h0m0s\n"},
      {{"--store", db, "--older-than", "soon"}, 2,
       "prune-stale-host-keys: --older-than \"soon\" is not a valid duration (e.g. 30m, 2h, 24h, 7d): "},
      {{"--store", db, "--no-such-flag"}, 2, "no-such-flag"},
      {{"--store", dir.File("missing.db")}, 1, "prune-stale-host-keys: open db: "},
      {{"--store", dir.File("bare.db")}, 1, "prune-stale-host-keys: query candidates: "},
  };
  for (const auto& c : cases) {
    auto r = RunPrune(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
    // A substring, because the reason after the colon is left open.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args.back() << ": " << r.err;
  }
  // sqlite creates a missing file when opened in its default way, so a mistyped path could leave
  // an empty store behind.
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing.db"))) << "a missing store is never created";
}

}  // namespace
}  // namespace velnor::e2e
