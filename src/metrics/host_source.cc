#include "metrics/host_source.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "base/strconv.h"
#include "base/strings.h"

namespace velnor::metrics {
namespace {

int CountUsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

// Counted before main, as the process starts.
const int kUsableCPUs = CountUsableCPUs();

// The next line of text (without its line feed), advancing text.
std::string_view NextLine(std::string_view& text) {
  size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  return line;
}

// The whitespace-separated fields of line.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

uint64_t U64(std::string_view s) {
  auto v = ParseUint(s, 10);
  return v ? *v : 0;
}

double F64(std::string_view s) {
  std::string t(TrimSpace(s));
  if (t.empty()) return 0;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  return end != t.c_str() && std::isfinite(d) ? d : 0;
}

std::string Unquote(std::string_view v) {
  v = TrimSpace(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return std::string(v);
}

Error Errno(std::string_view what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  int bits = 0;
  if (mask->sa_family == AF_INET) {
    uint32_t m = reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr;
    bits = std::popcount(m);
  } else if (mask->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    for (int i = 0; i < 16; i++) bits += std::popcount(static_cast<unsigned>(a[i]));
  }
  return bits;
}

std::vector<std::string> FlagWords(unsigned flags) {
  std::vector<std::string> out;
  if (flags & IFF_UP) out.push_back("up");
  if (flags & IFF_BROADCAST) out.push_back("broadcast");
  if (flags & IFF_LOOPBACK) out.push_back("loopback");
  if (flags & IFF_POINTOPOINT) out.push_back("pointtopoint");
  if (flags & IFF_MULTICAST) out.push_back("multicast");
  if (flags & IFF_RUNNING) out.push_back("running");
  return out;
}

}  // namespace

int UsableCPUs() { return kUsableCPUs; }

Result<std::string> ReadTextFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open " + path));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Errno("read " + path);
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::vector<CPUInfoEntry> ParseCPUInfo(std::string_view text) {
  std::vector<CPUInfoEntry> out;
  bool open = false;
  while (!text.empty()) {
    std::string_view line = NextLine(text);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      if (TrimSpace(line).empty()) open = false;
      continue;
    }
    std::string_view key = TrimSpace(line.substr(0, colon));
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (key == "processor") {
      out.emplace_back();
      open = true;
      continue;
    }
    if (!open) {
      if (out.empty()) out.emplace_back();
      open = true;
    }
    CPUInfoEntry& e = out.back();
    if (key == "model name") e.model = std::string(value);
    else if (key == "vendor_id") e.vendor = std::string(value);
    else if (key == "cpu cores") e.cores = static_cast<int64_t>(U64(value));
    else if (key == "cpu MHz") e.mhz = F64(value);
    else if (key == "cache size") {
      auto f = Fields(value);
      if (!f.empty()) e.cache_size_kb = static_cast<int64_t>(U64(f[0]));
    }
  }
  return out;
}

bool ParseProcStat(std::string_view text, uint64_t* total, uint64_t* idle) {
  while (!text.empty()) {
    auto f = Fields(NextLine(text));
    if (f.empty() || f[0] != "cpu") continue;
    uint64_t v[8] = {};
    for (size_t i = 0; i < 8 && i + 1 < f.size(); i++) v[i] = U64(f[i + 1]);
    uint64_t t = 0;
    for (uint64_t x : v) t += x;
    *total = t;
    *idle = v[3] + v[4];
    return true;
  }
  return false;
}

bool ParseMeminfo(std::string_view text, VirtualMemory* out) {
  uint64_t total = 0, avail = 0, free = 0, buffers = 0, cached = 0;
  bool has_total = false, has_avail = false;
  while (!text.empty()) {
    auto f = Fields(NextLine(text));
    if (f.size() < 2) continue;
    uint64_t kb = U64(f[1]);
    if (kb > UINT64_MAX / 1024) kb = UINT64_MAX / 1024;
    uint64_t bytes = kb * 1024;
    if (f[0] == "MemTotal:") total = bytes, has_total = true;
    else if (f[0] == "MemAvailable:") avail = bytes, has_avail = true;
    else if (f[0] == "MemFree:") free = bytes;
    else if (f[0] == "Buffers:") buffers = bytes;
    else if (f[0] == "Cached:") cached = bytes;
  }
  if (!has_total || total == 0) return false;
  if (!has_avail) avail = free + buffers + cached;
  if (avail > total) avail = total;
  out->total = total;
  out->available = avail;
  out->used = total - avail;
  out->used_percent = static_cast<double>(out->used) / static_cast<double>(total) * 100;
  return true;
}

std::vector<NetIOCounters> ParseNetDev(std::string_view text) {
  std::vector<NetIOCounters> out;
  while (!text.empty()) {
    std::string_view line = NextLine(text);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two heading lines
    std::string_view name = TrimSpace(line.substr(0, colon));
    auto f = Fields(line.substr(colon + 1));
    if (name.empty() || f.size() < 12) continue;
    NetIOCounters c;
    c.name = std::string(name);
    c.bytes_recv = U64(f[0]);
    c.errin = U64(f[2]);
    c.dropin = U64(f[3]);
    c.bytes_sent = U64(f[8]);
    c.errout = U64(f[10]);
    c.dropout = U64(f[11]);
    out.push_back(std::move(c));
  }
  return out;
}

void ParseOSRelease(std::string_view text, std::string* id, std::string* version) {
  while (!text.empty()) {
    std::string_view line = TrimSpace(NextLine(text));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.starts_with("#")) continue;
    std::string_view key = line.substr(0, eq);
    if (key == "ID") *id = Unquote(line.substr(eq + 1));
    else if (key == "VERSION_ID") *version = Unquote(line.substr(eq + 1));
  }
}

