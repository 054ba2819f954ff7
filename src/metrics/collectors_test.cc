/*
 * Tests the coordinator's metric set and its recorder functions, the start and shutdown of
 * observability with and without history storage, and the two periodic samplers. Recorder tests
 * mostly pass a set of their own, so exact counts can be expected. The samplers run in a
 * background task paced by a manual ticker: a test changes the scripted input, ticks, waits until
 * the loop is waiting again, and only then reads the gauges. Fakes replace the clock, the process
 * reading, the storage and the host collector.
 */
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
  // These calls name no set of their own. They run before the page is rendered, so the check for
  // velnor_coordinator_ below is made after recording has taken place.
  RecordAuthMetrics(false, "invalid_password");
  RecordEnrollmentMetrics(Duration::Seconds(1), true, "");
  Config cfg;
  cfg.Service = "coordinator";
  auto o = Observability::New(cfg, nullptr).value();
  // Has to stay alive until the page is rendered, since the registry was given the addresses of
  // its families.
  auto common = Metrics::NewWithRegistry("coordinator", &o->Registry);
  std::string page = o->Registry.RenderPrometheus();
  // Shows that the page has content; on an empty page the next check would pass without proving
  // anything.
  EXPECT_NE(page.find("velnor_http_requests_total"), std::string::npos);
  EXPECT_EQ(page.find("velnor_coordinator_"), std::string::npos);
}

TEST(RecordersTest, Enrollment) {
  EnhancedMetrics m;
  RecordEnrollmentMetrics(&m, Duration::Milliseconds(250), true, "");
  // 250 ms is 0.25 s, which a double holds exactly, so plain equality works.
  EXPECT_EQ(m.EnrollmentDurationSeconds->GetSnapshot().Sum, 0.25);
  EXPECT_EQ(m.EnrollmentRequestsTotal->Get({{"status", "success"}}), 1u);
  EXPECT_EQ(m.EnrollmentFailuresTotal->SeriesCount(), 0u);
  // A failure is recorded twice: under status "failure" in the request counter and under its
  // reason in the failure counter.
  RecordEnrollmentMetrics(&m, Duration::Seconds(1), false, "commit_failed");
  EXPECT_EQ(m.EnrollmentRequestsTotal->Get({{"status", "failure"}}), 1u);
  EXPECT_EQ(m.EnrollmentFailuresTotal->Get({{"reason", "commit_failed"}}), 1u);
  // Absent families are skipped.
  m.EnrollmentRequestsTotal.reset();
  RecordEnrollmentMetrics(&m, Duration::Seconds(2), false, "mesh_ip_exhausted");
  EXPECT_EQ(m.EnrollmentDurationSeconds->GetSnapshot().Count, 3u);
  // Still only "commit_failed": with the request family gone, the new reason is not recorded
  // either, although the failure family is present. The duration above was observed all the same,
  // giving three.
  EXPECT_EQ(m.EnrollmentFailuresTotal->SeriesCount(), 1u);
  // A null set must be accepted; the test passes here by not crashing.
  RecordEnrollmentMetrics(nullptr, Duration(), true, "");
}

// The operation decides what is touched. An "issue" is timed whether or not it succeeds, and a
// success also counts under its certificate type. A "renew" leaves both of those alone, and a
// failure of either operation raises the validation failure counter.
TEST(RecordersTest, Certificates) {
  EnhancedMetrics m;
  RecordCertMetrics(&m, "relay", "issue", Duration::Milliseconds(20), false, "issuance_failed");
  EXPECT_EQ(m.CertIssuanceDurationSeconds->GetSnapshot().Count, 1u);
  EXPECT_EQ(m.CertValidationFailures->Get(), 1u);
  EXPECT_EQ(m.CertIssuanceTotal->SeriesCount(), 0u);
  RecordCertMetrics(&m, "relay", "issue", Duration::Milliseconds(20), true, "");
  EXPECT_EQ(m.CertIssuanceTotal->Get({{"cert_type", "relay"}}), 1u);
  EXPECT_EQ(m.CertValidationFailures->Get(), 1u);
  // The two durations expected next come from the two "issue" calls, and "relay" remains the only
  // series.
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
  // The odd final nanosecond has to survive; a conversion by way of whole milliseconds would give
  // 1.5.
  EXPECT_EQ(SecondsOf(Duration::Nanoseconds(1500000001)), 1.500000001);
}

