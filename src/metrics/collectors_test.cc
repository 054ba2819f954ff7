#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "core/log.h"
#include "metrics/common.h"
#include "metrics/host.h"
#include "metrics/observability.h"
#include "metrics/recorders.h"
#include "metrics/runtime_collector.h"
#include "metrics/self_metrics.h"

namespace velnor::metrics {
namespace {

TEST(EnhancedMetricsTest, FreshSetIsZeroAndNeverExposed) {
  EnhancedMetrics m;
  EXPECT_EQ(m.EnrollmentRequestsTotal->SeriesCount(), 0u);
  EXPECT_EQ(m.CertValidationFailures->Get(), 0u);
  EXPECT_EQ(m.UptimeSeconds->Get(), 0.0);
  EXPECT_EQ(m.GCPauseSeconds->GetSnapshot().Count, 0u);
  EXPECT_EQ(m.TaskCount->Name(), "velnor_coordinator_tasks");
  EXPECT_EQ(m.ConfigChangesTotal->LabelNames(), (std::vector<std::string>{"key", "operation"}));
  EXPECT_EQ(m.APIPayloadSizeBytes->layout().bounds().back(), 1000000);
  // The process-wide set is one object, registered nowhere: the common set's
  // page never carries it.
  EXPECT_EQ(&GetEnhancedMetrics(), &GetEnhancedMetrics());
  RecordAuthMetrics(false, "invalid_password");
  RecordEnrollmentMetrics(Duration::Seconds(1), true, "");
  Config cfg;
  cfg.Service = "coordinator";
  auto o = Observability::New(cfg, nullptr).value();
  auto common = Metrics::NewWithRegistry("coordinator", &o->Registry);
  std::string page = o->Registry.RenderPrometheus();
  EXPECT_NE(page.find("velnor_http_requests_total"), std::string::npos);
  EXPECT_EQ(page.find("velnor_coordinator_"), std::string::npos);
}

TEST(RecordersTest, Enrollment) {
  EnhancedMetrics m;
  RecordEnrollmentMetrics(&m, Duration::Milliseconds(250), true, "");
  EXPECT_EQ(m.EnrollmentDurationSeconds->GetSnapshot().Sum, 0.25);
  EXPECT_EQ(m.EnrollmentRequestsTotal->Get({{"status", "success"}}), 1u);
  EXPECT_EQ(m.EnrollmentFailuresTotal->SeriesCount(), 0u);
  RecordEnrollmentMetrics(&m, Duration::Seconds(1), false, "commit_failed");
  EXPECT_EQ(m.EnrollmentRequestsTotal->Get({{"status", "failure"}}), 1u);
  EXPECT_EQ(m.EnrollmentFailuresTotal->Get({{"reason", "commit_failed"}}), 1u);
  // Absent families are skipped.
  m.EnrollmentRequestsTotal.reset();
  RecordEnrollmentMetrics(&m, Duration::Seconds(2), false, "mesh_ip_exhausted");
  EXPECT_EQ(m.EnrollmentDurationSeconds->GetSnapshot().Count, 3u);
  EXPECT_EQ(m.EnrollmentFailuresTotal->SeriesCount(), 1u);
  RecordEnrollmentMetrics(nullptr, Duration(), true, "");
}

TEST(RecordersTest, Certificates) {
  EnhancedMetrics m;
  RecordCertMetrics(&m, "relay", "issue", Duration::Milliseconds(20), false, "issuance_failed");
  EXPECT_EQ(m.CertIssuanceDurationSeconds->GetSnapshot().Count, 1u);
  EXPECT_EQ(m.CertValidationFailures->Get(), 1u);
  EXPECT_EQ(m.CertIssuanceTotal->SeriesCount(), 0u);
  RecordCertMetrics(&m, "relay", "issue", Duration::Milliseconds(20), true, "");
  EXPECT_EQ(m.CertIssuanceTotal->Get({{"cert_type", "relay"}}), 1u);
  EXPECT_EQ(m.CertValidationFailures->Get(), 1u);
  RecordCertMetrics(&m, "node", "renew", Duration::Milliseconds(20), true, "");
  EXPECT_EQ(m.CertIssuanceDurationSeconds->GetSnapshot().Count, 2u);
  EXPECT_EQ(m.CertIssuanceTotal->SeriesCount(), 1u);
  RecordCertMetrics(&m, "node", "renew", Duration::Milliseconds(20), false, "invalid_ip");
  EXPECT_EQ(m.CertValidationFailures->Get(), 2u);
  EXPECT_EQ(m.CertIssuanceDurationSeconds->GetSnapshot().Count, 2u);
}

TEST(RecordersTest, Auth) {
  EnhancedMetrics m;
  RecordAuthMetrics(&m, false, "invalid_password");
  RecordAuthMetrics(&m, true, "");
  EXPECT_EQ(m.AuthAttemptsTotal->Get({{"result", "failure"}}), 1u);
  EXPECT_EQ(m.AuthAttemptsTotal->Get({{"result", "success"}}), 1u);
  EXPECT_EQ(m.AuthFailuresTotal->Get({{"reason", "invalid_password"}}), 1u);
  EXPECT_EQ(SecondsOf(Duration::Nanoseconds(1500000001)), 1.500000001);
}

class FakeStorage : public HistoryStorage {
 public:
  explicit FakeStorage(Status start, Status stop) : start_(start), stop_(stop) {}
  Status Start() override { return start_; }
  Status Stop() override { return stop_; }

