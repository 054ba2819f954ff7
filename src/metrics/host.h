// Host telemetry and the host and relay gauge families of "/metrics".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "core/log.h"
#include "metrics/family.h"
#include "metrics/loop.h"
#include "metrics/metric.h"
#include "metrics/registry.h"

namespace velnor::metrics {

struct HostTotals {
  double CPUUsagePercent = 0;
  double MemoryUsagePercent = 0;
  double DiskUsagePercent = 0;
};

struct HostInterfaceStats {
  std::string Name;
  uint64_t RXBytes = 0;
  uint64_t TXBytes = 0;
  uint64_t RXErrors = 0;
  uint64_t TXErrors = 0;
  uint64_t DropsIn = 0;
  uint64_t DropsOut = 0;
};

struct HostSnapshot {
  HostTotals Totals;
  std::vector<HostInterfaceStats> Network;
  Time CollectedAt;
};

// A source of host snapshots.
class HostCollector {
 public:
  virtual ~HostCollector() = default;
  // A current host snapshot, or the error of collecting one. Thread-safe.
  virtual Result<HostSnapshot> Refresh(const Context& ctx) = 0;
};

// Host figures from /proc and the file system: CPU busy share since the
// previous collection (since boot for the first) from <proc>/stat, memory in
// use (MemTotal - MemAvailable) from <proc>/meminfo, the used share of the
// file system holding disk_path as df counts it, and per-interface counters
// from <proc>/net/dev. A snapshot younger than stale_after is served again,
// with the error it was collected with.
class ProcHostCollector : public HostCollector {
 public:
  explicit ProcHostCollector(Duration stale_after = Duration::Seconds(5), const Clock& clock = SystemClock(),
                             std::string proc_root = "/proc", std::string disk_path = "/");

  Result<HostSnapshot> Refresh(const Context& ctx) override;

 private:
  Result<HostSnapshot> CollectLocked() REQUIRES(mu_);

  Duration stale_after_;
  const Clock& clock_;
  std::string proc_root_;
  std::string disk_path_;
  Mutex mu_;
  std::optional<Result<HostSnapshot>> last_ GUARDED_BY(mu_);
  Time last_at_ GUARDED_BY(mu_);
  uint64_t prev_total_ GUARDED_BY(mu_) = 0;
  uint64_t prev_idle_ GUARDED_BY(mu_) = 0;
};

// The fourteen host and relay gauge families, registered after the common
// set. Not copyable; lives as long as the registry it is registered in.
struct HostRelayGauges {
  using Names = std::vector<std::string>;

  HostRelayGauges() = default;
  HostRelayGauges(const HostRelayGauges&) = delete;
  HostRelayGauges& operator=(const HostRelayGauges&) = delete;

  // Registers the families in table order; the first failure is returned
  // (the start-up treats it as fatal).
  Status Register(MetricsRegistry& registry);

  Gauge HostCPUUsagePercent{"velnor_host_cpu_usage_percent", "Current host CPU usage percent"};
  Gauge HostMemoryUsagePercent{"velnor_host_memory_usage_percent", "Current host memory usage percent"};
  Gauge HostDiskUsagePercent{"velnor_host_disk_usage_percent", "Current host disk usage percent"};
  GaugeVec HostNetworkRXBytes{"velnor_host_network_rx_bytes", "Current host network received bytes by interface",
                              Names{"interface"}};
  GaugeVec HostNetworkTXBytes{"velnor_host_network_tx_bytes",
                              "Current host network transmitted bytes by interface", Names{"interface"}};
  GaugeVec HostNetworkRXErrors{"velnor_host_network_rx_errors",
                               "Current host network receive errors by interface", Names{"interface"}};
  GaugeVec HostNetworkTXErrors{"velnor_host_network_tx_errors",
                               "Current host network transmit errors by interface", Names{"interface"}};
  GaugeVec HostNetworkDropsIn{"velnor_host_network_drops_in", "Current host network input drops by interface",
                              Names{"interface"}};
  GaugeVec HostNetworkDropsOut{"velnor_host_network_drops_out",
                               "Current host network output drops by interface", Names{"interface"}};
  GaugeVec RelayConnectionsActive{"velnor_relay_connections_active", "Active connections on relay",
                                  Names{"relay_id"}};
  GaugeVec RelayBandwidthInBytes{"velnor_relay_bandwidth_in_bytes", "Total bandwidth in on relay",
                                 Names{"relay_id"}};
  GaugeVec RelayBandwidthOutBytes{"velnor_relay_bandwidth_out_bytes", "Total bandwidth out on relay",
                                  Names{"relay_id"}};
  GaugeVec RelayLatencyP95Ms{"velnor_relay_latency_p95_ms", "Relay P95 latency in ms", Names{"relay_id"}};
  GaugeVec RelayHandshakesTotal{"velnor_relay_handshakes_total", "Total handshakes on relay", Names{"relay_id"}};
};

// One host sample: on success the host gauges take the snapshot's figures;
// on failure "host_telemetry_sample_failed" is logged at warn (logger may be
// nullptr) and no gauge changes.
void SampleHost(const Context& ctx, HostCollector& collector, core::StructuredLogger* logger,
                HostRelayGauges& gauges);

// Samples at once, then at each tick (every 2 seconds in the coordinator),
// until ctx is done. Everything passed must outlive the task.
Task StartHostSampler(const Context& ctx, std::unique_ptr<Ticker> ticker, HostCollector& collector,
                      core::StructuredLogger* logger, HostRelayGauges& gauges);

}  // namespace velnor::metrics
