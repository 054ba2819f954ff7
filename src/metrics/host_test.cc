/*
 * Checks host metrics at three levels: the parsers on literal kernel text, the Linux source on a
 * temporary directory tree and on the running system, and the collector on a fake source. The
 * collector tests change the fake's fields, the files of a temporary sysfs and a fake clock, then
 * compare the snapshot and its JSON with expected values. Source, tree and clock belong to the
 * fixture, so one collector can be taken through several states. The order of those steps matters,
 * since later expectations build on earlier readings.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "metrics/host.h"
#include "metrics/host_source.h"

namespace velnor::metrics {
namespace {

namespace fs = std::filesystem;

// The directory name carries the object's address, so trees alive at the same time in one process
// do not share a directory. The destructor deletes it, so a copy of this object would remove the
// files under the original.
class HostTree {
 public:
  HostTree() {
    root_ = fs::path(::testing::TempDir()) / ("hosttree_" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(root_);
  }
  ~HostTree() { fs::remove_all(root_); }
  // The parent directories come first because ofstream does not create them. Writing the same path
  // again replaces the old text, which is how a test moves a counter forward.
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  void Dir(const std::string& rel) { fs::create_directories(root_ / rel); }
  // Takes a file or a whole subtree. A path that does not exist is no error, so sys can be cleared
  // before anything is written there.
  void Remove(const std::string& rel) { fs::remove_all(root_ / rel); }
  std::string path() const { return root_.string(); }

 private:
  fs::path root_;
};

// A source whose answers the test sets.
class FakeHostSource : public HostSource {
 public:
  Result<HostInfo> Host() override { return host; }
  Result<std::vector<CPUInfoEntry>> CPUs() override { return cpus; }
  Result<std::vector<double>> CPUPercent() override { return percent; }
  Result<VirtualMemory> Memory() override { return memory; }
  Result<DiskUsage> Usage(std::string_view) override { return disk; }
  Result<std::vector<NetIOCounters>> IOCounters() override {
    std::lock_guard lock(mu);
    return counters;
  }
  Result<std::vector<NetInterface>> Interfaces() override { return interfaces; }

  // Guards counters alone: IOCounters holds it while copying the list. The other fields are read
  // without a lock, so change them between collections, not during one.
  std::mutex mu;
  Result<HostInfo> host = HostInfo{"box", "linux", "debian", "12", "6.1.0", 3600};
  Result<std::vector<CPUInfoEntry>> cpus = std::vector<CPUInfoEntry>{{"Model X", "GenuineIntel", 4, 2400.5, 8192}};
  Result<std::vector<double>> percent = std::vector<double>{12.5};
  Result<VirtualMemory> memory = VirtualMemory{1000, 250, 750, 75};
  Result<DiskUsage> disk = DiskUsage{"ext4", 100, 40, 60, 60};
  Result<std::vector<NetIOCounters>> counters = std::vector<NetIOCounters>{};
  Result<std::vector<NetInterface>> interfaces = std::vector<NetInterface>{};
};

// Sets no byte counts, so those in a snapshot come from the source's counters or from sysfs files.
NetInterface If(std::string name, std::vector<std::string> flags = {"up"}) {
  NetInterface n;
  n.name = std::move(name);
  n.mtu = 1500;
  n.flags = std::move(flags);
  return n;
}

// Points into s.Network, so the result is valid only while s lives and its list is unchanged;
// nullptr when no interface has the name.
const NetworkInterface* Find(const Snapshot& s, std::string_view name) {
  for (const NetworkInterface& n : s.Network) {
    if (n.Name == name) return &n;
  }
  return nullptr;
}

bool HasNote(const Snapshot& s, std::string_view prefix) {
  for (const std::string& n : s.Notes) {
    if (n.starts_with(prefix)) return true;
  }
  return false;
}

TEST(HostParsers, ReadTheKernelsText) {
  // The second processor has no model, cores or clock and still yields an entry. The unit is cut
  // from the cache size, so "512 KB" becomes 512.
  auto cpus = ParseCPUInfo(
      "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: EPYC 7B13\ncpu MHz\t\t: 2449.998\n"
      "cache size\t: 512 KB\ncpu cores\t: 4\n\nprocessor\t: 1\nvendor_id\t: Other\n");
  ASSERT_EQ(cpus.size(), 2u);
  EXPECT_EQ(cpus[0].model, "EPYC 7B13");
  EXPECT_EQ(cpus[0].vendor, "AuthenticAMD");
  EXPECT_EQ(cpus[0].cores, 4);
  EXPECT_DOUBLE_EQ(cpus[0].mhz, 2449.998);
  EXPECT_EQ(cpus[0].cache_size_kb, 512);
  EXPECT_EQ(cpus[1].vendor, "Other");
  EXPECT_TRUE(ParseCPUInfo("").empty());

  uint64_t total = 0, idle = 0;
  // The total is the first eight columns, 1 + 2 + ... + 8 = 36. The last two, the guest times, are
  // left out because the kernel already counts them in user and nice. Idle is idle plus iowait, 4
  // + 5 = 9. The cpu0 line adds nothing.
  EXPECT_TRUE(ParseProcStat("cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 1 1 1 1 1 1 1 1\n", &total, &idle));
  EXPECT_EQ(total, 36u);
  EXPECT_EQ(idle, 9u);
  EXPECT_FALSE(ParseProcStat("intr 5\n", &total, &idle));

  VirtualMemory m;
  // The kernel's kB are units of 1024 bytes, so 1000 kB gives 1024000. Used is total minus
  // available, 750 kB or 768000 bytes, which is 75 percent.
  EXPECT_TRUE(ParseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 250 kB\n", &m));
  EXPECT_EQ(m.total, 1024000u);
  EXPECT_EQ(m.available, 256000u);
  EXPECT_EQ(m.used, 768000u);
  EXPECT_DOUBLE_EQ(m.used_percent, 75);
  EXPECT_TRUE(ParseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 50 kB\n", &m));
  EXPECT_DOUBLE_EQ(m.used_percent, 80);  // no MemAvailable: free + buffers + cached
  EXPECT_FALSE(ParseMeminfo("MemFree: 1 kB\n", &m));

  // The row named short is dropped for having too few columns, which leaves lo and eth0. Receive
  // fills the first eight columns, so bytes sent is the ninth number: 7000 for eth0.
  auto dev = ParseNetDev(
      "Inter-|   Receive |  Transmit\n face |bytes packets errs drop ...\n"
      "    lo: 1234 10 0 0 0 0 0 0 1234 10 0 0 0 0 0 0\n"
      "  eth0: 5000 50 2 3 0 0 0 0 7000 70 4 5 0 0 0 0\n  short: 1 2 3\n");
  ASSERT_EQ(dev.size(), 2u);
  EXPECT_EQ(dev[1].name, "eth0");
  EXPECT_EQ(dev[1].bytes_recv, 5000u);
  EXPECT_EQ(dev[1].errin, 2u);
  EXPECT_EQ(dev[1].dropin, 3u);
  EXPECT_EQ(dev[1].bytes_sent, 7000u);
  EXPECT_EQ(dev[1].errout, 4u);
  EXPECT_EQ(dev[1].dropout, 5u);

  std::string id, version;
  ParseOSRelease("PRETTY_NAME=\"Debian GNU/Linux 12\"\nID=debian\nVERSION_ID=\"12\"\n", &id, &version);
  EXPECT_EQ(id, "debian");
  EXPECT_EQ(version, "12");
  // Two lines mount "/"; the answer is ext4 from the second, not rootfs from the first. A path
  // with no line gives an empty string.
  EXPECT_EQ(ParseMountType("rootfs / rootfs rw 0 0\n/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\n", "/"), "ext4");
  EXPECT_EQ(ParseMountType("proc /proc proc rw 0 0\n", "/"), "");
}

TEST(LinuxHostSource, ReadsAFixtureRoot) {
  HostTree t;
  t.Write("proc/stat", "cpu  100 0 100 700 100 0 0 0 0 0\n");
  t.Write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
  t.Write("proc/uptime", "12345.67 999.0\n");
  t.Write("proc/cpuinfo", "processor : 0\nmodel name : M\n");
  t.Write("proc/mounts", "/dev/vda1 / xfs rw 0 0\n");
  t.Write("proc/net/dev", "h\nh\n  eth0: 1 0 0 0 0 0 0 0 2 0 0 0 0 0 0 0\n");
  t.Write("etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
  // The tree's path takes the place of "/", so the proc and etc files are read from the fixture.
  LinuxHostSource src(t.path());

  auto h = src.Host();
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->uptime_seconds, 12345u);
  EXPECT_EQ(h->platform, "debian");
  EXPECT_EQ(h->platform_version, "12");
  EXPECT_EQ(h->os, "linux");
  EXPECT_FALSE(h->kernel.empty());

  // src remembers the last reading, so these calls depend on their order and must use the same
  // object. The first has nothing to compare with: 700 idle and 100 iowait leave 200 of 1000. The
  // next sees the total go from 1000 to 1200 while idle stays at 800.
  EXPECT_DOUBLE_EQ(src.CPUPercent()->front(), 20.0);  // since boot: 200 busy of 1000
  t.Write("proc/stat", "cpu  200 0 200 700 100 0 0 0 0 0\n");
  EXPECT_DOUBLE_EQ(src.CPUPercent()->front(), 100.0);  // the interval: 200 busy of 200
  // The total falls from 1200 to 40; the drop is reported as 0 percent instead of wrapping around.
  t.Write("proc/stat", "cpu  10 0 10 10 10 0 0 0 0 0\n");
  EXPECT_DOUBLE_EQ(src.CPUPercent()->front(), 0.0);  // counters went down
  t.Write("proc/stat", "intr 1\n");
  EXPECT_FALSE(src.CPUPercent());

  EXPECT_DOUBLE_EQ(src.Memory()->used_percent, 75.0);
  // The type comes from the fixture's mounts file, but the tree holds no sizes, so the total can
  // only be checked for being above zero.
  auto d = src.Usage("/");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->fstype, "xfs");
  EXPECT_GT(d->total, 0u);
  EXPECT_EQ(src.IOCounters()->at(0).bytes_sent, 2u);
  EXPECT_EQ(src.CPUs()->at(0).model, "M");

  t.Remove("proc/meminfo");
  auto bad = src.Memory();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("meminfo"), std::string::npos);

  // Interfaces are the process's own: loopback at least.
  auto ifs = LinuxHostSource().Interfaces();
  ASSERT_TRUE(ifs) << ifs.error().message();
  bool lo = false;
  for (const NetInterface& n : *ifs) lo = lo || n.name == "lo";
  EXPECT_TRUE(lo);
  EXPECT_GE(UsableCPUs(), 1);
}

// The link and address dumps against what the C library's interface list,
// sysfs and /proc/net/dev show of the same namespace. Other tests may add
// interfaces meanwhile, so a round that disagrees is taken again.
TEST(LinuxHostSource, InterfacesAgreeWithTheSystemsOwnViews) {
  auto sysfs = [](const std::string& name, const char* attr) {
    auto v = ReadSysfsString("/sys/class/net/" + name + "/" + attr);
    return v ? *v : std::string("?");
  };
  auto proc = [] {
    std::map<std::string, NetIOCounters, std::less<>> m;
    if (auto io = LinuxHostSource().IOCounters()) {
      for (auto& c : *io) m[c.name] = c;
    }
    return m;
  };
  // Builds "name address/bits" strings, the form the source's addresses get below, so the two sets
  // compare directly. Entries without an address, or of another family such as AF_PACKET, are left
  // out.
  auto libc = [] {
    std::set<std::string> out;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (auto* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) continue;
      char buf[INET6_ADDRSTRLEN] = {};
      int bits = 0;
      if (a->ifa_addr->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
        bits = __builtin_popcount(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
      } else {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
        for (unsigned char b : reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr.s6_addr) {
          bits += __builtin_popcount(b);
        }
      }
      out.insert(std::string(a->ifa_name) + " " + buf + "/" + std::to_string(bits));
    }
    ::freeifaddrs(list);
    return out;
  };
  std::string last;
  for (int round = 0; round < 20; round++) {
    // Read before and after the interface dump: the counters normally only grow, so each dumped
    // value must lie between the two readings.
    auto before = proc();
    auto want_addrs = libc();
    auto ifs = LinuxHostSource().Interfaces();
    ASSERT_TRUE(ifs) << ifs.error().message();
    auto after = proc();
    std::set<std::string> addrs;
    std::string bad;
    for (const NetInterface& n : *ifs) {
      for (const auto& a : n.addrs) addrs.insert(n.name + " " + a);
      // sysfs and /proc/net/dev list no such name, so the remaining checks would fail. Its
      // addresses were already added above for the comparison with getifaddrs.
      if (n.index == 0) continue;  // an address label of a link
      if (std::to_string(n.index) != sysfs(n.name, "ifindex")) bad += n.name + ": index\n";
      if (std::to_string(n.mtu) != sysfs(n.name, "mtu")) bad += n.name + ": mtu\n";
      if (!n.oper_state || *n.oper_state != sysfs(n.name, "operstate")) bad += n.name + ": operstate\n";
      std::string mac = sysfs(n.name, "address");
      if (!n.hardware_addr.empty() && n.hardware_addr != mac) bad += n.name + ": address\n";
      auto speed = ReadSysfsUint("/sys/class/net/" + n.name + "/speed");
      if (n.speed_mbps != speed.value_or(0)) bad += n.name + ": speed\n";
      // The sysfs value is hexadecimal, such as 0x1003; its lowest bit is IFF_UP, so that example
      // is up.
      unsigned long flags = std::strtoul(sysfs(n.name, "flags").c_str(), nullptr, 16);
      bool up = std::find(n.flags.begin(), n.flags.end(), "up") != n.flags.end();
      if (up != ((flags & IFF_UP) != 0)) bad += n.name + ": up\n";
      auto b = before.find(n.name), a = after.find(n.name);
      if (!n.counters || b == before.end() || a == after.end()) {
        bad += n.name + ": counters\n";
        continue;
      }
      auto within = [](uint64_t lo, uint64_t v, uint64_t hi) { return lo <= v && v <= hi; };
      const NetIOCounters& c = *n.counters;
      if (!within(b->second.bytes_recv, c.bytes_recv, a->second.bytes_recv) ||
          !within(b->second.bytes_sent, c.bytes_sent, a->second.bytes_sent) ||
          !within(b->second.errin, c.errin, a->second.errin) || !within(b->second.errout, c.errout, a->second.errout) ||
          !within(b->second.dropin, c.dropin, a->second.dropin) ||
          !within(b->second.dropout, c.dropout, a->second.dropout)) {
        bad += n.name + ": counters differ from /proc/net/dev\n";
      }
    }
    if (addrs != want_addrs) bad += "addresses differ from getifaddrs\n";
    if (bad.empty()) return;
    last = bad;
  }
  ADD_FAILURE() << last;
}

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override { src_ = std::make_shared<FakeHostSource>(); }
  // The collector shares src_ and follows clock_, so a test can change both after this call. Five
  // seconds is the age up to which CacheAndRates expects a stored snapshot.
  Collector Make() { return Collector(Duration::Seconds(5), src_, tree_.path(), clock_); }
  void Net(const std::string& name, const std::map<std::string, std::string>& files) {
    tree_.Dir("sys/class/net/" + name);
    for (const auto& [f, text] : files) tree_.Write("sys/class/net/" + name + "/" + f, text);
  }

  HostTree tree_;
  FakeClock clock_;
  std::shared_ptr<FakeHostSource> src_;
};

TEST_F(CollectorTest, InterfacesKindsAndSysfsDetails) {
  src_->interfaces = std::vector<NetInterface>{If("lo"),      If("lo0"),    If("Loopback0"), If("eth0", {"UP"}),
                                               If("wg0", {}), If("docker0"), If("br-1a2b"),  If("veth9"),
                                               If("dummy7")};
  // Bytes sent stand before bytes received, so the second eth0 entry means 700 TX and 500 RX. wg0
  // has no entry, which leaves its count to sysfs.
  src_->counters = std::vector<NetIOCounters>{{"eth0", 70, 50, 1, 2, 3, 4}, {"eth0", 700, 500, 0, 0, 0, 0}};
  Net("eth0", {{"operstate", "up\n"}, {"speed", "-1\n"}});
  tree_.Dir("sys/class/net/eth0/device");
  Net("wg0", {{"operstate", "unknown\n"}, {"speed", "10000\n"}, {"statistics/rx_bytes", "42\n"}});
  // The name dummy7 says nothing of a bridge; the bridge directory does. docker0 and br-1a2b have
  // no sysfs files here, so their kind can only come from the name.
  Net("dummy7", {{"bridge/x", ""}});
  Collector c = Make();
  Snapshot s = c.Refresh(Context()).snapshot;

  std::vector<std::string> names;
  for (const NetworkInterface& n : s.Network) names.push_back(n.Name);
  // The source's order is kept. lo and Loopback0 are dropped as loopback, while lo0 stays and is
  // reported as virtual.
  EXPECT_EQ(names, (std::vector<std::string>{"lo0", "eth0", "wg0", "docker0", "br-1a2b", "veth9", "dummy7"}));
  const NetworkInterface* eth = Find(s, "eth0");
  EXPECT_EQ(eth->Kind, "physical");
  EXPECT_TRUE(eth->IsPhysical);
  EXPECT_TRUE(eth->IsUp);
  EXPECT_EQ(eth->SpeedMbps, 0u);  // -1 does not parse
  EXPECT_EQ(eth->RXBytes, 500u);  // the later counter entry wins
  EXPECT_EQ(eth->TXBytes, 700u);
  const NetworkInterface* wg = Find(s, "wg0");
  EXPECT_EQ(wg->Kind, "tunnel");
  EXPECT_TRUE(wg->IsUp);  // operstate "unknown" counts as up
  EXPECT_EQ(wg->SpeedMbps, 10000u);
  EXPECT_EQ(wg->RXBytes, 42u);  // not counted by the source: sysfs statistics
  EXPECT_EQ(Find(s, "docker0")->Kind, "bridge");
  EXPECT_EQ(Find(s, "br-1a2b")->Kind, "bridge");
  EXPECT_EQ(Find(s, "veth9")->Kind, "veth");
  EXPECT_EQ(Find(s, "dummy7")->Kind, "bridge");
  EXPECT_EQ(Find(s, "lo0")->Kind, "virtual");
  EXPECT_EQ(s.Totals.NetworkRXBytes, 542u);
  EXPECT_TRUE(s.Notes.empty());

  // No EDAC, no sda: "unknown" both, and the never-filled memory fields
  // are not written.
  EXPECT_EQ(s.Memory.Type, "unknown");
  EXPECT_EQ(s.Storage.at(0).Type, "unknown");
  EXPECT_EQ(s.CPU.Threads, UsableCPUs());
  EXPECT_EQ(s.Identity.Architecture, BuildArchitecture());
  std::string text = *json::Encode(s);
  EXPECT_EQ(text.find("\"modules\""), std::string::npos);
  EXPECT_EQ(text.find("\"speed_mhz\""), std::string::npos);
  EXPECT_EQ(text.find("\"manufacturer\""), std::string::npos);
  EXPECT_EQ(text.find("\"speed_mbps\":0"), std::string::npos);
  EXPECT_TRUE(text.starts_with("{\"collected_at\":")) << text;
  EXPECT_NE(text.find("\"is_physical\":true"), std::string::npos);
}

TEST_F(CollectorTest, MemoryAndDiskTypes) {
  struct Case {
    std::string mem_type;  // "" for no EDAC
    int dimms;
    std::string rotational;  // "" for no sda
    bool nvme;
    std::string want_mem, want_disk;
  };
  // Only the DDR generation is kept: "Registered-DDR4\n" becomes DDR4, while RDDR2 is unknown. A
  // rotational value of 1 means HDD and 0 means SSD, but in the fourth case an nvme device beside
  // sda turns 0 into NVMe.
  const Case cases[] = {
      {"", 0, "", false, "unknown", "unknown"},
      {"Registered-DDR4\n", 2, "1\n", false, "DDR4", "HDD"},
      {"DDR5", 1, "0\n", false, "DDR5", "SSD"},
      {"Unbuffered-DDR3", 4, "0", true, "DDR3", "NVMe"},
      {"RDDR2", 1, "", true, "unknown", "unknown"},  // nvme alone does not count
  };
  for (const Case& k : cases) {
    // Each case starts from an empty sys, or files of the case before could decide its result.
    tree_.Remove("sys");
    if (!k.mem_type.empty()) {
      tree_.Write("sys/devices/system/edac/mc/mc0/dimm0/dimm_mem_type", k.mem_type);
      // dimm0 exists already from the write above, so the loop starts at 1: dimms = 4 adds dimm1
      // to dimm3. csrow0 must not be counted as a module.
      for (int i = 1; i < k.dimms; i++) tree_.Dir("sys/devices/system/edac/mc/mc0/dimm" + std::to_string(i));
      tree_.Dir("sys/devices/system/edac/mc/mc0/csrow0");
    }
    if (!k.rotational.empty()) tree_.Write("sys/block/sda/queue/rotational", k.rotational);
    if (k.nvme) tree_.Dir("sys/block/nvme0n1");
    Collector c = Make();
    Snapshot s = c.Refresh(Context()).snapshot;
    EXPECT_EQ(s.Memory.Type, k.want_mem) << k.mem_type;
    EXPECT_EQ(s.Memory.Modules, k.mem_type.empty() ? 0 : k.dimms) << k.mem_type;
    EXPECT_EQ(s.Storage.at(0).Type, k.want_disk) << k.rotational;
  }
}

TEST_F(CollectorTest, FailingSourcesBecomeNotes) {
  src_->host = Fail("uname: no");
  src_->cpus = Fail("cpuinfo: no");
  src_->percent = Fail("stat: no");
  src_->memory = Fail("meminfo: no");
  src_->disk = Fail("statvfs: no");
  src_->counters = Fail("net/dev: no");
  src_->interfaces = Fail("getifaddrs: no");
  Net("lo", {});
  Net("eth1", {{"address", "aa:bb:cc:dd:ee:ff\n"}, {"mtu", "9000\n"}, {"statistics/tx_bytes", "77\n"}});
  Collector c = Make();
  Collected got = c.Refresh(Context());
  // Every source query failed, yet the collection as a whole succeeds: the failures are reported
  // in Notes.
  EXPECT_TRUE(got.status);
  Snapshot s = got.snapshot;
  EXPECT_EQ(s.Notes, (json::List<std::string>{std::vector<std::string>{
                         "host identity unavailable: uname: no", "cpu inventory unavailable: cpuinfo: no",
                         "cpu usage unavailable: stat: no", "memory telemetry unavailable: meminfo: no",
                         "storage telemetry unavailable: statvfs: no", "network counters unavailable: net/dev: no",
                         "network interfaces unavailable: getifaddrs: no",
                         "network interfaces sourced from linux sysfs fallback"}}));
  EXPECT_TRUE(s.Identity.Architecture.empty());
  EXPECT_EQ(s.Memory.Type, "");  // EDAC is read only after memory succeeded
  ASSERT_EQ(s.Network.size(), 1u);
  EXPECT_EQ(s.Network[0].MACAddress, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(s.Network[0].MTU, 9000);
  EXPECT_EQ(s.Network[0].TXBytes, 77u);
  EXPECT_TRUE(s.Network[0].IPAddresses.empty());
  std::string text = *json::Encode(s);
  EXPECT_NE(text.find("\"storage\":null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"disk_usage_percent\":0,"), std::string::npos);

  // Only loopback anywhere: an empty list, still noted.
  src_->interfaces = std::vector<NetInterface>{If("lo")};
  tree_.Remove("sys/class/net/eth1");
  s = c.Refresh(Context()).snapshot;
  EXPECT_TRUE(s.Network.empty());
  EXPECT_NE(json::Encode(s)->find("\"network\":[]"), std::string::npos);
  EXPECT_TRUE(HasNote(s, "network interfaces sourced from linux sysfs fallback"));
  // Without sys the fallback itself fails, and network turns from [] to null: null means the
  // interfaces could not be read, [] that none remained.
  tree_.Remove("sys");
  s = c.Refresh(Context()).snapshot;
  EXPECT_TRUE(HasNote(s, "network sysfs fallback unavailable: "));
  EXPECT_NE(json::Encode(s)->find("\"network\":null"), std::string::npos);
}

TEST_F(CollectorTest, CacheAndRates) {
  src_->interfaces = std::vector<NetInterface>{If("eth0"), If("eth1")};
  src_->counters = std::vector<NetIOCounters>{{"eth0", 1000, 1000, 0, 0, 0, 0}, {"eth1", 0, 0, 0, 0, 0, 0}};
  Collector c = Make();
  Snapshot first = c.Snapshot(Context()).snapshot;  // a new collector collects
  ASSERT_FALSE(first.CollectedAt.IsZero());
  clock_.Advance(Duration::Seconds(3));
  Snapshot cached = c.Snapshot(Context()).snapshot;
  EXPECT_EQ(cached.CollectedAt, first.CollectedAt);
  EXPECT_EQ(cached.Freshness.AgeSeconds, 3);
  clock_.Advance(Duration::Seconds(2));
  EXPECT_EQ(c.Snapshot(Context()).snapshot.CollectedAt, first.CollectedAt);  // exactly the bound: cached

  // 7 s after the first: eth0 sent 7000 more and its receive counter went down; eth1
  // is gone and eth2 is new.
  {
    std::lock_guard lock(src_->mu);
    src_->counters = std::vector<NetIOCounters>{{"eth0", 8000, 10, 0, 0, 0, 0}, {"eth2", 0, 0, 0, 0, 0, 0}};
  }
  src_->interfaces = std::vector<NetInterface>{If("eth0"), If("eth2")};
  // 3 + 2 + 2 = 7 seconds since the first collection, past the bound of 5, so the next call
  // collects again. eth0's rate is (8000 - 1000) / 7 = 1000. Its receive count fell from 1000 to
  // 10, which gives 0 instead of a wrapped value, and eth2 has no earlier reading to compare with.
  clock_.Advance(Duration::Seconds(2));
  Snapshot s = c.Snapshot(Context()).snapshot;
  EXPECT_NE(s.CollectedAt, first.CollectedAt);
  EXPECT_EQ(Find(s, "eth0")->TXBytesPerSecond, 1000u);
  EXPECT_EQ(Find(s, "eth0")->RXBytesPerSecond, 0u);
  EXPECT_EQ(Find(s, "eth2")->TXBytesPerSecond, 0u);
  EXPECT_EQ(Find(s, "eth1"), nullptr);
  EXPECT_EQ(s.Totals.NetworkTXBytesPerSecond, 1000u);
  EXPECT_EQ(s.Totals.NetworkRXBytes, 10u);

  // No elapsed time: no rates.
  Snapshot same = s;
  // Cleared so that a non-zero rate afterwards could only come from ApplyNetworkRates.
  for (NetworkInterface& n : same.Network) n.TXBytesPerSecond = n.RXBytesPerSecond = 0;
  same.Totals.NetworkTXBytesPerSecond = 0;
  ApplyNetworkRates(same, s);
  EXPECT_EQ(same.Totals.NetworkTXBytesPerSecond, 0u);
  EXPECT_EQ(Find(same, "eth0")->TXBytesPerSecond, 0u);

  // The age is shown in whole seconds, so 5999 ms gives 5, but staleness compares the full time:
  // 5.999 s is past 5 s.
  HostFreshness f = FreshnessFrom(s.CollectedAt, s.CollectedAt.Add(Duration::Milliseconds(5999)), Duration::Seconds(5));
  EXPECT_EQ(f.AgeSeconds, 5);
  EXPECT_TRUE(f.Stale);
  // Here the current time lies 3 seconds before the collection; a negative age becomes 0 and is
  // not stale.
  f = FreshnessFrom(s.CollectedAt, s.CollectedAt.Add(-Duration::Seconds(3)), Duration::Seconds(5));
  EXPECT_EQ(f.AgeSeconds, 0);
  EXPECT_FALSE(f.Stale);
}

}  // namespace
}  // namespace velnor::metrics