 private:
  Status start_, stop_;
};

TEST(ObservabilityTest, WithoutAndWithHistory) {
  core::MemorySink sink;
  FakeClock clock;
  core::Logger logger("coordinator", &sink, &clock);
  Config cfg{"coordinator", "", Duration::Seconds(10), 30};
  auto o = Observability::New(cfg, &logger, nullptr, clock);
  ASSERT_TRUE(o);
  EXPECT_EQ((*o)->Storage, nullptr);
  EXPECT_EQ((*o)->Registry.Service(), "coordinator");
  EXPECT_EQ((*o)->start_time(), clock.Now());
  EXPECT_TRUE((*o)->Shutdown());
  auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"msg\":\"observability_initialized\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"postgresql\":false"), std::string::npos);
  EXPECT_NE(lines[0].find("\"flush_interval\":\"10s\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"retention_days\":30"), std::string::npos);

  cfg.PostgresDSN = "postgres://127.0.0.1/x";
  MetricsRegistry* seen = nullptr;
  auto with = Observability::New(cfg, nullptr, [&](const Config&, MetricsRegistry& r, core::StructuredLogger*)
                                     -> Result<std::unique_ptr<HistoryStorage>> {
    seen = &r;
    return std::make_unique<FakeStorage>(Ok(), Fail("flush failed"));
  });
  ASSERT_TRUE(with);
  EXPECT_EQ(seen, &(*with)->Registry);
  Status st = (*with)->Shutdown();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "flush failed");

  struct Case {
    HistoryStorageFactory make;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {nullptr, "failed to initialize PostgreSQL storage: no history storage available"},
           {[](const Config&, MetricsRegistry&, core::StructuredLogger*) -> Result<std::unique_ptr<HistoryStorage>> {
              return Fail("ping timeout");
            },
            "failed to initialize PostgreSQL storage: ping timeout"},
           {[](const Config&, MetricsRegistry&, core::StructuredLogger*) -> Result<std::unique_ptr<HistoryStorage>> {
              return std::make_unique<FakeStorage>(Fail("schema"), Ok());
            },
            "failed to start storage: schema"}}) {
    auto r = Observability::New(cfg, nullptr, c.make);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(RuntimeCollectorTest, SamplesAtStartAndOnEachTickUntilCancelled) {
  EnhancedMetrics m;
  FakeClock clock;
  RuntimeReading reading;
  reading.tasks = 0;  // reported as at least 1
  reading.heap_in_use = 3 * 1024 * 1024;
  std::mutex mu;
  auto reader = [&] {
    std::lock_guard lock(mu);
    return reading;
  };
  int store_calls = 0;
  SystemMetricsCollector c(&m, clock, reader);
  c.SetStoreCollector([&] { store_calls++; });
  auto ticker = std::make_unique<ManualTicker>();
  ManualTicker* t = ticker.get();
  auto ctx = WithCancel(Context());
  Task task = c.Start(ctx.ctx, std::move(ticker));
  // The first sample is taken before Start returns.
  EXPECT_EQ(m.UptimeSeconds->Get(), 0.0);
  EXPECT_EQ(m.TaskCount->Get(), 1.0);
  EXPECT_EQ(m.ProcessRSSMemoryBytes->Get(), 3145728.0);
  EXPECT_EQ(m.ProcessRSSMemoryMB->Get(), 3.0);
  EXPECT_EQ(m.HeapAllocatedBytes->Get(), 3145728.0);
  EXPECT_EQ(m.GCCyclesTotal->Get(), 0u);
  EXPECT_EQ(m.GCPauseSeconds->GetSnapshot().Count, 0u);
  EXPECT_EQ(store_calls, 1);

  t->AwaitWaits(1);
  clock.Advance(Duration::Seconds(10));
  {
    std::lock_guard lock(mu);
    reading.tasks = 7;
    reading.gc_cycles = 3;
    reading.last_gc_pause = Duration::Microseconds(1500);
  }
  t->Tick();
  t->AwaitWaits(2);
  EXPECT_EQ(m.UptimeSeconds->Get(), 10.0);
  EXPECT_EQ(m.ProcessUptimeSeconds->Get(), 10.0);
  EXPECT_EQ(m.TaskCount->Get(), 7.0);
  EXPECT_EQ(m.GCCyclesTotal->Get(), 3u);
  EXPECT_EQ(m.GCPauseSeconds->GetSnapshot().Count, 1u);
  EXPECT_EQ(store_calls, 2);

  // No new cycle: the counter stays, the last pause is observed again.
  t->Tick();
  t->AwaitWaits(3);
  EXPECT_EQ(m.GCCyclesTotal->Get(), 3u);
  EXPECT_EQ(m.GCPauseSeconds->GetSnapshot().Count, 2u);

  ctx.cancel();
  task.Join();  // the loop ends without another sample
  EXPECT_EQ(store_calls, 3);
}

TEST(RuntimeCollectorTest, ProcessReadingAndAbsentFamilies) {
  RuntimeReading r = ReadProcessRuntime();
  EXPECT_GE(r.tasks, 1);
  EXPECT_EQ(r.gc_cycles, 0u);
  EnhancedMetrics m;
  m.ProcessRSSMemoryBytes.reset();
  m.ProcessUptimeSeconds.reset();
  FakeClock clock;
  ProcessStatsCollector p(clock, [] { return RuntimeReading{1, 2048, 0, {}}; });
  clock.Advance(Duration::Milliseconds(1500));
  p.Collect(&m);
  EXPECT_EQ(m.HeapAllocatedBytes->Get(), 2048.0);
  EXPECT_EQ(m.ProcessRSSMemoryMB->Get(), 2048.0 / 1024 / 1024);
  EXPECT_EQ(m.UptimeSeconds->Get(), 1.5);
}

class HostCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("host_" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dir_ / "net");
    WriteStat(100, 0, 100, 700, 100);
    Write("meminfo", "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    250 kB\n");
    Write("net/dev",
          "Inter-|   Receive                                                |  Transmit\n"
          " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
          "carrier compressed\n"
          "    lo: 1234 10 0 0 0 0 0 0 1234 10 0 0 0 0 0 0\n"
          "  eth0: 5000 50 2 3 0 0 0 0 7000 70 4 5 0 0 0 0\n");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  void WriteStat(int user, int nice, int system, int idle, int iowait) {
    Write("stat", fmt::format("cpu  {} {} {} {} {} 0 0 0 0 0\ncpu0 1 1 1 1 1 0 0 0 0 0\n", user, nice, system, idle,
                              iowait));
  }

  std::filesystem::path dir_;
};

