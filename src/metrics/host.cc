/*
 * Samples CPU, memory, the root filesystem and network interfaces into a snapshot, and copies the
 * main figures into gauges. Collector asks a HostSource first, adds details from sysfs under
 * sys_root_, and turns a failed source into a note so the rest of the sample survives. Snapshot
 * serves the stored sample while it is recent enough and otherwise calls Refresh, which collects,
 * derives byte rates from the previous sample and stores the result under mu_. The cache of
 * interface kinds has its own lock, kinds_mu_. SampleHost always refreshes, which also renews what
 * Snapshot serves.
 */
#include "metrics/host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/strconv.h"
#include "base/strings.h"

namespace velnor::metrics {
namespace {

// Replaces a zero or negative stale_after, which would make nearly every stored sample too old to
// serve.
constexpr Duration kDefaultStaleAfter = Duration::Seconds(15);

// Follows symbolic links, so a dangling link counts as absent, as does a path that can't be
// examined for lack of permission.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Case-sensitive: "lo" must match whole, so "lo0" is kept, while "Loopback Pseudo-Interface 1" is
// skipped by its prefix.
bool IsLoopbackName(std::string_view name) { return name == "lo" || name.starts_with("Loopback"); }

void CopyCounters(NetworkInterface& n, const NetIOCounters& c) {
  n.RXBytes = c.bytes_recv;
  n.TXBytes = c.bytes_sent;
  n.RXErrors = c.errin;
  n.TXErrors = c.errout;
  n.DropsIn = c.dropin;
  n.DropsOut = c.dropout;
}

std::string NoteOf(std::string_view prefix, const Error& e) { return std::string(prefix) + e.message(); }

}  // namespace

// Chosen when the binary is compiled, so it describes the build and not the machine: a 32-bit x86
// build on a 64-bit host reports "386".
std::string_view BuildArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::optional<std::string> ReadSysfsString(const std::string& path) {
  // A sysfs attribute is at most a page and comes in one read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[4096];
  ssize_t n;
  // A signal can interrupt the read before any data arrives; that is retried and not taken for a
  // missing value.
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // Some attributes open but fail on read, such as the speed of an interface whose link is down.
  // These count as having no value, like an empty file.
  if (n <= 0) return std::nullopt;
  // Attributes usually end in a newline, so "1500\n" becomes "1500" before callers compare or
  // parse it.
  std::string_view t = TrimSpace(std::string_view(buf, static_cast<size_t>(n)));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A missing file and text that doesn't parse both give nullopt, so callers can't tell them apart.
std::optional<uint64_t> ReadSysfsUint(const std::string& path) {
  auto text = ReadSysfsString(path);
  if (!text) return std::nullopt;
  auto v = ParseUint(*text, 10);
  if (!v) return std::nullopt;
  return *v;
}

// The age is reported in whole seconds but compared at full precision: 15.9 s against a bound of
// 15 s reports 15 and is stale. A clock that stepped back gives age zero, which is not stale under
// a positive bound.
HostFreshness FreshnessFrom(Time t, Time now, Duration bound) {
  Duration age = now.Sub(t);
  if (age.count() < 0) age = Duration();
  return HostFreshness{t.UTC(), age.count() / Duration::Seconds(1).count(), age > bound};
}

// Call once per snapshot, because the totals are added to and a second call would double them. A
// counter going from 3000 to 8000 over 2.5 s gives 2000 bytes per second.
void ApplyNetworkRates(Snapshot& current, const Snapshot& previous) {
  // A zero time marks a snapshot that was never collected, as on the first refresh, so there is
  // nothing to compare with.
  if (current.CollectedAt.IsZero() || previous.CollectedAt.IsZero()) return;
  double elapsed = static_cast<double>(current.CollectedAt.Sub(previous.CollectedAt).count()) / 1e9;
  // Two samples at the same instant would divide by zero, and a backward clock would give a
  // negative rate that doesn't fit the unsigned result.
  if (elapsed <= 0) return;
  // The keys view names owned by previous, which outlives this map.
  std::map<std::string_view, const NetworkInterface*> prev;
  for (const NetworkInterface& n : previous.Network) prev[n.Name] = &n;
  auto rate = [elapsed](uint64_t now, uint64_t before) -> uint64_t {
    if (now < before) return 0;  // a reset, a wrap or a new interface of the same name
    return static_cast<uint64_t>(static_cast<double>(now - before) / elapsed);
  };
  for (NetworkInterface& n : current.Network) {
    auto it = prev.find(n.Name);
    // An interface absent from the previous sample has no baseline, so it adds nothing to the
    // total rates.
    if (it == prev.end()) continue;
    n.RXBytesPerSecond = rate(n.RXBytes, it->second->RXBytes);
    n.TXBytesPerSecond = rate(n.TXBytes, it->second->TXBytes);
    current.Totals.NetworkRXBytesPerSecond += n.RXBytesPerSecond;
    current.Totals.NetworkTXBytesPerSecond += n.TXBytesPerSecond;
  }
}

// A null source selects LinuxHostSource. sys_root is put in front of paths starting with "/sys",
// so an empty string reads the real sysfs and a directory reads a tree below it. It isn't passed
// to the source.
Collector::Collector(Duration stale_after, std::shared_ptr<HostSource> source, std::string sys_root,
                     const Clock& clock)
    : stale_after_(stale_after.count() > 0 ? stale_after : kDefaultStaleAfter),
      source_(source ? std::move(source) : std::make_shared<LinuxHostSource>()),
      sys_root_(std::move(sys_root)),
      clock_(clock) {}

Collected Collector::Snapshot(const Context& ctx) {
  Collected out;
  {
    // Copies under the reader lock, then decides and collects without it; Refresh takes mu_
    // itself, so the lock must be gone by then.
    ReaderMutexLock lock(mu_);
    out.snapshot = last_;
    out.status = last_err_;
  }
  Time now = clock_.Now();
  if (!out.snapshot.CollectedAt.IsZero() && now.Sub(out.snapshot.CollectedAt) <= stale_after_) {
    // The stored freshness was computed at collection time with age zero, so it is worked out
    // again for this moment.
    out.snapshot.Freshness = FreshnessFrom(out.snapshot.CollectedAt, now, stale_after_);
    return out;
  }
  return Refresh(ctx);
}

// Collect runs without mu_, so readers can still get the old sample while the host is being
// queried. Overlapping calls may each collect, and the last to take the writer lock decides what
// is stored.
Collected Collector::Refresh(const Context&) {
  metrics::Snapshot previous;
  {
    ReaderMutexLock lock(mu_);
    previous = last_;
  }
  Collected out;
  out.snapshot = Collect();
  // Must come before last_ is replaced and out is returned, so that the stored and returned
  // samples carry the same rates.
  ApplyNetworkRates(out.snapshot, previous);
  WriterMutexLock lock(mu_);
  last_ = out.snapshot;
  last_err_ = out.status;
  return out;
}

// Each section stands alone: a failure adds a note and leaves that section's fields at their
// defaults. Callers should read Notes before taking a zero as a measurement.
metrics::Snapshot Collector::Collect() {
  metrics::Snapshot s;
  s.CollectedAt = clock_.Now().UTC();
  s.Freshness = FreshnessFrom(s.CollectedAt, s.CollectedAt, stale_after_);
  HostSource& src = *source_;

  if (auto h = src.Host()) {
    s.Identity = {h->hostname, h->os, h->platform, h->platform_version, h->kernel, std::string(BuildArchitecture()),
                  h->uptime_seconds};
  } else {
    s.Notes.push_back(NoteOf("host identity unavailable: ", h.error()));
  }

  if (auto cpus = src.CPUs()) {
    if (!cpus->empty()) {
      // The first entry describes the whole machine; later entries are ignored. Threads comes from
      // UsableCPUs and not from the source.
      const CPUInfoEntry& c = cpus->front();
      s.CPU.Model = c.model;
      s.CPU.Vendor = c.vendor;
      s.CPU.Cores = c.cores;
      s.CPU.FrequencyMHz = c.mhz;
      s.CPU.CacheSizeKB = c.cache_size_kb;
      s.CPU.Threads = UsableCPUs();
    }
  } else {
    s.Notes.push_back(NoteOf("cpu inventory unavailable: ", cpus.error()));
  }

  if (auto pct = src.CPUPercent()) {
    // An empty list leaves the usage at its default and adds no note, as the call itself
    // succeeded.
    if (!pct->empty()) s.CPU.UsagePercent = s.Totals.CPUUsagePercent = pct->front();
  } else {
    s.Notes.push_back(NoteOf("cpu usage unavailable: ", pct.error()));
  }

  if (auto m = src.Memory()) {
    s.Memory.TotalBytes = m->total;
    s.Memory.UsedBytes = m->used;
    s.Memory.AvailableBytes = m->available;
    s.Memory.UsedPercent = m->used_percent;
    // Type and module count come from sysfs, not from the source, and are looked up only when the
    // source could report memory.
    s.Memory.Type = DetectMemoryType();
    s.Memory.Modules = DetectMemoryModules();
    s.Totals.MemoryUsagePercent = m->used_percent;
  } else {
    s.Notes.push_back(NoteOf("memory telemetry unavailable: ", m.error()));
  }

  if (auto d = src.Usage("/")) {
    s.Storage.push_back(
        StorageDevice{"/", "/", DetectDiskType(), d->fstype, d->total, d->used, d->free, d->used_percent});
    s.Storage.MarkSet();
    s.Totals.DiskUsagePercent = d->used_percent;
  } else {
    s.Notes.push_back(NoteOf("storage telemetry unavailable: ", d.error()));
  }

  auto ifs = src.Interfaces();
  // The counters list is read only for interfaces whose counters did not
  // come with them.
  bool all_counted = ifs && std::all_of(ifs->begin(), ifs->end(), [](const NetInterface& i) {
                       return i.counters || IsLoopbackName(i.name);
                     });
  std::map<std::string, NetIOCounters, std::less<>> counters;
  bool counters_read = false;
  auto read_counters = [&] {
    if (counters_read) return;
    // Set before the call, so a failed read is not repeated and its note appears once, though the
    // fallback below asks again.
    counters_read = true;
    if (auto io = src.IOCounters()) {
      // The name is copied into the key before the assignment moves c. If a name occurs twice, the
      // later entry wins.
      for (NetIOCounters& c : *io) counters[c.name] = std::move(c);
    } else {
      s.Notes.push_back(NoteOf("network counters unavailable: ", io.error()));
    }
  };
  if (!all_counted) read_counters();

  if (ifs) {
    // Runs only after a successful listing, so a failed one doesn't empty the kind cache.
    KeepKinds(*ifs);
    for (const NetInterface& i : *ifs) {
      if (IsLoopbackName(i.name)) continue;
      NetworkInterface n;
      n.Name = i.name;
      n.MACAddress = i.hardware_addr;
      n.MTU = i.mtu;
      n.IsUp = std::any_of(i.flags.begin(), i.flags.end(), [](const std::string& f) { return EqualFoldAscii(f, "up"); });
      n.IPAddresses.insert(n.IPAddresses.end(), i.addrs.begin(), i.addrs.end());
      // Records that counters were found, not that they are nonzero. An idle interface with all
      // zeros is still counted and needs no statistics files.
      bool counted = i.counters.has_value();
      if (counted) {
        CopyCounters(n, *i.counters);
      } else if (auto c = counters.find(i.name); c != counters.end()) {
        counted = true;
        CopyCounters(n, c->second);
      }
      EnrichInterface(n, counted, i);
      s.Network.push_back(std::move(n));
    }
    if (!s.Network.empty()) s.Network.MarkSet();
  } else {
    s.Notes.push_back(NoteOf("network interfaces unavailable: ", ifs.error()));
  }

  // Covers a failed listing as well as one that held nothing but loopback. The counters may not
  // have been read in the second case.
  if (s.Network.empty()) {
    read_counters();
    if (auto fallback = SysfsInterfaces(counters)) {
      s.Network = std::move(*fallback);
      s.Network.MarkSet();
      s.Notes.push_back("network interfaces sourced from linux sysfs fallback");
    } else {
      s.Notes.push_back(NoteOf("network sysfs fallback unavailable: ", fallback.error()));
    }
  }

  // Summed after either route has filled the list, so both give totals the same way. Loopback
  // traffic is left out because both routes skip it.
  for (const NetworkInterface& n : s.Network) {
    s.Totals.NetworkRXBytes += n.RXBytes;
    s.Totals.NetworkTXBytes += n.TXBytes;
  }
  return s;
}

// An entry survives only if a live interface matches both name and index. If eth0 comes back with
// index 7 instead of 3, the entry for 3 goes, and the cache can't grow as interfaces come and go.
void Collector::KeepKinds(const std::vector<NetInterface>& live) {
  MutexLock lock(kinds_mu_);
  std::erase_if(kinds_, [&](const auto& kv) {
    return std::none_of(live.begin(), live.end(),
                        [&](const NetInterface& i) { return i.index == kv.first.second && i.name == kv.first.first; });
  });
}

void Collector::EnrichInterface(NetworkInterface& n, bool counted, const NetInterface& source) {
  // An empty name would make dir the class directory itself.
  if (n.Name.empty()) return;
  int64_t index = source.index;
  std::string dir = sys_root_ + "/sys/class/net/" + n.Name;
  // The source's value wins, and the file is read only when it is missing.
  if (auto op = source.oper_state ? std::optional<std::string>(*source.oper_state) : ReadSysfsString(dir + "/operstate")) {
    n.OperState = *op;
    // Drivers that don't track link state report "unknown", so it counts as up. The state only
    // raises IsUp: "down" does not clear a flag the source reported.
    if (*op == "up" || *op == "unknown") n.IsUp = true;
  }
  if (auto speed = source.speed_mbps ? source.speed_mbps : ReadSysfsUint(dir + "/speed"); speed && *speed != 0) {
    n.SpeedMbps = *speed;
  }
  // The source's counters are the kernel's statistics files read another
  // way; only an interface the source did not count reads them here.
  if (!counted) {
    std::pair<uint64_t*, const char*> files[] = {{&n.RXBytes, "rx_bytes"},   {&n.TXBytes, "tx_bytes"},
                                                 {&n.RXErrors, "rx_errors"}, {&n.TXErrors, "tx_errors"},
                                                 {&n.DropsIn, "rx_dropped"}, {&n.DropsOut, "tx_dropped"}};
    for (auto [field, file] : files) {
      if (*field != 0) continue;
      if (auto v = ReadSysfsUint(dir + "/statistics/" + file)) *field = *v;
    }
  }
  // What a device is ("device" and "bridge" entries) does not change for
  // the life of its index: looked at once per interface, not per refresh.
  if (index > 0) {
    // The lock covers just the map lookup. Detection below touches the file system without it, so
    // two threads may both detect a kind, and the later write stands.
    MutexLock lock(kinds_mu_);
    auto it = kinds_.find({n.Name, index});
    if (it != kinds_.end()) n.Kind = it->second;
  }
  if (n.Kind.empty()) {
    n.Kind = DetectInterfaceKind(dir, n.Name);
    // Without a positive index the kind isn't cached, since a name alone could later belong to
    // another device.
    if (index > 0) {
      MutexLock lock(kinds_mu_);
      kinds_[{n.Name, index}] = n.Kind;
    }
  }
  n.IsPhysical = n.Kind == "physical";
}

Result<std::vector<NetworkInterface>> Collector::SysfsInterfaces(
    const std::map<std::string, NetIOCounters, std::less<>>& counters) {
  std::string root = sys_root_ + "/sys/class/net";
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  // The only failure returned to Collect, which turns it into a note. An attribute missing under
  // an interface just leaves its field unset.
  if (ec) return Fail(fmt::format("read {}: {}", root, ec.message()));
  std::vector<std::string> names;
  for (const auto& e : it) names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting keeps the interface order steady between samples.
  std::sort(names.begin(), names.end());
  std::vector<NetworkInterface> out;
  for (const std::string& name : names) {
    if (IsLoopbackName(name)) continue;
    NetworkInterface n;
    n.Name = name;
    std::string dir = root + "/" + name;
    if (auto mac = ReadSysfsString(dir + "/address")) n.MACAddress = *mac;
    if (auto mtu = ReadSysfsUint(dir + "/mtu")) n.MTU = static_cast<int64_t>(*mtu);
    auto c = counters.find(name);
    bool counted = c != counters.end();
    if (counted) CopyCounters(n, c->second);
    // The empty source carries no state or speed, so both are read from sysfs. It has no flags
    // either, so IsUp can come only from operstate.
    EnrichInterface(n, counted, NetInterface{});
    out.push_back(std::move(n));
  }
  return out;
}

// What sysfs shows outranks the name: a bridge called "veth-lan" is still a bridge, and anything
// with a device entry is physical. Names decide the rest regardless of case, so "WG0" is a tunnel,
// and "tailscale" may appear anywhere in the name.
std::string Collector::DetectInterfaceKind(const std::string& dir, std::string_view name) const {
  if (Exists(dir + "/device")) return "physical";
  if (Exists(dir + "/bridge")) return "bridge";
  std::string lower = AsciiLower(name);
  if (lower.starts_with("veth")) return "veth";
  if (lower.starts_with("docker") || lower.starts_with("br-")) return "bridge";
  if (lower.starts_with("tun") || lower.starts_with("tap") || lower.starts_with("wg") ||
      lower.find("tailscale") != std::string::npos) {
    return "tunnel";
  }
  return "virtual";
}

// The first module stands for all of them. The match is by substring, so "Unbuffered-DDR4" gives
// "DDR4", and a missing file or any other type gives "unknown".
std::string Collector::DetectMemoryType() const {
  auto text = ReadTextFile(sys_root_ + "/sys/devices/system/edac/mc/mc0/dimm0/dimm_mem_type");
  if (!text) return "unknown";
  std::string_view t = TrimSpace(*text);
  for (const char* kind : {"DDR5", "DDR4", "DDR3"}) {
    if (t.find(kind) != std::string_view::npos) return kind;
  }
  return "unknown";
}

// Counts entries by prefix, so dimm0, dimm1 and csrow0 give 2. An unreadable directory gives 0, so
// 0 doesn't prove that no modules exist.
int64_t Collector::DetectMemoryModules() const {
  std::error_code ec;
  std::filesystem::directory_iterator it(sys_root_ + "/sys/devices/system/edac/mc/mc0", ec);
  if (ec) return 0;
  int64_t n = 0;
  for (const auto& e : it) {
    if (e.path().filename().string().starts_with("dimm")) n++;
  }
  return n;
}

std::string Collector::DetectDiskType() const {
  // Always sda, whatever device holds the root.
  auto text = ReadTextFile(sys_root_ + "/sys/block/sda/queue/rotational");
  if (!text) return "unknown";
  // Any text other than "0", even an empty one, counts as rotating.
  if (TrimSpace(*text) != "0") return "HDD";
  return Exists(sys_root_ + "/sys/block/nvme0n1") ? "NVMe" : "SSD";
}

// The first error ends the call, and nothing here undoes the registrations already made.
Status HostRelayGauges::Register(MetricsRegistry& r) {
  for (Gauge* g : {&HostCPUUsagePercent, &HostMemoryUsagePercent, &HostDiskUsagePercent}) {
    VELNOR_RETURN_IF_ERROR(r.Register(g));
  }
  for (GaugeVec* v : {&HostNetworkRXBytes, &HostNetworkTXBytes, &HostNetworkRXErrors, &HostNetworkTXErrors,
                      &HostNetworkDropsIn, &HostNetworkDropsOut, &RelayConnectionsActive, &RelayBandwidthInBytes,
                      &RelayBandwidthOutBytes, &RelayLatencyP95Ms, &RelayHandshakesTotal}) {
    VELNOR_RETURN_IF_ERROR(r.Register(v));
  }
  return Ok();
}

void SampleHost(const Context& ctx, Collector& collector, core::StructuredLogger* logger, HostRelayGauges& g) {
  Collected c = collector.Refresh(ctx);
  if (!c.status) {
    // The gauges keep their last values after a failed refresh. The logger may be null, which only
    // drops the warning.
    if (logger != nullptr) logger->Warn("host_telemetry_sample_failed", {{"error", c.status.error()}});
    return;
  }
  const Snapshot* snap = &c.snapshot;
  g.HostCPUUsagePercent.Set(snap->Totals.CPUUsagePercent);
  g.HostMemoryUsagePercent.Set(snap->Totals.MemoryUsagePercent);
  g.HostDiskUsagePercent.Set(snap->Totals.DiskUsagePercent);
  // Counters are set as absolute values, so a reset on the host simply lowers the gauge. The name
  // is the single label value, so these families must be declared with exactly one label.
  for (const NetworkInterface& n : snap->Network) {
    std::string_view name = n.Name;
    g.HostNetworkRXBytes.WithLabelValues({name}).Set(static_cast<double>(n.RXBytes));
    g.HostNetworkTXBytes.WithLabelValues({name}).Set(static_cast<double>(n.TXBytes));
    g.HostNetworkRXErrors.WithLabelValues({name}).Set(static_cast<double>(n.RXErrors));
    g.HostNetworkTXErrors.WithLabelValues({name}).Set(static_cast<double>(n.TXErrors));
    g.HostNetworkDropsIn.WithLabelValues({name}).Set(static_cast<double>(n.DropsIn));
    g.HostNetworkDropsOut.WithLabelValues({name}).Set(static_cast<double>(n.DropsOut));
  }
}

Task StartHostSampler(const Context& ctx, std::unique_ptr<Ticker> ticker, Collector& collector,
                      core::StructuredLogger* logger, HostRelayGauges& gauges) {
  // The task copies ctx and owns the ticker, but refers to collector, gauges and logger, which
  // must outlive it.
  return Task([ctx, ticker = std::move(ticker), &collector, logger, &gauges] {
    // Samples once before waiting, so the gauges don't stay empty for the first interval.
    SampleHost(ctx, collector, logger, gauges);
    while (ticker->Wait(ctx)) SampleHost(ctx, collector, logger, gauges);
  });
}

}  // namespace velnor::metrics