std::string ParseMountType(std::string_view text, std::string_view mountpoint) {
  std::string type;
  while (!text.empty()) {
    auto f = Fields(NextLine(text));
    if (f.size() >= 3 && f[1] == mountpoint) type = std::string(f[2]);
  }
  return type;
}

Result<HostInfo> LinuxHostSource::Host() {
  struct utsname u {};
  if (::uname(&u) != 0) return Fail(Errno("uname"));
  HostInfo h;
  h.hostname = u.nodename;
  h.kernel = u.release;
  h.os = AsciiLower(u.sysname);
  if (auto rel = ReadTextFile(root_ + "/etc/os-release")) ParseOSRelease(*rel, &h.platform, &h.platform_version);
  VELNOR_ASSIGN_OR_RETURN(std::string up, ReadTextFile(root_ + "/proc/uptime"));
  auto f = Fields(up);
  if (f.empty()) return Fail("parse " + root_ + "/proc/uptime: empty");
  double secs = F64(f[0]);
  h.uptime_seconds = secs > 0 ? static_cast<uint64_t>(secs) : 0;
  return h;
}

Result<std::vector<CPUInfoEntry>> LinuxHostSource::CPUs() {
  VELNOR_ASSIGN_OR_RETURN(std::string text, ReadTextFile(root_ + "/proc/cpuinfo"));
  return ParseCPUInfo(text);
}

Result<std::vector<double>> LinuxHostSource::CPUPercent() {
  VELNOR_ASSIGN_OR_RETURN(std::string text, ReadTextFile(root_ + "/proc/stat"));
  uint64_t total = 0, idle = 0;
  if (!ParseProcStat(text, &total, &idle)) return Fail("parse " + root_ + "/proc/stat: no cpu line");
  MutexLock lock(mu_);
  double pct = 0;
  if (total >= prev_total_ && idle >= prev_idle_ && total > prev_total_) {
    uint64_t dt = total - prev_total_;
    uint64_t di = std::min(idle - prev_idle_, dt);
    pct = static_cast<double>(dt - di) / static_cast<double>(dt) * 100;
  }
  prev_total_ = total;
  prev_idle_ = idle;
  return std::vector<double>{pct};
}

Result<VirtualMemory> LinuxHostSource::Memory() {
  VELNOR_ASSIGN_OR_RETURN(std::string text, ReadTextFile(root_ + "/proc/meminfo"));
  VirtualMemory m;
  if (!ParseMeminfo(text, &m)) return Fail("parse " + root_ + "/proc/meminfo: no MemTotal");
  return m;
}

Result<DiskUsage> LinuxHostSource::Usage(std::string_view path) {
  std::string full = root_ + std::string(path);
  struct statvfs fs {};
  if (::statvfs(full.c_str(), &fs) != 0) return Fail(Errno("statvfs " + full));
  DiskUsage d;
  uint64_t frsize = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  d.total = static_cast<uint64_t>(fs.f_blocks) * frsize;
  d.free = static_cast<uint64_t>(fs.f_bavail) * frsize;
  d.used = static_cast<uint64_t>(fs.f_blocks - fs.f_bfree) * frsize;
  // As df counts Use%: of the space a user could have.
  d.used_percent = d.used + d.free > 0 ? static_cast<double>(d.used) / static_cast<double>(d.used + d.free) * 100 : 0;
  if (auto mounts = ReadTextFile(root_ + "/proc/mounts")) d.fstype = ParseMountType(*mounts, path);
  return d;
}

Result<std::vector<NetIOCounters>> LinuxHostSource::IOCounters() {
  VELNOR_ASSIGN_OR_RETURN(std::string text, ReadTextFile(root_ + "/proc/net/dev"));
  return ParseNetDev(text);
}

Result<std::vector<NetInterface>> LinuxHostSource::Interfaces() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(Errno("getifaddrs"));
  std::vector<NetInterface> out;
  std::map<std::string, size_t, std::less<>> index;
  auto entry = [&](const char* name) -> NetInterface& {
    auto it = index.find(std::string_view(name));
    if (it != index.end()) return out[it->second];
    index.emplace(name, out.size());
    NetInterface n;
    n.name = name;
    out.push_back(std::move(n));
    return out.back();
  };
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    NetInterface& n = entry(a->ifa_name);
    if (a->ifa_addr == nullptr) continue;
    int family = a->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      n.flags = FlagWords(a->ifa_flags);
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      n.index = ll->sll_ifindex;
      std::string mac;
      for (int i = 0; i < ll->sll_halen && i < 8; i++) {
        mac += fmt::format("{}{:02x}", i ? ":" : "", ll->sll_addr[i]);
      }
      // An all-zero address (loopback, tunnels) is no hardware address.
      if (mac.find_first_not_of("0:") != std::string::npos) n.hardware_addr = mac;
      if (sock >= 0) {
        struct ifreq req {};
        std::strncpy(req.ifr_name, a->ifa_name, IFNAMSIZ - 1);
        if (::ioctl(sock, SIOCGIFMTU, &req) == 0) n.mtu = req.ifr_mtu;
      }
    } else if (family == AF_INET || family == AF_INET6) {
      if (n.flags.empty()) n.flags = FlagWords(a->ifa_flags);
      char buf[INET6_ADDRSTRLEN] = {};
      const void* src = family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr);
      if (::inet_ntop(family, src, buf, sizeof buf) != nullptr) {
        n.addrs.push_back(fmt::format("{}/{}", buf, PrefixLength(a->ifa_netmask)));
      }
    }
  }
  if (sock >= 0) ::close(sock);
  ::freeifaddrs(list);
  return out;
}

}  // namespace velnor::metrics
