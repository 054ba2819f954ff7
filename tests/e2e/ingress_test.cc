// Publishing domains and certificates over the built coordinator, run in a
// network namespace of the test's own: dnsmasq answers on the namespace's
// 127.0.0.1:53 (its /etc/netns resolv.conf points there), a veth pair gives
// the host its interface addresses, and every request is curl inside the
// namespace. Nothing leaves the namespace. A second namespace's DNS server
// reads queries and never answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/strings.h"
#include "tests/e2e/harness.h"

namespace velnor::e2e {
namespace {

// Drives the coordinator's domain, certificate and protection endpoints and compares statuses,
// fields and often whole bodies. The fixture builds a namespace with its DNS servers and a first
// coordinator, and Start can add others; TearDown stops them before it removes the namespace they
// run in. Check sends one domain through curl, and Text and Texts read fields from the answer. The
// silent DNS test builds and removes a namespace of its own, while the protection test needs
// neither a namespace nor root.
constexpr const char* kToken = "static-ingress-0123456789";

// Runs script under sh -eu and returns stdout and stderr together. The script is passed in single
// quotes, so each quote inside it is closed, escaped and reopened: it's becomes 'it'\''s'. ok is
// true only when the shell could be started and exited with 0.
std::string Shell(const std::string& script, bool* ok) {
  FILE* p = popen(("sh -eu -c '" + ReplaceAll(script, "'", "'\\''") + "' 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *ok = p != nullptr && pclose(p) == 0;
  return out;
}

// The addresses of the namespace's veth pair: what the ingress host owns.
constexpr const char* kHostA = "10.213.77.1";
constexpr const char* kHostB = "10.213.77.2";

// What the namespace's DNS server knows, under the probe prefix.
constexpr const char* kHosts =
    "10.213.77.1 _velnor-ingress-check.match.test\n"
    "198.51.100.1 _velnor-ingress-check.two.test\n"
    "10.213.77.2 _velnor-ingress-check.two.test\n"
    "::ffff:10.213.77.1 _velnor-ingress-check.mapped.test\n"
    "198.51.100.9 _velnor-ingress-check.elsewhere.test\n"
    "10.213.77.1 _velnor-ingress-check.apps.example.test\n";

// A DNS server that answers every query SERVFAIL, for dnsmasq to forward.
constexpr const char* kServfail =
    "import socket, sys\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
    "while True:\n"
    "    q, a = s.recvfrom(512)\n"
    "    s.sendto(q[:2] + b'\\x81\\x82' + q[4:6] + b'\\x00' * 6 + q[12:], a)\n";

// Each test gets a fresh fixture, but the namespace name comes from the process id, so tests in
// one process reuse the same name. The next SetUp can only add it again after TearDown has deleted
// it.
class IngressNetnsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    bool ok = false;
    Shell("command -v ip && command -v dnsmasq && command -v dig && command -v jq && ip netns list", &ok);
    // Skipping here leaves ns_ empty, which tells TearDown that there is nothing to remove.
    if (!ok || geteuid() != 0) GTEST_SKIP() << "needs root, ip, dnsmasq, dig and jq";
    std::string id = std::to_string(getpid() % 100000);
    // Set before the first command that changes the system, so that TearDown also runs its removal
    // after a setup that failed halfway.
    ns_ = "ingress-e2e-" + id;
    { std::ofstream(dir_.File("hosts")) << kHosts; }
    { std::ofstream(dir_.File("servfail.py")) << kServfail; }
    // The order matters: resolv.conf must exist before a process enters the namespace through ip
    // netns exec, which mounts it over /etc/resolv.conf, and lo must be up before the servers bind
    // to 127.0.0.1. dnsmasq answers names under test from its own data, except servfail.test,
    // whose more specific rule forwards to the Python server on port 5300. The TXT record makes
    // noanswer.test exist without an address. The loop repeats the query until dnsmasq answers, up
    // to 50 times.
    std::string out = Shell(
        "ip netns add " + ns_ + " && mkdir -p /etc/netns/" + ns_ + " && echo 'nameserver 127.0.0.1' > /etc/netns/" +
            ns_ + "/resolv.conf && ip netns exec " + ns_ +
            " sh -c 'ip link set lo up && ip link add ingr0 type veth peer name ingr1 && "
            "ip addr add " + kHostA + "/30 dev ingr0 && ip addr add " + kHostB + "/30 dev ingr1 && "
            "ip link set ingr0 up && ip link set ingr1 up' && "
            "(ip netns exec " + ns_ + " python3 " + dir_.File("servfail.py") + " 5300 >/dev/null 2>&1 & echo $! > " +
            dir_.File("servfail.pid") + ") && ip netns exec " + ns_ +
            " dnsmasq --user=root --no-resolv --no-hosts --addn-hosts=" + dir_.File("hosts") +
            " --listen-address=127.0.0.1 --bind-interfaces --port=53 --local=/test/"
            " --txt-record=_velnor-ingress-check.noanswer.test,none --server=/servfail.test/127.0.0.1#5300"
            " --pid-file=" + dir_.File("dnsmasq.pid") +
            " && for i in $(seq 50); do ip netns exec " + ns_ +
            " dig +short +time=1 +tries=1 @127.0.0.1 _velnor-ingress-check.match.test A | grep -q . && break; done",
        &ok);
    ASSERT_TRUE(ok) << out;
    coordinator_ = Start(8080, {});
  }

  // Runs after a skipped or failed SetUp as well. Each coordinator is waited for, so none is still
  // using the namespace or its store when those go away.
  void TearDown() override {
    for (auto& p : procs_) {
      p->Signal(SIGTERM);
      p->Wait();
    }
    procs_.clear();
    if (ns_.empty()) return;
    bool ok = false;
    Shell("kill $(cat " + dir_.File("dnsmasq.pid") + ") $(cat " + dir_.File("servfail.pid") +
              ") 2>/dev/null; ip netns del " + ns_ + " 2>/dev/null; rm -rf /etc/netns/" + ns_ + "; true",
          &ok);
  }

  // A coordinator inside the namespace on 127.0.0.1:port.
  Process* Start(int port, std::map<std::string, std::string> env) {
    // The port is part of the store's file name, so two coordinators in one test do not share a
    // database.
    std::vector<std::string> args{"netns", "exec", ns_, CoordinatorPath(), "--insecure-http", "--listen",
                                  "127.0.0.1:" + std::to_string(port), "--store",
                                  dir_.File("store-" + std::to_string(port) + ".db"), "--api-token",
                                  std::string("admin:") + kToken};
    env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
    // The program started is ip, which enters the namespace and then replaces itself with the
    // coordinator, so signals and the exit status are the coordinator's own.
    auto p = Process::Start({.args = args, .env = env, .binary = "/usr/sbin/ip"});
    EXPECT_TRUE(p) << p.error().message();
    // This function returns a value, so it cannot use ASSERT; it records the failure and returns
    // null for the caller to check.
    if (!p) return nullptr;
    // If the line never comes, the test fails but the process is still put into procs_, so that
    // TearDown stops it.
    EXPECT_TRUE((*p)->WaitForLog("http_listening", Duration::Seconds(30))) << (*p)->Stderr();
    procs_.push_back(std::move(*p));
    // The pointer stays valid when the vector grows, since only the owning pointers move. It ends
    // when TearDown clears procs_.
    return procs_.back().get();
  }

  // curl inside the namespace; the body of the answer.
  std::string Curl(const std::string& args) {
    bool ok = false;
    // The exit status is dropped: curl runs without --fail, so an HTTP error still returns its
    // body, and curl's own error text would land in the result and fail the caller's comparison.
    return Shell("ip netns exec " + ns_ + " curl -sS -H 'Authorization: Bearer " + kToken + "' " + args, &ok);
  }

  // The domain is pasted into the JSON and into a quoted shell word without escaping, so it must
  // be a plain name. An answer that does not parse fails the test and gives a null value, which
  // callers have to check before reading fields.
  json::Value Check(int port, std::string_view domain) {
    std::string body = Curl("-H 'Content-Type: application/json' http://127.0.0.1:" + std::to_string(port) +
                            "/v1/domains/check -d '{\"base_domain\":\"" + std::string(domain) + "\"}'");
    auto v = json::Parse(body);
    EXPECT_TRUE(v && v->is_object()) << body;
    return v ? *v : json::Value();
  }

  // A missing key, a value that is not a string and an empty string all give "", so a comparison
  // fails with a readable message.
  static std::string Text(const json::Value& v, std::string_view key) {
    if (!v.is_object() || !v.as_object().contains(key) || !v.as_object().at(key).is_string()) return "";
    return std::string(v.as_object().at(key).as_string());
  }
  // An absent key gives an empty list; a key that is present must hold an array of strings.
  static std::vector<std::string> Texts(const json::Value& v, std::string_view key) {
    std::vector<std::string> out;
    if (!v.is_object() || !v.as_object().contains(key)) return out;
    for (const auto& e : v.as_object().at(key).as_array()) out.emplace_back(e.as_string());
    return out;
  }

  TempDir dir_{"ingress-e2e"};
  std::string ns_;
  // Owns every coordinator started in the namespace, in order of start.
  std::vector<std::unique_ptr<Process>> procs_;
  Process* coordinator_ = nullptr;
};

TEST_F(IngressNetnsE2E, ReadmeLines) {
  std::string steps = ReadmeBlock(std::string(VELNOR_SOURCE_DIR) + "/README.md", "domains");
  ASSERT_GT(steps.size(), 200u) << "no domains block in the README";
  ASSERT_EQ(::system(("mkdir -p '" + dir_.File("data") + "'").c_str()), 0);
  { std::ofstream(dir_.File("data/api-token")) << kToken; }
  { std::ofstream(dir_.File("steps.sh")) << steps; }
  bool ok = false;
  // The steps have to run inside the namespace as well, since its loopback is separate from the
  // host's.
  std::string out = Shell("cd " + dir_.path() + " && ip netns exec " + ns_ + " sh -eu steps.sh", &ok);
  ASSERT_TRUE(ok) << out;
  const std::string want =
      "{\"dns_ready\":true,\"probe_host\":\"_velnor-ingress-check.apps.example.test\"}\n"
      "200\n"
      "{\"base_domain\":\"apps.example.test\",\"verified\":true,\"dns_ready\":true}\n"
      "{\"status\":\"issued\",\"action_label\":\"Manual renewal control\"}\n"
      "{\"certificate_ready\":true,\"certificate_status\":\"ready\"}\n";
  EXPECT_EQ(out, want);
}

TEST_F(IngressNetnsE2E, WildcardDNSAgainstARealServer) {
  struct Case {
    std::string domain;
    bool ready;
    std::string error;  // a prefix of validation_error
  };
  // One matching address is enough: two.test also has a foreign one and is still ready. An
  // IPv4-mapped IPv6 answer counts as its IPv4 address. The last three fail in different ways (a
  // name without addresses, an unknown name, a server error), and their prefixes stop before the
  // resolver's own wording.
  const Case cases[] = {
      {"match.test", true, ""},
      {"two.test", true, ""},
      {"mapped.test", true, ""},
      {"elsewhere.test", false, "wildcard dns for *.elsewhere.test does not resolve to this ingress host"},
      {"noanswer.test", false, "dns lookup failed for _velnor-ingress-check.noanswer.test: "},
      {"nx.test", false, "dns lookup failed for _velnor-ingress-check.nx.test: "},
      {"servfail.test", false, "dns lookup failed for _velnor-ingress-check.servfail.test: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    json::Value v = Check(8080, c.domain);
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v.as_object().at("dns_ready").as_bool(), c.ready);
    // An empty prefix matches any text, so for the ready domains it is dns_ready that decides.
    EXPECT_TRUE(Text(v, "validation_error").starts_with(c.error)) << Text(v, "validation_error");
    if (c.ready) {
      // In the kernel's interface order.
      std::vector<std::string> source = Texts(v, "verification_source");
      std::sort(source.begin(), source.end());
      // Loopback is up in the namespace too, but only the two veth addresses count as the host's
      // own.
      EXPECT_EQ(source, (std::vector<std::string>{kHostA, kHostB}));
    }
  }
  // The addresses reported are the server's answers, in dotted form.
  bool ok = false;
  std::string dig = Shell("ip netns exec " + ns_ +
                              " dig +short @127.0.0.1 _velnor-ingress-check.two.test A _velnor-ingress-check.two.test AAAA",
                          &ok);
  ASSERT_TRUE(ok) << dig;
  std::vector<std::string> want;
  // The output ends with a newline, so blank pieces are dropped before the comparison.
  for (const std::string& line : Split(dig, "\n")) {
    if (!TrimSpace(line).empty()) want.emplace_back(TrimSpace(line));
  }
  EXPECT_EQ(Texts(Check(8080, "two.test"), "resolved_addresses"), want);
  EXPECT_EQ(Texts(Check(8080, "mapped.test"), "resolved_addresses"), std::vector<std::string>{kHostA});

  // A configured public name that does not resolve fails every test.
  ASSERT_NE(Start(8081, {{"VELNOR_INGRESS_PUBLIC_ADDRESSES", "https://nowhere.test:8443/x"}}), nullptr);
  // The same domain is ready on port 8080, so the failure here comes from the setting alone.
  json::Value v = Check(8081, "match.test");
  EXPECT_EQ(Text(v, "validation_error"),
            "failed to inspect ingress host interfaces: VELNOR_INGRESS_PUBLIC_ADDRESSES contains \"nowhere.test\" which "
            "could not be resolved: lookup nowhere.test: Name or service not known");
}

TEST_F(IngressNetnsE2E, DomainAnswers) {
  // Gives only the HTTP status of a request. curl sends POST whenever -d is present, so only the
  // other methods, and a POST without a body, are named with -X.
  auto status = [&](const std::string& args) {
    return Curl("-o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' " + args);
  };
  const std::string api = "http://127.0.0.1:8080";
  EXPECT_EQ(status(api + "/v1/domains -d '{\"base_domain\":\"Match.Test\",\"type\":\"ns\"}'"), "201");
  // Names are compared without regard to case: the domain was created as Match.Test.
  EXPECT_EQ(status(api + "/v1/domains -d '{\"base_domain\":\"match.test\",\"type\":\"ns\"}'"), "400");
  // Another type cannot hold the same base domain either.
  EXPECT_EQ(status(api + "/v1/domains -d '{\"base_domain\":\"match.test\",\"type\":\"cname\"}'"), "409");
  EXPECT_EQ(status(api + "/v1/domains -d '{\"base_domain\":\"two.test\",\"type\":\"ns\"}'"), "201");
  std::string list = Curl(api + "/v1/domains");
  auto domains = json::Parse(list);
  ASSERT_TRUE(domains && domains->is_array() && domains->as_array().size() == 2) << list;
  // The checks below need the order of creation: the first entry is match.test and the second
  // two.test.
  std::string first = Text(domains->as_array()[0], "id");
  std::string second = Text(domains->as_array()[1], "id");
  // Renaming match.test to a name the other record holds is a conflict, just as on creation.
  EXPECT_EQ(status("-X PUT " + api + "/v1/domains/" + first + " -d '{\"base_domain\":\"two.test\",\"type\":\"ns\"}'"),
            "409");
  EXPECT_EQ(status("-X PUT " + api + "/v1/domains/domain-0 -d '{\"base_domain\":\"x.test\",\"type\":\"ns\"}'"), "404");
  EXPECT_EQ(status("-X PUT " + api + "/v1/domains/" + first + " -d '{\"base_domain\":\"x_y.test\",\"type\":\"ns\"}'"),
            "400");
  // A body is optional for verify, as the next request shows, but one that is sent must be valid
  // JSON.
  EXPECT_EQ(status(api + "/v1/domains/" + first + "/verify -d '{'"), "400");
  EXPECT_EQ(status(api + "/v1/domains/" + first + "/verify -X POST"), "200");
  // A failed verification withdraws it and answers the detail.
  EXPECT_EQ(status("-X PUT " + api + "/v1/domains/" + second +
                   " -d '{\"base_domain\":\"elsewhere.test.\",\"type\":\"NS\"}'"),
            "200");
  std::string failed = Curl("-X POST " + api + "/v1/domains/" + second + "/verify");
  // The two own addresses follow the interface order, so both orders are accepted.
  EXPECT_TRUE(failed.find("does not resolve to this ingress host (probe=_velnor-ingress-check.elsewhere.test, "
                          "resolved=198.51.100.9, expected=") != std::string::npos &&
              (failed.find("expected=10.213.77.1,10.213.77.2)") != std::string::npos ||
               failed.find("expected=10.213.77.2,10.213.77.1)") != std::string::npos))
      << failed;
  EXPECT_EQ(status("-X DELETE " + api + "/v1/domains/" + second), "204");
  // Deleting is not idempotent in its status: the second request finds nothing.
  EXPECT_EQ(status("-X DELETE " + api + "/v1/domains/" + second), "404");
  EXPECT_EQ(status(api + "/v1/domains/"), "404");
  EXPECT_EQ(status(api + "/v1/domains/check"), "405");
  EXPECT_EQ(status("-X PUT " + api + "/v1/domains -d '{}'"), "405");
  // Certificates: refusals and the report route.
  EXPECT_EQ(status(api + "/v1/certificates -d '{\"domain\":\" \"}'"), "400");
  // The status renewing is refused together with manual management, although the expiry is valid.
  EXPECT_EQ(status(api + "/v1/certificates -d '{\"domain\":\"a.match.test\",\"status\":\"renewing\","
                         "\"managed_by\":\"manual\",\"expires_at\":\"2030-01-01T00:00:00Z\"}'"),
            "400");
  EXPECT_EQ(status(api + "/v1/certificates -d '{\"domain\":\"a.match.test\",\"expires_at\":\"soon\"}'"), "400");
  // The three attempts above were refused, so it is this report that creates the certificate
  // listed below.
  EXPECT_EQ(status(api + "/v1/ingress/certificates/report -d '{\"domain\":\"a.match.test\","
                         "\"expires_at\":\"2030-01-01T00:00:00Z\",\"issuer\":\"R3\"}'"),
            "200");
  std::string certs = Curl(api + "/v1/certificates");
  EXPECT_NE(certs.find("\"runtime_status\":\"issued\""), std::string::npos) << certs;
  // The report names no domain record; a.match.test is linked to the record whose base domain it
  // falls under.
  EXPECT_NE(certs.find("\"domain_id\":\"" + first + "\""), std::string::npos) << certs;
}

// Against a server that never answers, each check and verification ends at
// the resolver's deadline while the server keeps answering other requests.
// The namespace's resolver would wait 30 seconds: only the coordinator's
// own deadline ends a lookup sooner.
TEST(IngressSilentDNSE2E, ChecksEndAtTheirDeadline) {
  bool ok = false;
  Shell("command -v ip && command -v curl && command -v jq && command -v python3 && ip netns list", &ok);
  if (!ok || geteuid() != 0) GTEST_SKIP() << "needs root, ip, curl, jq and python3";
  TempDir dir("ingress-silent");
  const std::string ns = "ingress-silent-" + std::to_string(getpid() % 100000);
  // Runs on every way out, including a failed ASSERT, which returns from the test. Locals are
  // destroyed in reverse order, so this comes after the coordinator's handle is gone and before
  // dir is removed, while silent.pid can still be read.
  struct Cleanup {
    std::string ns, dir;
    ~Cleanup() {
      bool ok = false;
      Shell("kill $(cat " + dir + "/silent.pid) 2>/dev/null; ip netns del " + ns + " 2>/dev/null; rm -rf /etc/netns/" +
                ns + "; true",
            &ok);
    }
  } cleanup{ns, dir.path()};
  const std::string server = std::string(VELNOR_SOURCE_DIR) + "/tests/e2e/silent_dns.py";
  // The DNS script creates the ready file; the loop looks for it 100 times, 0.1 seconds apart, and
  // gives up with status 1 after about 10 seconds.
  std::string out = Shell(
      "ip netns add " + ns + " && mkdir -p /etc/netns/" + ns +
          " && printf 'nameserver 127.0.0.1\\noptions timeout:30 attempts:1\\n' > /etc/netns/" + ns +
          "/resolv.conf && ip netns exec " + ns + " ip link set lo up && (ip netns exec " + ns + " python3 " + server +
          " " + dir.File("ready") + " >/dev/null 2>&1 & echo $! > " + dir.File("silent.pid") +
          ") && for i in $(seq 100); do [ -e " + dir.File("ready") + " ] && exit 0; sleep 0.1; done; exit 1",
      &ok);
  ASSERT_TRUE(ok) << out;
  auto p = Process::Start({.args = {"netns", "exec", ns, CoordinatorPath(), "--insecure-http", "--listen",
                                    "127.0.0.1:8090", "--store", dir.File("store.db"), "--api-token",
                                    std::string("admin:") + kToken},
                           .env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}},
                           .binary = "/usr/sbin/ip"});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE((*p)->WaitForLog("http_listening", Duration::Seconds(30))) << (*p)->Stderr();

