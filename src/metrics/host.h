// Host telemetry and the host and relay gauge families of "/metrics".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"
#include "core/log.h"
#include "metrics/family.h"
#include "metrics/host_source.h"
#include "metrics/loop.h"
#include "metrics/metric.h"
#include "metrics/registry.h"

namespace velnor::metrics {

// What the host collector hands out. Times are UTC.
struct HostFreshness {
  Time CollectedAt;
  int64_t AgeSeconds = 0;  // whole seconds since CollectedAt, never negative
  bool Stale = false;      // older than the collector's bound
};
VELNOR_JSON(HostFreshness,
            F("collected_at", &HostFreshness::CollectedAt),
            F("age_seconds", &HostFreshness::AgeSeconds),
            F("stale", &HostFreshness::Stale))

struct HostIdentity {
  std::string Hostname;
  std::string OS;
  std::string Platform;
  std::string PlatformVer;
  std::string Kernel;
  std::string Architecture;  // of this build, not of the host
  uint64_t UptimeSeconds = 0;
};
VELNOR_JSON(HostIdentity,
            F("hostname", &HostIdentity::Hostname),
            F("os", &HostIdentity::OS),
            F("platform", &HostIdentity::Platform),
            F("platform_version", &HostIdentity::PlatformVer),
            F("kernel", &HostIdentity::Kernel),
            F("architecture", &HostIdentity::Architecture),
            F("uptime_seconds", &HostIdentity::UptimeSeconds))

struct HostCPU {
  std::string Model;
  std::string Vendor;
  int64_t Cores = 0;
  int64_t Threads = 0;  // processors usable by this process
  double FrequencyMHz = 0;
  int64_t CacheSizeKB = 0;
  double UsagePercent = 0;
};
VELNOR_JSON(HostCPU,
            F("model", &HostCPU::Model),
            F("vendor", &HostCPU::Vendor),
            F("cores", &HostCPU::Cores),
            F("threads", &HostCPU::Threads),
            F("frequency_mhz", &HostCPU::FrequencyMHz),
            F("cache_size_kb", &HostCPU::CacheSizeKB),
            F("usage_percent", &HostCPU::UsagePercent))

struct HostMemory {
  uint64_t TotalBytes = 0;
  uint64_t UsedBytes = 0;  // total - available
  uint64_t AvailableBytes = 0;
  double UsedPercent = 0;
  std::string Type;  // "DDR5", "DDR4", "DDR3" or "unknown"
  int64_t SpeedMHz = 0;
  int64_t Modules = 0;
  std::string Manufacturer;
};
VELNOR_JSON(HostMemory,
            F("total_bytes", &HostMemory::TotalBytes),
            F("used_bytes", &HostMemory::UsedBytes),
            F("available_bytes", &HostMemory::AvailableBytes),
            F("used_percent", &HostMemory::UsedPercent),
            F("type", &HostMemory::Type, kOmitEmpty),
            F("speed_mhz", &HostMemory::SpeedMHz, kOmitEmpty),
            F("modules", &HostMemory::Modules, kOmitEmpty),
            F("manufacturer", &HostMemory::Manufacturer, kOmitEmpty))

struct StorageDevice {
  std::string Name;
  std::string Mountpoint;
  std::string Type;  // "NVMe", "SSD", "HDD" or "unknown"
  std::string Filesystem;
  uint64_t TotalBytes = 0;
  uint64_t UsedBytes = 0;
  uint64_t FreeBytes = 0;
  double UsedPercent = 0;
};
VELNOR_JSON(StorageDevice,
            F("name", &StorageDevice::Name),
            F("mountpoint", &StorageDevice::Mountpoint),
            F("type", &StorageDevice::Type),
            F("filesystem", &StorageDevice::Filesystem),
            F("total_bytes", &StorageDevice::TotalBytes),
            F("used_bytes", &StorageDevice::UsedBytes),
            F("free_bytes", &StorageDevice::FreeBytes),
            F("used_percent", &StorageDevice::UsedPercent))

struct NetworkInterface {
  std::string Name;
  std::string MACAddress;
  json::List<std::string> IPAddresses;
  int64_t MTU = 0;
  uint64_t SpeedMbps = 0;
  std::string OperState;
  bool IsUp = false;
  std::string Kind;  // "physical", "bridge", "veth", "tunnel" or "virtual"
  bool IsPhysical = false;
  uint64_t RXBytes = 0;
  uint64_t TXBytes = 0;
  uint64_t RXBytesPerSecond = 0;
  uint64_t TXBytesPerSecond = 0;
  uint64_t RXErrors = 0;
  uint64_t TXErrors = 0;
  uint64_t DropsIn = 0;
  uint64_t DropsOut = 0;
};
VELNOR_JSON(NetworkInterface,
            F("name", &NetworkInterface::Name),
            F("mac_address", &NetworkInterface::MACAddress, kOmitEmpty),
            F("ip_addresses", &NetworkInterface::IPAddresses, kOmitEmpty),
            F("mtu", &NetworkInterface::MTU),
            F("speed_mbps", &NetworkInterface::SpeedMbps, kOmitEmpty),
            F("oper_state", &NetworkInterface::OperState, kOmitEmpty),
            F("is_up", &NetworkInterface::IsUp),
            F("kind", &NetworkInterface::Kind, kOmitEmpty),
            F("is_physical", &NetworkInterface::IsPhysical, kOmitEmpty),
            F("rx_bytes", &NetworkInterface::RXBytes),
            F("tx_bytes", &NetworkInterface::TXBytes),
            F("rx_bytes_per_second", &NetworkInterface::RXBytesPerSecond),
            F("tx_bytes_per_second", &NetworkInterface::TXBytesPerSecond),
            F("rx_errors", &NetworkInterface::RXErrors, kOmitEmpty),
            F("tx_errors", &NetworkInterface::TXErrors, kOmitEmpty),
            F("drops_in", &NetworkInterface::DropsIn, kOmitEmpty),
            F("drops_out", &NetworkInterface::DropsOut, kOmitEmpty))

struct UsageTotals {
  double CPUUsagePercent = 0;
  double MemoryUsagePercent = 0;
  double DiskUsagePercent = 0;
  uint64_t NetworkRXBytes = 0;
  uint64_t NetworkTXBytes = 0;
  uint64_t NetworkRXBytesPerSecond = 0;
  uint64_t NetworkTXBytesPerSecond = 0;
};
VELNOR_JSON(UsageTotals,
            F("cpu_usage_percent", &UsageTotals::CPUUsagePercent),
            F("memory_usage_percent", &UsageTotals::MemoryUsagePercent),
            F("disk_usage_percent", &UsageTotals::DiskUsagePercent),
            F("network_rx_bytes", &UsageTotals::NetworkRXBytes),
            F("network_tx_bytes", &UsageTotals::NetworkTXBytes),
            F("network_rx_bytes_per_second", &UsageTotals::NetworkRXBytesPerSecond),
            F("network_tx_bytes_per_second", &UsageTotals::NetworkTXBytesPerSecond))

// One look at the host. A value: every holder has its own copy.
struct Snapshot {
  Time CollectedAt;  // zero until the first collection
  HostFreshness Freshness;
  HostIdentity Identity;
  HostCPU CPU;
  HostMemory Memory;
  json::List<StorageDevice> Storage;       // the root file system; null when it failed
  json::List<NetworkInterface> Network;    // loopback left out; null when no source listed any
  UsageTotals Totals;
  json::List<std::string> Notes;           // one per failed or replaced source
};
VELNOR_JSON(Snapshot,
            F("collected_at", &Snapshot::CollectedAt),
            F("freshness", &Snapshot::Freshness),
            F("identity", &Snapshot::Identity),
            F("cpu", &Snapshot::CPU),
            F("memory", &Snapshot::Memory),
            F("storage", &Snapshot::Storage),
            F("network", &Snapshot::Network),
            F("totals", &Snapshot::Totals),
            F("notes", &Snapshot::Notes, kOmitEmpty))

// A snapshot and the error of the collection that made it (none from this
// collector, whose sources fail one by one into notes).
struct Collected {
  Snapshot snapshot;
  Status status = Ok();
};

// The host collector: the one per process, shared by the host sampler
// (Refresh every 2 seconds), "/v1/telemetry/host" and the live server view
// (Snapshot). The lock is held only to copy or store the last snapshot,
// never during a collection. Thread-safe.
class Collector {
 public:
  // stale_after <= 0 takes 15 seconds. sys_root prefixes the sysfs paths
  // the collector reads itself ("" for the real host).
  explicit Collector(Duration stale_after, std::shared_ptr<HostSource> source = nullptr,
                     std::string sys_root = "", const Clock& clock = SystemClock());
  virtual ~Collector() = default;

