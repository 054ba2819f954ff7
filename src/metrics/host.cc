#include "metrics/host.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/strings.h"

namespace velnor::metrics {
namespace {

Result<std::string> ReadText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

ProcHostCollector::ProcHostCollector(Duration stale_after, const Clock& clock, std::string proc_root,
                                     std::string disk_path)
    : stale_after_(stale_after), clock_(clock), proc_root_(std::move(proc_root)), disk_path_(std::move(disk_path)) {}

Result<HostSnapshot> ProcHostCollector::Refresh(const Context&) {
  MutexLock lock(mu_);
  Time now = clock_.Now();
  if (last_ && now.Sub(last_at_) < stale_after_) return *last_;
  last_ = CollectLocked();
  last_at_ = now;
  return *last_;
}

Result<HostSnapshot> ProcHostCollector::CollectLocked() {
  HostSnapshot snap;
  snap.CollectedAt = clock_.Now();

  VELNOR_ASSIGN_OR_RETURN(std::string stat, ReadText(proc_root_ + "/stat"));
  {
    std::istringstream in(stat);
    std::string cpu;
    uint64_t f[8] = {};
    in >> cpu;
    for (uint64_t& v : f) in >> v;
    if (cpu != "cpu" || !in) return Fail("parse " + proc_root_ + "/stat: no cpu line");
    uint64_t total = 0;
    for (uint64_t v : f) total += v;
    uint64_t idle = f[3] + f[4];
    uint64_t dt = total - prev_total_;
    uint64_t di = idle - prev_idle_;
    if (total < prev_total_ || idle < prev_idle_ || dt == 0) {
      snap.Totals.CPUUsagePercent = 0;
    } else {
      snap.Totals.CPUUsagePercent = static_cast<double>(dt - std::min(di, dt)) / static_cast<double>(dt) * 100;
    }
    prev_total_ = total;
    prev_idle_ = idle;
  }

  VELNOR_ASSIGN_OR_RETURN(std::string meminfo, ReadText(proc_root_ + "/meminfo"));
  {
    std::istringstream in(meminfo);
    std::string key;
    uint64_t value = 0;
    uint64_t total = 0, avail = 0, free = 0, buffers = 0, cached = 0;
    bool has_avail = false;
    std::string unit;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      if (!(ls >> key >> value)) continue;
      if (key == "MemTotal:") total = value;
      if (key == "MemAvailable:") avail = value, has_avail = true;
      if (key == "MemFree:") free = value;
      if (key == "Buffers:") buffers = value;
      if (key == "Cached:") cached = value;
    }
    if (total == 0) return Fail("parse " + proc_root_ + "/meminfo: no MemTotal");
    if (!has_avail) avail = free + buffers + cached;
    if (avail > total) avail = total;
    snap.Totals.MemoryUsagePercent = static_cast<double>(total - avail) / static_cast<double>(total) * 100;
  }

  struct statvfs fs {};
  if (statvfs(disk_path_.c_str(), &fs) != 0) {
    return Fail(fmt::format("statfs {}: {}", disk_path_, std::strerror(errno)));
  }
  {
    double used = static_cast<double>(fs.f_blocks - fs.f_bfree);
    double avail = static_cast<double>(fs.f_bavail);
    snap.Totals.DiskUsagePercent = used + avail > 0 ? used / (used + avail) * 100 : 0;
  }

  VELNOR_ASSIGN_OR_RETURN(std::string netdev, ReadText(proc_root_ + "/net/dev"));
  {
    std::istringstream in(netdev);
    std::string line;
    while (std::getline(in, line)) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;  // the two heading lines
      HostInterfaceStats s;
      s.Name = std::string(TrimSpace(std::string_view(line).substr(0, colon)));
      std::istringstream fields(line.substr(colon + 1));
      uint64_t v[16] = {};
      size_t got = 0;
      while (got < 16 && fields >> v[got]) got++;
      if (got < 12) continue;
      s.RXBytes = v[0];
      s.RXErrors = v[2];
      s.DropsIn = v[3];
      s.TXBytes = v[8];
      s.TXErrors = v[10];
      s.DropsOut = v[11];
      snap.Network.push_back(std::move(s));
    }
  }
  return snap;
}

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

void SampleHost(const Context& ctx, HostCollector& collector, core::StructuredLogger* logger,
                HostRelayGauges& g) {
  Result<HostSnapshot> snap = collector.Refresh(ctx);
  if (!snap) {
    if (logger != nullptr) logger->Warn("host_telemetry_sample_failed", {{"error", snap.error()}});
    return;
  }
  g.HostCPUUsagePercent.Set(snap->Totals.CPUUsagePercent);
  g.HostMemoryUsagePercent.Set(snap->Totals.MemoryUsagePercent);
  g.HostDiskUsagePercent.Set(snap->Totals.DiskUsagePercent);
  for (const HostInterfaceStats& n : snap->Network) {
    std::string_view name = n.Name;
    g.HostNetworkRXBytes.WithLabelValues({name}).Set(static_cast<double>(n.RXBytes));
    g.HostNetworkTXBytes.WithLabelValues({name}).Set(static_cast<double>(n.TXBytes));
    g.HostNetworkRXErrors.WithLabelValues({name}).Set(static_cast<double>(n.RXErrors));
    g.HostNetworkTXErrors.WithLabelValues({name}).Set(static_cast<double>(n.TXErrors));
    g.HostNetworkDropsIn.WithLabelValues({name}).Set(static_cast<double>(n.DropsIn));
    g.HostNetworkDropsOut.WithLabelValues({name}).Set(static_cast<double>(n.DropsOut));
  }
}

Task StartHostSampler(const Context& ctx, std::unique_ptr<Ticker> ticker, HostCollector& collector,
                      core::StructuredLogger* logger, HostRelayGauges& gauges) {
  return Task([ctx, ticker = std::move(ticker), &collector, logger, &gauges] {
    SampleHost(ctx, collector, logger, gauges);
    while (ticker->Wait(ctx)) SampleHost(ctx, collector, logger, gauges);
  });
}

}  // namespace velnor::metrics
