/*
 * Reads the host's identity, processor, memory, disk and network figures and returns them as plain
 * structs. The file-backed methods load a text with ReadTextFile and pass it to a parser built on
 * NextLine, Fields and U64. CPUPercent alone keeps state between calls, the previous tick counts
 * under the lock. Interfaces runs two netlink dumps over one socket, links before addresses,
 * because addresses are matched to links by the index the first dump recorded. ReadTextFile,
 * NetlinkDump and the system calls report failures through Errno, while the parsers turn
 * unreadable numbers into 0.
 */
#include "metrics/host_source.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_link.h>
#include <linux/sockios.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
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

// Reads the affinity mask rather than the number of installed processors: a process pinned to 4 of
// 16 gets 4. A failed call counts as 1, so callers can divide by the result.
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
  // Without a line feed the rest of the text is the last line and text becomes empty, which ends
  // the callers' loops. "a\n\nb" yields "a", "" and "b"; a final line feed yields no extra line.
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  return line;
}

// The whitespace-separated fields of line.
std::vector<std::string_view> Fields(std::string_view line) {
  // The fields are views into the storage behind line, so that text must outlive them.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
    // Trailing blanks leave j equal to i; the check keeps them from adding an empty field.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// A malformed number becomes 0, so callers cannot tell it from a real zero.
uint64_t U64(std::string_view s) {
  auto v = ParseUint(s, 10);
  return v ? *v : 0;
}

// Copies the text because strtod needs a terminated string. A leading number is enough ("12abc"
// gives 12), while "inf" and "nan", which strtod accepts, become 0.
double F64(std::string_view s) {
  std::string t(TrimSpace(s));
  if (t.empty()) return 0;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  return end != t.c_str() && std::isfinite(d) ? d : 0;
}

// Removes one matching pair of quotes and leaves escapes inside as they are. A lone quote
// character stays, as the size check demands two.
std::string Unquote(std::string_view v) {
  v = TrimSpace(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// Reads errno while formatting, so it has to run before another call, such as close, can overwrite
// it.
Error Errno(std::string_view what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

// Flag bits without a word here are dropped. Interfaces later searches for the word "up" to decide
// whether to ask for a link's speed.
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
    // Reads until end of file instead of asking for the size first, since files under /proc
    // commonly report a size of 0.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before close, which may change errno.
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

// Works as a small state machine: a "processor" line starts an entry, the keys after it fill that
// entry, and a blank line closes the block.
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
    // A key outside a block creates an entry only when there is none yet, so text without
    // "processor" lines still gives one. Otherwise the key goes to the last entry.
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
      // The value carries a unit: "512 KB" is stored as 512.
      auto f = Fields(value);
      if (!f.empty()) e.cache_size_kb = static_cast<int64_t>(U64(f[0]));
    }
  }
  return out;
}

bool ParseProcStat(std::string_view text, uint64_t* total, uint64_t* idle) {
  while (!text.empty()) {
    auto f = Fields(NextLine(text));
    // The exact match picks the line that sums all processors and passes over "cpu0", "cpu1" and
    // so on.
    if (f.empty() || f[0] != "cpu") continue;
    // Columns the line lacks stay 0. The guest columns after the eighth are left out because the
    // kernel already counts guest time in the first two. "cpu 100 0 50 800 50 0 0 0" gives total
    // 1000 and idle 850.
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
    // Capped before the multiplication so that kilobytes times 1024 cannot wrap around.
    if (kb > UINT64_MAX / 1024) kb = UINT64_MAX / 1024;
    uint64_t bytes = kb * 1024;
    if (f[0] == "MemTotal:") total = bytes, has_total = true;
    else if (f[0] == "MemAvailable:") avail = bytes, has_avail = true;
    else if (f[0] == "MemFree:") free = bytes;
    else if (f[0] == "Buffers:") buffers = bytes;
    else if (f[0] == "Cached:") cached = bytes;
  }
  // Rejecting a zero total also protects the division below; out is left untouched on this path.
  if (!has_total || total == 0) return false;
  if (!has_avail) avail = free + buffers + cached;
  // Keeps total - avail from wrapping below zero. With a total of 16000 kB and 4000 kB available,
  // used is 12000 kB and the percentage 75.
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
    // Split at the colon first, because the first counter may follow it without a space, as in
    // "eth0:123". The receive columns are fields 0 to 7 and the transmit columns start at 8.
    auto f = Fields(line.substr(colon + 1));
    // Field 11, the transmit drops, is the highest one read, so a shorter line is skipped whole.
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

// A key that is absent leaves its output as the caller set it; a repeated key takes the last
// value. Keys must match in full, so "ID_LIKE" does not count as "ID".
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
    // Goes on after a match because a later mount covers an earlier one at the same place:
    // "rootfs" and then "ext4" on "/" gives "ext4". No match returns an empty type.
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
  // The release file is optional: when it cannot be read, the platform fields stay empty. A
  // failure of uname or of the uptime file fails the whole call.
  if (auto rel = ReadTextFile(root_ + "/etc/os-release")) ParseOSRelease(*rel, &h.platform, &h.platform_version);
  VELNOR_ASSIGN_OR_RETURN(std::string up, ReadTextFile(root_ + "/proc/uptime"));
  auto f = Fields(up);
  if (f.empty()) return Fail("parse " + root_ + "/proc/uptime: empty");
  double secs = F64(f[0]);
  // The fraction is cut off, so "12345.67" becomes 12345. Negative or unreadable values give 0,
  // which avoids converting a negative double to unsigned.
  h.uptime_seconds = secs > 0 ? static_cast<uint64_t>(secs) : 0;
  return h;
}

Result<std::vector<CPUInfoEntry>> LinuxHostSource::CPUs() {
  VELNOR_ASSIGN_OR_RETURN(std::string text, ReadTextFile(root_ + "/proc/cpuinfo"));
  return ParseCPUInfo(text);
}

// Callers share one baseline, so each call measures from whichever call came last, not from that
// caller's own previous one.
Result<std::vector<double>> LinuxHostSource::CPUPercent() {
  VELNOR_ASSIGN_OR_RETURN(std::string text, ReadTextFile(root_ + "/proc/stat"));
  uint64_t total = 0, idle = 0;
  if (!ParseProcStat(text, &total, &idle)) return Fail("parse " + root_ + "/proc/stat: no cpu line");
  MutexLock lock(mu_);
  double pct = 0;
  // Both counts start at 0, which makes the first call cover the time since boot. From 1000 total
  // and 850 idle to 1200 and 950, dt is 200, di is 100 and the result 50. If either count went
  // backwards, or no tick passed, the result is 0.
  if (total >= prev_total_ && idle >= prev_idle_ && total > prev_total_) {
    uint64_t dt = total - prev_total_;
    // An idle growth above dt would make the unsigned dt - di wrap.
    uint64_t di = std::min(idle - prev_idle_, dt);
    pct = static_cast<double>(dt - di) / static_cast<double>(dt) * 100;
  }
  // Stored even when the result was forced to 0, so the next call starts from the latest reading.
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
  // The block counts are in fragment units; the block size stands in when no fragment size is
  // reported.
  uint64_t frsize = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  d.total = static_cast<uint64_t>(fs.f_blocks) * frsize;
  // Free space is what unprivileged users may take, while used is counted from all free blocks, so
  // the two can add up to less than total. With 100 blocks, 20 free and 15 available, used is 80,
  // free 15 and the percentage 80 / 95, about 84.2.
  d.free = static_cast<uint64_t>(fs.f_bavail) * frsize;
  d.used = static_cast<uint64_t>(fs.f_blocks - fs.f_bfree) * frsize;
  // As df counts Use%: of the space a user could have.
  d.used_percent = d.used + d.free > 0 ? static_cast<double>(d.used) / static_cast<double>(d.used + d.free) * 100 : 0;
  // Looked up by path without the root prefix, as the mounts text is matched on the mountpoint
  // itself. An unreadable file only leaves the type empty.
  if (auto mounts = ReadTextFile(root_ + "/proc/mounts")) d.fstype = ParseMountType(*mounts, path);
  return d;
}

Result<std::vector<NetIOCounters>> LinuxHostSource::IOCounters() {
  VELNOR_ASSIGN_OR_RETURN(std::string text, ReadTextFile(root_ + "/proc/net/dev"));
  return ParseNetDev(text);
}

namespace {

// The operational state's name, as sysfs "operstate" writes it.
std::string OperStateName(uint8_t state) {
  // Indexed by the kernel's operational state number, so the order must not change: 2 is "down"
  // and 6 is "up".
  static constexpr const char* kNames[] = {"unknown", "notpresent", "down", "lowerlayerdown",
                                           "testing", "dormant",    "up"};
  return state < std::size(kNames) ? kNames[state] : "unknown";
}

// One rtnetlink dump (RTM_GETLINK or RTM_GETADDR of every family), each
// answer of type `answer` handed to f. An error of the socket or the
// kernel fails it.
template <typename F>
Status NetlinkDump(int sock, uint16_t type, uint16_t answer, F&& f) {
  struct {
    nlmsghdr h;
    rtgenmsg g;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // The request type doubles as the sequence number. The two dumps on one socket have different
  // types, so the check in the loop below skips answers that belong to the other dump.
  req.h.nlmsg_seq = type;
  req.g.rtgen_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock, &req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Fail(Errno("netlink dump request"));
  }
  // A dump part fills at most a page or two; 32 KiB takes any of them.
  alignas(nlmsghdr) static thread_local char buf[32768];
  // One dump may arrive as several datagrams, each with several messages. The buffer is reused for
  // each, so f must copy whatever it keeps from a message.
  for (;;) {
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(sock, &msg, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("netlink dump"));
    }
    // The tail of a cut datagram is lost, so the dump fails rather than return an incomplete list.
    if (msg.msg_flags & MSG_TRUNC) return Fail("netlink dump: message truncated");
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != type) continue;
      if (h->nlmsg_type == NLMSG_DONE) return Ok();
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Fail("netlink dump: short error");
        if (e->error == 0) return Ok();
        // The kernel sends the error as a negative errno value; the sign is turned so that Errno
        // can name it.
        errno = -e->error;
        return Fail(Errno("netlink dump"));
      }
      if (h->nlmsg_type == answer) f(h);
    }
  }
}

}  // namespace

