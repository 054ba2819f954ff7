// Host telemetry and the dashboard against the built binary: the README's
// lines; the host card beside free, df, ip, nproc and uname (and under
// taskset); byte rates beside iperf3 across a veth pair; and with
// PostgreSQL the charts from stored rows, the summary from history, and the
// export's framing with its memory flat under /usr/bin/time.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "store/pg_test_util.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/netns.h"

namespace velnor::e2e {
namespace {

constexpr const char* kToken = "static-telemetry-0123456789";

std::string Sh(const std::string& script) {
  bool ok = false;
  std::string out = Shell(script, &ok);
  EXPECT_TRUE(ok) << script << "\n" << out;
  return std::string(TrimSpace(out));
}

json::Value GetJSON(const Serving& s, const std::string& path) {
  auto r = Fetch({.url = s.URL(path), .headers = {{"Authorization", std::string("Bearer ") + kToken}}});
  EXPECT_TRUE(r);
  if (!r) return {};
  EXPECT_EQ(r->status, 200) << path << " " << r->body;
  auto v = json::Parse(r->body);
  EXPECT_TRUE(v) << r->body;
  return v ? *v : json::Value();
}

double Num(const json::Value& v) { return v.is_null() ? 0 : v.to_number<double>(); }

std::vector<std::string> Args(const std::string& dir, const std::string& db_url = "") {
  std::vector<std::string> a = {"--store", dir + "/store.db", "--api-token", std::string("admin+supervisor:") + kToken};
  if (!db_url.empty()) a.insert(a.end(), {"--db-url", db_url});
  return a;
}

TEST(TelemetryE2E, ReadmeLines) {
  TempDir dir;
  auto s = Serve({.args = Args(dir.path())});
  ASSERT_TRUE(s) << s.error().message();
  std::string steps = ReadmeBlock(std::string(VELNOR_SOURCE_DIR) + "/README.md", "telemetry");
  ASSERT_GT(steps.size(), 200u) << "no telemetry block in the README";
  steps = ReplaceAll(steps, "127.0.0.1:8080", s->addr);
  ASSERT_EQ(::system(("mkdir -p '" + dir.File("data") + "'").c_str()), 0);
  { std::ofstream(dir.File("data/api-token")) << kToken; }
  { std::ofstream(dir.File("steps.sh")) << steps; }
  std::string out = Sh("cd '" + dir.path() + "' && sh -eu steps.sh 2>&1");

  std::string want = fmt::format(
      "{{\"kernel\":\"{}\",\"threads\":{},\"memory_total\":{},\"disk_total\":{}}}\n"
      "{{\"service\":\"coordinator\",\"status\":\"healthy\",\"availability_percent\":100}}\n"
      "{{\"series_status\":\"derived\",\"series_note\":\"series derived from recent coordinator events and live "
      "native counters\"}}\n"
      "{{\"series_status\":\"unavailable\",\"bucket_count\":24}}",
      Sh("uname -r"), Sh("nproc"), Sh("free -b | awk '/^Mem:/ {print $2}'"),
      Sh("df -B1 --output=size / | tail -1"));
  EXPECT_EQ(out, want);
  s->proc->Signal(SIGTERM);
  EXPECT_EQ(s->proc->Wait(), 0);
}

TEST(TelemetryE2E, HostCardAgreesWithTheSystemTools) {
  TempDir dir;
  auto s = Serve({.args = Args(dir.path())});
  ASSERT_TRUE(s) << s.error().message();
  // Other tests on the machine add and remove interfaces and move memory,
  // and the card is a sample up to a collector period old: it is read with
  // the tools' readings until the two agree (ten tries a second apart), and
  // the last reading is checked.
  json::Value host;
  double total = 0, avail = 0;
  std::string ip;
  std::optional<json::Value> links;
  std::map<std::string, const json::Value*> card;
  // A link of the card as the tool shows it; the checks below say which
  // part differs. An interface another test made again under the same name
  // has another hardware address and counters that began afresh.
  auto same_link = [](const json::Value& l, const json::Value& n) {
    std::string mac(l.at("mac").as_string());
    bool mac_shown = mac != "00:00:00:00:00:00" && !mac.empty();
    return n.at("mtu").as_int64() == l.at("mtu").as_int64() &&
           (!mac_shown || (n.as_object().contains("mac_address") && n.at("mac_address").as_string() == mac)) &&
           Num(n.at("rx_bytes")) <= Num(l.at("rx")) && Num(n.at("tx_bytes")) <= Num(l.at("tx"));
  };
  for (int attempt = 0; attempt < 10; attempt++) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    host = GetJSON(*s, "/v1/telemetry/host");
    ASSERT_TRUE(host.is_object());
    std::istringstream mem(Sh("free -b | awk '/^Mem:/ {print $2, $7}'"));
    mem >> total >> avail;
    // ip -j -s link: the same interfaces (loopback left out), MTUs, hardware
    // addresses, and counters that only grew since the card was read.
    ip = Sh("ip -j -s link | jq -c '[.[] | select(.ifname != \"lo\") | "
            "{name: .ifname, mtu, mac: (.address // \"\"), rx: .stats64.rx.bytes, tx: .stats64.tx.bytes}] "
            "| sort_by(.name)'");
    auto parsed = json::Parse(ip);
    ASSERT_TRUE(parsed) << ip;
    links = std::move(*parsed);
    card.clear();
    for (const json::Value& n : host.at("network").as_array()) card[std::string(n.at("name").as_string())] = &n;
    bool same_links = card.size() == links->as_array().size();
    for (const json::Value& l : links->as_array()) {
      auto n = card.find(std::string(l.at("name").as_string()));
      same_links = same_links && n != card.end() && same_link(l, *n->second);
    }
    double used = Num(host.at("memory").at("used_bytes"));
    if (same_links && std::abs(used - (total - avail)) <= total * 0.02) break;
  }