// Storage whose Start and Stop return results fixed at construction, used to drive the error paths
// of New and Shutdown.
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
  // No factory is given here, and New still succeeds with Storage null. Once PostgresDSN is set
  // further down, the same null factory is an error.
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
  // Records which registry the factory was given. It must be the one inside the finished object,
  // so that storage reads the families registered there later.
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
  // The error of Stop comes out of Shutdown unchanged, whereas startup errors get a prefix.
  EXPECT_EQ(st.error().message(), "flush failed");

  // The cases follow the startup steps: no factory, a factory that fails, and a storage that is
  // made but does not start. The prefix of want tells which step failed.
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
  // Called from the collector's task as well, so the reading is copied under the lock that the
  // test takes when changing it.
  auto reader = [&] {
    std::lock_guard lock(mu);
    return reading;
  };
  // Read only between samples: after Start, after AwaitWaits or after Join.
  int store_calls = 0;
  SystemMetricsCollector c(&m, clock, reader);
  c.SetStoreCollector([&] { store_calls++; });
  auto ticker = std::make_unique<ManualTicker>();
  // Ownership of the ticker moves into Start; this pointer is for driving it and is not used after
  // the task is cancelled.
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

  // The count is a running total of the loop's waits. One means it is ready for the first tick,
  // and two, further down, that the sample for that tick is finished.
  t->AwaitWaits(1);
  // Moved before the tick, so that the sample sees an uptime of exactly 10 seconds.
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
  // One call at the start and one for each of the two ticks.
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
  // Uptime counts from the collector's construction, so the clock moves only after that: 1500 ms
  // gives the 1.5 checked below.
  clock.Advance(Duration::Milliseconds(1500));
  p.Collect(&m);
  EXPECT_EQ(m.HeapAllocatedBytes->Get(), 2048.0);
  // The megabyte gauge is still set although its byte counterpart was removed, so each family is
  // checked for absence by itself.
  EXPECT_EQ(m.ProcessRSSMemoryMB->Get(), 2048.0 / 1024 / 1024);
  EXPECT_EQ(m.UptimeSeconds->Get(), 1.5);
}

// Returns whatever next holds. The test replaces it between ticks under mu, because Refresh runs
// on the sampler's task.
class ScriptedHost : public Collector {
 public:
  ScriptedHost() : Collector(Duration::Seconds(5)) {}
  Collected Refresh(const Context&) override {
    std::lock_guard lock(mu);
    return next;
  }
  std::mutex mu;
  Collected next;
};

// The six numbers share one type, so a swapped pair would still compile. In the eth0 call below,
// 10 and 20 are bytes, 1 and 2 errors, 3 and 4 drops, received or inbound first.
NetworkInterface Iface(std::string name, uint64_t rx, uint64_t tx, uint64_t rxe, uint64_t txe, uint64_t di,
                       uint64_t dout) {
  NetworkInterface n;
  n.Name = std::move(name);
  n.RXBytes = rx, n.TXBytes = tx, n.RXErrors = rxe, n.TXErrors = txe, n.DropsIn = di, n.DropsOut = dout;
  return n;
}

TEST(HostSamplerTest, SetsGaugesLogsFailuresAndKeepsDroppedInterfaces) {
  MetricsRegistry r("coordinator");
  HostRelayGauges g;
  ASSERT_TRUE(g.Register(r));
  core::MemorySink sink;
  core::Logger logger("coordinator", &sink);
  ScriptedHost host;
  Snapshot snap;
  snap.Totals.CPUUsagePercent = 12.5;
  snap.Totals.MemoryUsagePercent = 40;
  snap.Totals.DiskUsagePercent = 70;
  snap.Network = std::vector<NetworkInterface>{Iface("eth0", 10, 20, 1, 2, 3, 4), Iface("wg0", 5, 6, 0, 0, 0, 0)};
  host.next.snapshot = snap;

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
    // Only the status changes. The sampler must log one warning and leave the gauges at their last
    // values.
    host.next.status = Fail("read /proc/stat: gone");
  }
  t->Tick();
  t->AwaitWaits(2);
  EXPECT_EQ(g.HostCPUUsagePercent.Get(), 12.5);
  auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"warn\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"msg\":\"host_telemetry_sample_failed\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"error\":\"read /proc/stat: gone\""), std::string::npos);

  // Removes wg0 and changes eth0 in the test's own copy, which the sampler sees only once next is
  // replaced below. The 99 proves that the new sample was applied, so the 5 for wg0 is a kept
  // value.
  snap.Network.pop_back();
  snap.Network[0].RXBytes = 99;
  {
    std::lock_guard lock(host.mu);
    host.next = Collected{snap, Ok()};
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
  // Processor, memory and disk give one value each; six interface families give one each for eth0
  // and wg0, 15 in all. The relay families are on the page but have no values yet.
  EXPECT_EQ(r.GetAllMetrics().size(), 3u + 6u * 2u);
  // A second set with the same names is refused with an error naming the first clash, unlike the
  // common set, which ignores clashes.
  HostRelayGauges again;
  Status st = again.Register(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "gauge velnor_host_cpu_usage_percent already registered");
}

}  // namespace
}  // namespace velnor::metrics