// Builds the list in three steps: the link dump creates the entries, an ethtool query adds speeds,
// and the address dump attaches addresses. Failure of either dump fails the call, while failure of
// the speed step does not.
Result<std::vector<NetInterface>> LinuxHostSource::Interfaces() {
  int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (sock < 0) return Fail(Errno("netlink socket"));
  std::vector<NetInterface> out;
  std::map<std::string, size_t, std::less<>> by_name;
  std::map<int, size_t> by_index;
  // Finds the entry of a name or appends one. The returned reference holds only until the next
  // append, as out may move its elements; the two maps store positions for that reason.
  auto entry = [&](std::string_view name) -> NetInterface& {
    auto it = by_name.find(name);
    if (it != by_name.end()) return out[it->second];
    by_name.emplace(std::string(name), out.size());
    NetInterface n;
    n.name = std::string(name);
    out.push_back(std::move(n));
    return out.back();
  };
  Status links = NetlinkDump(sock, RTM_GETLINK, RTM_NEWLINK, [&](const nlmsghdr* h) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    std::string_view name;
    std::string mac;
    // These stay unset when the kernel sends no such attribute, so a missing value is not mistaken
    // for a real 0 or an empty state.
    std::optional<int64_t> mtu;
    std::optional<std::string> oper;
    std::optional<NetIOCounters> counters;
    int rest = static_cast<int>(IFLA_PAYLOAD(h));
    for (const rtattr* a = IFLA_RTA(ifi); RTA_OK(a, rest); a = RTA_NEXT(a, rest)) {
      const auto* data = static_cast<const unsigned char*>(RTA_DATA(a));
      size_t size = RTA_PAYLOAD(a);
      switch (a->rta_type) {
        case IFLA_IFNAME:
          // The length is bounded by the attribute's payload and stops at the terminating zero.
          // The view points into the receive buffer; entry copies it.
          name = std::string_view(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
          break;
        case IFLA_ADDRESS:
          // Writes two hex digits per byte with colons between, and stops after eight bytes for
          // longer addresses.
          for (size_t i = 0; i < size && i < 8; i++) mac += fmt::format("{}{:02x}", i ? ":" : "", data[i]);
          break;
        case IFLA_MTU:
          if (size >= sizeof(uint32_t)) {
            uint32_t v;
            std::memcpy(&v, data, sizeof v);
            mtu = v;
          }
          break;
        case IFLA_OPERSTATE:
          if (size >= 1) oper = OperStateName(data[0]);
          break;
        case IFLA_STATS64:
          if (size >= sizeof(rtnl_link_stats64)) {
            rtnl_link_stats64 st;
            // Copied out because attributes are aligned to 4 bytes only, which is not enough for
            // 64-bit fields. A payload shorter than the struct leaves the counters unset.
            std::memcpy(&st, data, sizeof st);
            NetIOCounters c;
            c.bytes_recv = st.rx_bytes;
            c.bytes_sent = st.tx_bytes;
            c.errin = st.rx_errors;
            c.errout = st.tx_errors;
            // /proc/net/dev's "drop" column counts the missed frames too.
            c.dropin = st.rx_dropped + st.rx_missed_errors;
            c.dropout = st.tx_dropped;
            counters = c;
          }
          break;
      }
    }
    if (name.empty()) return;
    NetInterface& n = entry(name);
    n.index = ifi->ifi_index;
    n.flags = FlagWords(ifi->ifi_flags);
    // An all-zero address (loopback, tunnels) is no hardware address.
    if (mac.find_first_not_of("0:") != std::string::npos) n.hardware_addr = mac;
    if (mtu) n.mtu = *mtu;
    n.oper_state = std::move(oper);
    if (counters) {
      counters->name = n.name;
      n.counters = std::move(counters);
    }
    by_index[ifi->ifi_index] = by_name.find(name)->second;
  });
  if (!links) {
    ::close(sock);
    return std::unexpected(links.error());
  }
  // The speed as sysfs shows it: only of a running link, from its driver.
  if (int dev = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); dev >= 0) {
    for (NetInterface& n : out) {
      if (n.index == 0) continue;
      // Set before the checks, so a link that is down or whose driver gives no answer ends with 0.
      // The value stays unset only when the query socket could not be opened.
      n.speed_mbps = 0;
      bool up = std::find(n.flags.begin(), n.flags.end(), "up") != n.flags.end();
      // The name must leave room for a terminating zero in ifr_name, which the zeroed request
      // supplies.
      if (!up || n.oper_state == "notpresent" || n.name.size() >= IFNAMSIZ) continue;
      ethtool_cmd cmd{};
      cmd.cmd = ETHTOOL_GSET;
      ifreq req{};
      std::memcpy(req.ifr_name, n.name.data(), n.name.size());
      req.ifr_data = reinterpret_cast<char*>(&cmd);
      if (::ioctl(dev, SIOCETHTOOL, &req) != 0) continue;
      uint32_t speed = ethtool_cmd_speed(&cmd);
      // SPEED_UNKNOWN is -1 as the unsigned value; sysfs shows no speed then.
      if (speed <= static_cast<uint32_t>(INT32_MAX)) n.speed_mbps = speed;
    }
    ::close(dev);
  }
  Status addrs = NetlinkDump(sock, RTM_GETADDR, RTM_NEWADDR, [&](const nlmsghdr* h) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return;
    auto link = by_index.find(static_cast<int>(ifa->ifa_index));
    // A link that appeared after the link dump has no entry, so its addresses are dropped.
    if (link == by_index.end()) return;
    const unsigned char* address = nullptr;
    const unsigned char* local = nullptr;
    std::string_view label;
    // An IPv4 address takes 4 bytes and an IPv6 one 16; a shorter attribute is ignored, so
    // inet_ntop cannot read past it.
    size_t want = ifa->ifa_family == AF_INET ? 4 : 16;
    int rest = static_cast<int>(IFA_PAYLOAD(h));
    for (const rtattr* a = IFA_RTA(ifa); RTA_OK(a, rest); a = RTA_NEXT(a, rest)) {
      const auto* data = static_cast<const unsigned char*>(RTA_DATA(a));
      size_t size = RTA_PAYLOAD(a);
      if (a->rta_type == IFA_ADDRESS && size >= want) address = data;
      else if (a->rta_type == IFA_LOCAL && size >= want) local = data;
      else if (a->rta_type == IFA_LABEL) {
        label = std::string_view(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
      }
    }
    // On a point-to-point link the address attribute is the peer's: the
    // interface's own is the local one.
    const unsigned char* own = local != nullptr ? local : address;
    if (own == nullptr) return;
    NetInterface* n = &out[link->second];
    // An IPv4 address with a label of its own ("eth0:1") is listed under
    // that label, with its link's flags, as the C library's list does.
    if (!label.empty() && label != n->name) {
      // Copied before entry runs, because an append may move the elements of out and leave n
      // dangling.
      std::vector<std::string> link_flags = n->flags;
      n = &entry(label);
      // Filled only while empty, so further addresses under the same label keep the first flags.
      // Such an entry is created after the speed step and has no index, counters or speed of its
      // own.
      if (n->flags.empty()) n->flags = std::move(link_flags);
    }
    char buf[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(ifa->ifa_family, own, buf, sizeof buf) != nullptr) {
      n->addrs.push_back(fmt::format("{}/{}", buf, static_cast<int>(ifa->ifa_prefixlen)));
    }
  });
  ::close(sock);
  // The links already gathered are discarded here, so a caller does not get interfaces with part
  // of their addresses missing.
  if (!addrs) return std::unexpected(addrs.error());
  return out;
}

}  // namespace velnor::metrics