TEST_F(HostCollectorTest, ReadsProcAndServesFreshSnapshotsFromCache) {
  FakeClock clock;
  ProcHostCollector c(Duration::Seconds(5), clock, dir_.string(), dir_.string());
  auto s = c.Refresh(Context());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_DOUBLE_EQ(s->Totals.CPUUsagePercent, 20.0);  // 200 busy of 1000 since boot
  EXPECT_DOUBLE_EQ(s->Totals.MemoryUsagePercent, 75.0);
  EXPECT_GE(s->Totals.DiskUsagePercent, 0.0);
  EXPECT_LE(s->Totals.DiskUsagePercent, 100.0);
  ASSERT_EQ(s->Network.size(), 2u);
  EXPECT_EQ(s->Network[1].Name, "eth0");
  EXPECT_EQ(s->Network[1].RXBytes, 5000u);
  EXPECT_EQ(s->Network[1].RXErrors, 2u);
  EXPECT_EQ(s->Network[1].DropsIn, 3u);
  EXPECT_EQ(s->Network[1].TXBytes, 7000u);
  EXPECT_EQ(s->Network[1].TXErrors, 4u);
  EXPECT_EQ(s->Network[1].DropsOut, 5u);

  // Within the staleness limit the same snapshot comes back.
  WriteStat(200, 0, 200, 700, 100);
  clock.Advance(Duration::Seconds(4));
  EXPECT_DOUBLE_EQ(c.Refresh(Context())->Totals.CPUUsagePercent, 20.0);
  // Later the CPU share is that of the interval: 200 busy of 200.
  clock.Advance(Duration::Seconds(1));
  EXPECT_DOUBLE_EQ(c.Refresh(Context())->Totals.CPUUsagePercent, 100.0);

  std::filesystem::remove(dir_ / "meminfo");
  clock.Advance(Duration::Seconds(5));
  auto bad = c.Refresh(Context());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("meminfo"), std::string::npos);
}