  // The cached snapshot while its age is at most the bound (its freshness
  // recomputed), else Refresh.
  virtual Collected Snapshot(const Context& ctx);
  // A fresh collection with byte rates against the previous snapshot;
  // stored as the last one.
  virtual Collected Refresh(const Context& ctx);

  Duration stale_after() const { return stale_after_; }

 private:
  metrics::Snapshot Collect();
  void EnrichInterface(NetworkInterface& n, bool counted, const NetInterface& source);
  // Forgets the kinds of interfaces no longer listed.
  void KeepKinds(const std::vector<NetInterface>& live);
  Result<std::vector<NetworkInterface>> SysfsInterfaces(
      const std::map<std::string, NetIOCounters, std::less<>>& counters);
  std::string DetectInterfaceKind(const std::string& dir, std::string_view name) const;
  std::string DetectMemoryType() const;
  int64_t DetectMemoryModules() const;
  std::string DetectDiskType() const;

  Duration stale_after_;
  std::shared_ptr<HostSource> source_;
  std::string sys_root_;
  const Clock& clock_;
  SharedMutex mu_;
  metrics::Snapshot last_ GUARDED_BY(mu_);
  Status last_err_ GUARDED_BY(mu_) = Ok();
  Mutex kinds_mu_;
  std::map<std::pair<std::string, int64_t>, std::string> kinds_ GUARDED_BY(kinds_mu_);
};

// The freshness of data collected at t, as seen at now with bound.
HostFreshness FreshnessFrom(Time t, Time now, Duration bound);
// Fills current's byte rates from the counters of previous, per interface
// and in the totals; nothing without two collection times or elapsed time.
void ApplyNetworkRates(metrics::Snapshot& current, const metrics::Snapshot& previous);
// The trimmed text of a file, when it was read and is not empty.
std::optional<std::string> ReadSysfsString(const std::string& path);
std::optional<uint64_t> ReadSysfsUint(const std::string& path);
// The build's processor architecture in the runtime's words ("amd64").
std::string_view BuildArchitecture();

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

// One host sample (Refresh): on success the host gauges take the snapshot's
// figures; on failure "host_telemetry_sample_failed" is logged at warn
// (logger may be nullptr) and no gauge changes.
void SampleHost(const Context& ctx, Collector& collector, core::StructuredLogger* logger, HostRelayGauges& gauges);

// Samples at once, then at each tick (every 2 seconds in the coordinator),
// until ctx is done. Everything passed must outlive the task.
Task StartHostSampler(const Context& ctx, std::unique_ptr<Ticker> ticker, Collector& collector,
                      core::StructuredLogger* logger, HostRelayGauges& gauges);

}  // namespace velnor::metrics
