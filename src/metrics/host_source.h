// The host statistics source: this program's own reader of the Linux files
// under /proc and /etc (below an injectable root, so tests run on fixture
// trees) and of uname, statvfs and the kernel's link and address dumps
// (rtnetlink). The parse functions take the
// files' text and never fail on malformed input: they skip what they cannot
// read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace velnor::metrics {

struct HostInfo {
  std::string hostname, os, platform, platform_version, kernel;
  uint64_t uptime_seconds = 0;
};

struct CPUInfoEntry {
  std::string model, vendor;
  int64_t cores = 0;
  double mhz = 0;
  int64_t cache_size_kb = 0;
};

struct VirtualMemory {
  uint64_t total = 0, available = 0, used = 0;
  double used_percent = 0;
};

struct DiskUsage {
  std::string fstype;
  uint64_t total = 0, free = 0, used = 0;
  double used_percent = 0;
};

struct NetIOCounters {
  std::string name;
  uint64_t bytes_sent = 0, bytes_recv = 0, errin = 0, errout = 0, dropin = 0, dropout = 0;
};

struct NetInterface {
  std::string name;
  int64_t index = 0;  // the kernel's interface index, 0 when unknown
  int64_t mtu = 0;
  std::string hardware_addr;
  std::vector<std::string> flags;  // "up", "broadcast", "loopback", ...
  std::vector<std::string> addrs;  // "address/prefix"
  // What a source read with the link itself, so the collector need not
  // read it again elsewhere: the kernel's counters (as /proc/net/dev
  // shows them), its operational state (as sysfs "operstate" does) and its
  // speed in Mbit/s (as sysfs "speed" does; 0 when it shows none).
  std::optional<NetIOCounters> counters;
  std::optional<std::string> oper_state;
  std::optional<uint64_t> speed_mbps;
};

// Each operation may fail on its own. Implementations are safe for
// concurrent use.
class HostSource {
 public:
  virtual ~HostSource() = default;
  virtual Result<HostInfo> Host() = 0;
  // One entry per logical processor, in the kernel's order.
  virtual Result<std::vector<CPUInfoEntry>> CPUs() = 0;
  // Overall busy share of all processors since the previous call (since
  // boot for the first), one value.
  virtual Result<std::vector<double>> CPUPercent() = 0;
  virtual Result<VirtualMemory> Memory() = 0;
  virtual Result<DiskUsage> Usage(std::string_view path) = 0;
  virtual Result<std::vector<NetIOCounters>> IOCounters() = 0;
  virtual Result<std::vector<NetInterface>> Interfaces() = 0;
};

// The Linux source. root prefixes every file path ("" for the real host);
// statvfs looks at root + path. Interfaces come from one link dump and one
// address dump of the process's network namespace, each link with its
// counters and operational state.
class LinuxHostSource : public HostSource {
 public:
  explicit LinuxHostSource(std::string root = "") : root_(std::move(root)) {}
  Result<HostInfo> Host() override;
  Result<std::vector<CPUInfoEntry>> CPUs() override;
  Result<std::vector<double>> CPUPercent() override;
  Result<VirtualMemory> Memory() override;
  Result<DiskUsage> Usage(std::string_view path) override;
  Result<std::vector<NetIOCounters>> IOCounters() override;
  Result<std::vector<NetInterface>> Interfaces() override;

 private:
  std::string root_;
  Mutex mu_;
  uint64_t prev_total_ GUARDED_BY(mu_) = 0;
  uint64_t prev_idle_ GUARDED_BY(mu_) = 0;
};

// The number of processors this process may run on, counted once at
// process start (at least 1).
int UsableCPUs();

// The text of a file, or an error naming it.
Result<std::string> ReadTextFile(const std::string& path);

// Parsers of the files' text.
std::vector<CPUInfoEntry> ParseCPUInfo(std::string_view text);
// The "cpu" line of /proc/stat: the sum of its first eight fields and the
// idle share (idle + iowait); false when there is no such line.
bool ParseProcStat(std::string_view text, uint64_t* total, uint64_t* idle);
// used = total - available (MemAvailable, else free + buffers + cached);
// false without MemTotal.
bool ParseMeminfo(std::string_view text, VirtualMemory* out);
std::vector<NetIOCounters> ParseNetDev(std::string_view text);
// ID and VERSION_ID of os-release.
void ParseOSRelease(std::string_view text, std::string* id, std::string* version);
// The file-system type of the last mount of mountpoint in /proc/mounts.
std::string ParseMountType(std::string_view text, std::string_view mountpoint);

}  // namespace velnor::metrics