  EXPECT_EQ(host.at("identity").at("kernel").as_string(), Sh("uname -r"));
  EXPECT_EQ(host.at("identity").at("hostname").as_string(), Sh("uname -n"));
  EXPECT_EQ(host.at("cpu").at("threads").as_int64(), std::stoll(Sh("nproc")));

  // free -b: total exactly; used (total - available) within 2% of total.
  EXPECT_EQ(Num(host.at("memory").at("total_bytes")), total);
  EXPECT_NEAR(Num(host.at("memory").at("used_bytes")), total - avail, total * 0.02);
  EXPECT_NEAR(Num(host.at("memory").at("used_percent")), (total - avail) / total * 100, 2);

  std::istringstream df(Sh("df -B1 --output=size,used,avail / | tail -1"));
  double size = 0, used = 0, free_bytes = 0;
  df >> size >> used >> free_bytes;
  const json::Value& root = host.at("storage").as_array().at(0);
  EXPECT_EQ(root.at("mountpoint").as_string(), "/");
  EXPECT_EQ(Num(root.at("total_bytes")), size);
  EXPECT_NEAR(Num(root.at("used_bytes")), used, size * 0.01);
  EXPECT_NEAR(Num(root.at("free_bytes")), free_bytes, size * 0.01);
  EXPECT_NEAR(Num(host.at("totals").at("disk_usage_percent")), used / (used + free_bytes) * 100, 1);