  // The 60 second limit lies above the resolver's 30, so a missed deadline shows up as a long
  // measured time and not as a curl error.
  const std::string curl = "ip netns exec " + ns + " curl -sS --max-time 60 -H 'Authorization: Bearer " +
                           kToken + "' -H 'Content-Type: application/json' ";
  const std::string api = "http://127.0.0.1:8090";
  std::string created =
      Shell(curl + api + "/v1/domains -d '{\"base_domain\":\"stored.silent.test\",\"type\":\"ns\"}' | jq -r .id", &ok);
  // jq decides the pipeline's status, so the prefix is what shows that a domain was really
  // created.
  ASSERT_TRUE(ok && created.starts_with("domain-")) << created;
  const std::string id(TrimSpace(created));

  // Checks at once, one verification, and a health request sent while all
  // of them wait; with the domain's creation and read, within the admin
  // rate limit's burst of 20 per client.
  constexpr int kChecks = 16;
  // Requests add up to 1 creation + 16 checks + 1 verification + 1 health request + 1 read = 20.
  // Each background curl writes files of its own, and the final wait makes sure they are complete
  // before they are read. The health request starts after 1 second and may take 2 (curl uses the
  // last --max-time given), so it has to be answered by second 3, while the lookups still wait.
  // The quotes around $i let the inner shell expand it: s'$i' gives s3 for the third.
  out = Shell("cd " + dir.path() + " && for i in $(seq " + std::to_string(kChecks) + "); do " + curl +
                  "-o check-$i.json -w '%{http_code} %{time_total}' " + api +
                  "/v1/domains/check -d '{\"base_domain\":\"s'$i'.silent.test\"}' > time-$i & done; " + curl +
                  "-X POST -o verify.json -w '%{http_code} %{time_total}' " + api + "/v1/domains/" + id +
                  "/verify > time-verify & sleep 1; " + curl + "--max-time 2 -o /dev/null -w '%{http_code}' " + api +
                  "/healthz > healthz; wait",
              &ok);
  ASSERT_TRUE(ok) << out;
  auto read = [&](const std::string& name) {
    std::ifstream in(dir.File(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  EXPECT_EQ(read("healthz"), "200");
  // Takes curl's "status seconds" pair, such as "200 5.01". The lower bound shows that the request
  // really waited and was not refused at once; the upper one stays well under the resolver's 30
  // seconds.
  auto ended_at_deadline = [&](const std::string& timing, const std::string& status) {
    std::vector<std::string> parts = Split(timing, " ");
    ASSERT_EQ(parts.size(), 2u) << timing;
    EXPECT_EQ(parts[0], status);
    double seconds = std::atof(parts[1].c_str());
    // The deadline is 5 seconds; the system resolver alone would take 30.
    EXPECT_GE(seconds, 4.5) << timing;
    EXPECT_LT(seconds, 15.0) << timing;
  };
  // Counts from 1 because seq does, so i matches the file names and the probed domains.
  for (int i = 1; i <= kChecks; ++i) {
    SCOPED_TRACE(i);
    // A check reports a failed lookup inside a 200 answer; the verification further down turns the
    // same failure into a 400.
    ended_at_deadline(read("time-" + std::to_string(i)), "200");
    std::string probe = "_velnor-ingress-check.s" + std::to_string(i) + ".silent.test";
    auto v = json::Parse(read("check-" + std::to_string(i) + ".json"));
    ASSERT_TRUE(v && v->is_object());
    EXPECT_FALSE(v->as_object().at("dns_ready").as_bool());
    EXPECT_EQ(v->as_object().at("validation_error").as_string(),
              "dns lookup failed for " + probe + ": lookup " + probe + ": timed out");
    EXPECT_FALSE(v->as_object().contains("resolved_addresses"));
  }
  ended_at_deadline(read("time-verify"), "400");
  EXPECT_EQ(read("verify.json"),
            "{\"error\":\"dns lookup failed for _velnor-ingress-check.stored.silent.test: lookup "
            "_velnor-ingress-check.stored.silent.test: timed out\"}\n");
  // The failure is stored on the domain.
  std::string stored = Shell(curl + api + "/v1/domains/" + id + " | jq -r .validation_error", &ok);
  EXPECT_EQ(stored, "dns lookup failed for _velnor-ingress-check.stored.silent.test: lookup "
                    "_velnor-ingress-check.stored.silent.test: timed out\n");
  // The lookups glibc still waits on do not hold up the shutdown.
  (*p)->Signal(SIGTERM);
  // If the checks ended near 5 seconds, the lookups have about 25 left, more than the 20 allowed
  // here, so a shutdown that waited for them would fail.
  EXPECT_EQ((*p)->Wait(Duration::Seconds(20)), 0) << (*p)->Stderr();
}

// The brute-force counters over loopback: no DNS is involved.
TEST(IngressProtectionE2E, FailuresBlockAndSuccessClears) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto s = Serve({.args = {"--store", dir.File("store.db"), "--api-token", std::string("admin:") + kToken}});
  ASSERT_TRUE(s) << s.error().message();
  const std::string auth = std::string("Bearer ") + kToken;
  // Joins status and body, as in "200 {...}", so that one comparison covers both. A failed
  // transfer gives "".
  auto post = [&](const std::string& body) {
    auto r = Fetch({.method = "POST",
                    .url = s->URL("/v1/ingress/protection/state"),
                    .headers = {{"Authorization", auth}, {"Content-Type", "application/json"}},
                    .body = body});
    EXPECT_TRUE(r);
    return r ? std::to_string(r->status) + " " + r->body : "";
  };
  auto get = [&](const std::string& query) {
    auto r = Fetch({.url = s->URL("/v1/ingress/protection/state?" + query), .headers = {{"Authorization", auth}}});
    EXPECT_TRUE(r);
    return r ? std::to_string(r->status) + " " + r->body : "";
  };
  // The blanks and capitals are deliberate input: the address and action are trimmed and the
  // action is lowered, as the event text checked below shows.
  const std::string failure = R"({"target_id":"resource-1","client_ip":" 192.0.2.7 ","action":" FAILURE ","reason":"bad pin"})";
  // Failures 1 to 4 only count up; the fifth, on the next line, blocks the client for 300 seconds.
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(post(failure), "200 {\"blocked\":false,\"failures\":" + std::to_string(i) + "}\n");
  EXPECT_EQ(post(failure), "200 {\"blocked\":true,\"retry_after_seconds\":300,\"failures\":5}\n");
  // The same address in its IPv4-mapped form is the same client.
  // (The retry hint counts down meanwhile.)
  EXPECT_TRUE(get("target_id=resource-1&client_ip=::ffff:192.0.2.7").starts_with("200 {\"blocked\":true,"));
  // A denied report leaves the count at 5. Only the start and end are compared, because the retry
  // time between them changes.
  std::string denied = post(R"({"target_id":"resource-1","client_ip":"192.0.2.7","action":"denied"})");
  EXPECT_TRUE(denied.starts_with("200 {\"blocked\":true,") && denied.ends_with("\"failures\":5}\n")) << denied;
  EXPECT_EQ(post(R"({"target_id":"resource-1","client_ip":"192.0.2.7","action":"shrug"})"), "200 {\"blocked\":false}\n");
  EXPECT_EQ(post(R"({"target_id":"resource-1","client_ip":"192.0.2.7","action":"success"})"), "200 {\"blocked\":false}\n");
  // The success removed the counter as well as the block: no failures field is left in the answer.
  EXPECT_EQ(get("target_id=resource-1&client_ip=192.0.2.7"), "200 {\"blocked\":false}\n");
  EXPECT_EQ(get("target_id=resource-1"), "400 {\"error\":\"target_id and client_ip are required\"}\n");
  EXPECT_EQ(post(R"({"target_id":"resource-1","client_ip":"192.0.2.7"})"),
            "400 {\"error\":\"target_id, client_ip, and action are required\"}\n");
  EXPECT_EQ(post("{"), "400 {\"error\":\"invalid json\"}\n");
  auto put = Fetch({.method = "PUT", .url = s->URL("/v1/ingress/protection/state"), .headers = {{"Authorization", auth}}});
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 405);

  // Every report is an operator event; the fifth failure also a block.
  auto feed = Fetch({.url = s->URL("/v1/monitoring/events?limit=200"), .headers = {{"Authorization", auth}}});
  ASSERT_TRUE(feed);
  // Counts occurrences in the raw feed. The needles include both quotes, so only a complete event
  // name matches.
  auto count = [&](std::string_view needle) {
    size_t n = 0;
    for (size_t at = feed->body.find(needle); at != std::string::npos; at = feed->body.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("\"ingress.protection.failure\""), 5u);
  EXPECT_EQ(count("\"ingress.protection.blocked\""), 1u);
  EXPECT_EQ(count("\"ingress.protection.denied\""), 1u);
  EXPECT_EQ(count("\"ingress.protection.success\""), 1u);
  EXPECT_NE(feed->body.find("client_ip=192.0.2.7 action=failure reason=bad pin"), std::string::npos) << feed->body;

  // The ingress families are built but not registered: of the
  // "velnor_ingress_" families only the common set's request figures show.
  auto exposition = Fetch({.url = s->URL("/metrics"), .headers = {{"Authorization", auth}}});
  ASSERT_TRUE(exposition);
  ASSERT_EQ(exposition->status, 200);
  std::vector<std::string> shown;
  for (const std::string& line : Split(exposition->body, "\n")) {
    // A line such as "# TYPE name counter" splits at blanks into four parts, and index 2 is the
    // family's name.
    if (line.starts_with("# TYPE velnor_ingress_")) shown.push_back(Split(line, " ")[2]);
  }
  // Sorted so that the comparison does not depend on the order in which the families are written.
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown,
            (std::vector<std::string>{"velnor_ingress_request_duration_seconds", "velnor_ingress_requests_total"}));
  s->proc->Signal(SIGTERM);
  EXPECT_EQ(s->proc->Wait(), 0);
}

}  // namespace
}  // namespace velnor::e2e