class ScriptedHost : public HostCollector {
 public:
  Result<HostSnapshot> Refresh(const Context&) override {
    std::lock_guard lock(mu);
    return next;
  }
  std::mutex mu;
  Result<HostSnapshot> next = HostSnapshot{};
};

TEST(HostSamplerTest, SetsGaugesLogsFailuresAndKeepsDroppedInterfaces) {
  MetricsRegistry r("coordinator");
  HostRelayGauges g;
  ASSERT_TRUE(g.Register(r));
  core::MemorySink sink;
  core::Logger logger("coordinator", &sink);
  ScriptedHost host;
  HostSnapshot snap;
  snap.Totals = {12.5, 40, 70};
  snap.Network = {{"eth0", 10, 20, 1, 2, 3, 4}, {"wg0", 5, 6, 0, 0, 0, 0}};
  host.next = snap;

  auto ticker = std::make_unique<ManualTicker>();
  ManualTicker* t = ticker.get();
  auto ctx = WithCancel(Context());
  Task task = StartHostSampler(ctx.ctx, std::move(ticker), host, &logger, g);
  t->AwaitWaits(1);  // the first sample comes at once
  EXPECT_EQ(g.HostCPUUsagePercent.Get(), 12.5);
  EXPECT_EQ(g.HostDiskUsagePercent.Get(), 70.0);
  EXPECT_EQ(g.HostNetworkDropsOut.Get({{"interface", "eth0"}}), 4.0);
  EXPECT_EQ(g.HostNetworkTXBytes.Get({{"interface", "wg0"}}), 6.0);

  {
    std::lock_guard lock(host.mu);
    host.next = Fail("read /proc/stat: gone");
  }
  t->Tick();
  t->AwaitWaits(2);
  EXPECT_EQ(g.HostCPUUsagePercent.Get(), 12.5);
  auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"warn\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"msg\":\"host_telemetry_sample_failed\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"error\":\"read /proc/stat: gone\""), std::string::npos);

  snap.Network.pop_back();
  snap.Network[0].RXBytes = 99;
  {
    std::lock_guard lock(host.mu);
    host.next = snap;
  }
  t->Tick();
  t->AwaitWaits(3);
  EXPECT_EQ(g.HostNetworkRXBytes.Get({{"interface", "eth0"}}), 99.0);
  EXPECT_EQ(g.HostNetworkRXBytes.Get({{"interface", "wg0"}}), 5.0);  // kept at its last value
  ctx.cancel();
  task.Join();

  // The fourteen families are on the page, in their order within a kind.
  std::string page = r.RenderPrometheus();
  EXPECT_NE(page.find("velnor_host_cpu_usage_percent 12.5\n"), std::string::npos);
  EXPECT_NE(page.find("# TYPE velnor_relay_handshakes_total gauge\n"), std::string::npos);
  EXPECT_EQ(r.GetAllMetrics().size(), 3u + 6u * 2u);
  HostRelayGauges again;
  Status st = again.Register(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "gauge velnor_host_cpu_usage_percent already registered");
}

}  // namespace
}  // namespace velnor::metrics