  ASSERT_EQ(card.size(), links->as_array().size()) << ip;
  for (const json::Value& l : links->as_array()) {
    std::string name(l.at("name").as_string());
    ASSERT_TRUE(card.contains(name)) << name;
    const json::Value& n = *card[name];
    EXPECT_EQ(n.at("mtu").as_int64(), l.at("mtu").as_int64()) << name;
    std::string mac(l.at("mac").as_string());
    if (mac != "00:00:00:00:00:00" && !mac.empty()) {
      EXPECT_EQ(n.as_object().contains("mac_address") ? std::string(n.at("mac_address").as_string()) : "", mac);
    }
    EXPECT_LE(Num(n.at("rx_bytes")), Num(l.at("rx"))) << name;
    EXPECT_LE(Num(n.at("tx_bytes")), Num(l.at("tx"))) << name;
  }
  // The live server card is the same snapshot.
  json::Value live = GetJSON(*s, "/v1/monitoring/live/server");
  EXPECT_EQ(live.at("source_node_id").as_string(), "local-host");
  EXPECT_EQ(live.at("source_node_name").as_string(), Sh("uname -n"));
  s->proc->Signal(SIGTERM);
  EXPECT_EQ(s->proc->Wait(), 0);

  // Under taskset -c 0 the process may use one processor.
  TempDir one;
  std::vector<std::string> args = {"-c", "0", CoordinatorPath()};
  for (const std::string& a : Args(one.path())) args.push_back(a);
  auto t = Serve({.args = args, .binary = "/usr/bin/taskset"});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(GetJSON(*t, "/v1/telemetry/host").at("cpu").at("threads").as_int64(), 1);
  t->proc->Signal(SIGTERM);
  EXPECT_EQ(t->proc->Wait(), 0);
}

TEST(TelemetryE2E, ByteRatesAgreeWithIperf3) {
  if (::system("command -v iperf3 >/dev/null") != 0) GTEST_SKIP() << "no iperf3";
  auto ns = VethNamespace::Create("tele");
  if (!ns) GTEST_SKIP() << ns.error().message();
  if (!(*ns)->CarriesTCP()) GTEST_SKIP() << "this host's firewall drops what a veth pair carries";
  std::string host_if = Sh("ip -j -4 addr | jq -r '.[] | select(any(.addr_info[]; .local == \"" + (*ns)->HostIP() +
                           "\")) | .ifname'");
  ASSERT_FALSE(host_if.empty());

  TempDir dir;
  auto s = Serve({.args = Args(dir.path())});
  ASSERT_TRUE(s) << s.error().message();
  // The server on this side, the client in the namespace: the host end of
  // the pair receives.
  int port = FreePort();
  std::thread server([&] {
    bool ok = false;
    Shell(fmt::format("timeout 40 iperf3 -s -1 -B {} -p {} >/dev/null", (*ns)->HostIP(), port), &ok, 50);
  });
  bool listening = false;
  for (int i = 0; i < 100 && !listening; i++) {
    bool ok = false;
    listening = !TrimSpace(Shell(fmt::format("ss -Hltn 'sport = :{}'", port), &ok)).empty();
    if (!listening) usleep(100000);
  }
  std::string report;
  std::thread client([&] {
    bool ok = false;
    report = (*ns)->Run(fmt::format("iperf3 -c {} -p {} -t 5 -b 200M -J", (*ns)->HostIP(), port), &ok, 40);
  });
  // The sampler measures every 2 seconds; the middle of the run is steady.
  std::vector<double> rates;
  for (int i = 0; i < 7; i++) {
    usleep(650000);
    json::Value host = GetJSON(*s, "/v1/telemetry/host");
    if (i < 3) continue;
    for (const json::Value& n : host.at("network").as_array()) {
      if (n.at("name").as_string() == host_if) rates.push_back(Num(n.at("rx_bytes_per_second")));
    }
  }
  client.join();
  server.join();
  ASSERT_TRUE(listening) << "iperf3 server did not come up";
  auto r = json::Parse(report);
  ASSERT_TRUE(r) << report;
  double iperf = Num(r->at("end").at("sum_sent").at("bits_per_second")) / 8;
  ASSERT_FALSE(rates.empty());
  // A sampler window that overlaps the run's start or end reads low, and a
  // loaded machine shifts where the windows fall: the highest sample is the
  // one wholly inside the run. The link counts headers too: a few percent
  // above the payload rate.
  double steady = *std::max_element(rates.begin(), rates.end());
  EXPECT_NEAR(steady, iperf, iperf * 0.10) << "samples " << rates.size();
  s->proc->Signal(SIGTERM);
  EXPECT_EQ(s->proc->Wait(), 0);
}

class TelemetryPgE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    VELNOR_REQUIRE_PG();
    db_ = std::make_unique<store::testing::TestDatabase>();
    ASSERT_TRUE(db_->ok());
  }
  // psql on the test database.
  std::string Psql(const std::string& sql) { return Sh("psql -X -q -t -A '" + db_->url() + "' -c \"" + sql + "\""); }
  std::unique_ptr<store::testing::TestDatabase> db_;
};

TEST_F(TelemetryPgE2E, ChartsSummaryAndExport) {
  TempDir dir;
  auto s = Serve({.args = Args(dir.path(), db_->url())});
  ASSERT_TRUE(s) << s.error().message();
  // A day of 10-second rows an hour and more old: the CPU at 42, one
  // interface's received bytes growing 1000 a second, and the peers' share.
  Psql("INSERT INTO metrics (timestamp, name, labels, value, count, metric_type, service) "
       "SELECT g, 'velnor_host_cpu_usage_percent', '{}'::jsonb, 42, 0, 'gauge', 'coordinator' "
       "FROM generate_series(now() - interval '23 hours 59 minutes', now() - interval '61 minutes', "
       "interval '10 seconds') g");
  Psql("INSERT INTO metrics (timestamp, name, labels, value, count, metric_type, service) "
       "SELECT g, 'velnor_host_network_rx_bytes', '{\\\"interface\\\":\\\"e2e0\\\"}'::jsonb, "
       "extract(epoch FROM g - (now() - interval '1 day')) * 1000, 0, 'gauge', 'coordinator' "
       "FROM generate_series(now() - interval '23 hours 59 minutes', now() - interval '61 minutes', "
       "interval '10 seconds') g");
  Psql("INSERT INTO metrics (timestamp, name, labels, value, count, metric_type, service) "
       "SELECT g, 'velnor_availability_percent', '{}'::jsonb, 80, 0, 'gauge', 'coordinator' "
       "FROM generate_series(now() - interval '11 hours', now() - interval '61 minutes', interval '1 minute') g");

  json::Value h = GetJSON(*s, "/v1/telemetry/host/history?hours=24&buckets=24");
  EXPECT_EQ(h.at("series_statuses").at("cpu_usage").as_string(), "historical");
  EXPECT_EQ(h.at("series_note").as_string(), "series built from PostgreSQL-backed host telemetry");
  const auto& cpu = h.at("series").at("cpu_usage").as_array();
  ASSERT_EQ(cpu.size(), 24u);
  for (size_t i = 0; i < 22; i++) EXPECT_EQ(cpu[i].as_int64(), 42) << i;

  json::Value n = GetJSON(*s, "/v1/telemetry/host/network/history?hours=24&buckets=24&interface=e2e0");
  EXPECT_EQ(n.at("series_statuses").at("rx_bytes_per_second").as_string(), "historical");
  EXPECT_EQ(n.at("series_status").as_string(), "partial");
  const auto& rx = n.at("series").at("rx_bytes_per_second").as_array();
  const auto& ok = n.at("series_validity").at("rx_bytes_per_second").as_array();
  EXPECT_FALSE(ok[0].as_bool());
  for (size_t i = 1; i < 22; i++) {
    EXPECT_TRUE(ok[i].as_bool()) << i;
    EXPECT_NEAR(rx[i].to_number<double>(), 1000, 1) << i;
  }

  json::Value sum = GetJSON(*s, "/v1/monitoring/summary");
  EXPECT_EQ(sum.at("series_status").as_string(), "partial");
  EXPECT_EQ(sum.at("series_note").as_string(), "series sourced from PostgreSQL-backed native metrics history");
  EXPECT_EQ(sum.at("series").at("availability").as_array().at(5).as_int64(), 80);

  auto exp = Fetch({.url = s->URL("/v1/telemetry/export"), .headers = {{"Authorization", std::string("Bearer ") + kToken}}});
  ASSERT_TRUE(exp);
  EXPECT_EQ(exp->status, 200);
  EXPECT_EQ(exp->Header("Content-Disposition"), "attachment; filename=\"telemetry_export.json\"");
  ASSERT_TRUE(exp->body.starts_with("[\n")) << exp->body.substr(0, 100);
  ASSERT_TRUE(exp->body.ends_with("}\n]\n"));
  auto rows = json::Parse(exp->body);
  ASSERT_TRUE(rows);
  int64_t stored = std::stoll(Psql("SELECT count(*) FROM metrics"));
  EXPECT_GE(static_cast<int64_t>(rows->as_array().size()), stored - 2000);  // flushes go on meanwhile
  EXPECT_NE(exp->body.find("\n,\n"), std::string::npos);
  const json::Value& first = rows->as_array().at(0);
  std::string keys;
  for (const auto& kv : first.as_object()) keys += std::string(kv.key()) + ",";
  EXPECT_EQ(keys, "count,labels,metric_type,name,service,timestamp,value,");
  s->proc->Signal(SIGTERM);
  EXPECT_EQ(s->proc->Wait(), 0);
}

// The coordinator's peak memory while it exports the table, under
// /usr/bin/time -v.
int64_t ExportPeakKB(const std::string& url, const std::string& dir) {
  std::vector<std::string> args = {"-v", "-o", dir + "/time.txt", CoordinatorPath()};
  for (const std::string& a : Args(dir, url)) args.push_back(a);
  // A small allocator quarantine: freed blocks are reused, as without the
  // sanitizer, so the peak shows what is held, not what went through.
  auto s = Serve({.args = args,
                  .env = {{"ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1:quarantine_size_mb=1:"
                                           "thread_local_quarantine_size_kb=64"}},
                  .inherit_env = true,
                  .binary = "/usr/bin/time"});
  EXPECT_TRUE(s) << s.error().message();
  if (!s) return -1;
  auto exp = Fetch({.url = s->URL("/v1/telemetry/export"), .headers = {{"Authorization", std::string("Bearer ") + kToken}},
                    .timeout = Duration::Seconds(240)});
  EXPECT_TRUE(exp && exp->status == 200);
  // time keeps its own signals: the coordinator under it is the one ended.
  pid_t t = s->proc->pid();
  std::string children = ReadFile(fmt::format("/proc/{}/task/{}/children", t, t));
  pid_t coordinator = static_cast<pid_t>(std::atoi(children.c_str()));
  EXPECT_GT(coordinator, 0) << children;
  if (coordinator > 0) ::kill(coordinator, SIGTERM);
  EXPECT_EQ(s->proc->Wait(), 0);
  std::string text = ReadFile(dir + "/time.txt");
  size_t at = text.find("Maximum resident set size (kbytes): ");
  EXPECT_NE(at, std::string::npos) << text;
  return at == std::string::npos ? -1 : std::stoll(text.substr(at + 36));
}

TEST_F(TelemetryPgE2E, ExportMemoryIsFlat) {
  if (::access("/usr/bin/time", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/time";
  TempDir a, b;
  // The schema comes with the first start.
  int64_t small = ExportPeakKB(db_->url(), a.path());
  Psql("INSERT INTO metrics (timestamp, name, labels, value, count, metric_type, service) "
       "SELECT now() - g * interval '1 second', 'velnor_e2e_rows', '{\\\"k\\\":\\\"v\\\"}'::jsonb, g, 0, 'gauge', "
       "'coordinator' FROM generate_series(1, 200000) g");
  int64_t large = ExportPeakKB(db_->url(), b.path());
  ASSERT_GT(small, 0);
  // 200,000 rows are about 30 MB of JSON; held whole they would show.
  EXPECT_LT(large - small, 15 * 1024) << "small " << small << " KB, large " << large << " KB";
}

}  // namespace
}  // namespace velnor::e2e
