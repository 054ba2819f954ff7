/*
 * Checks that the embedded filter compiles and leaves no temporary folder behind, also when clang
 * cannot be found, and that the loaded program gives the right verdicts. The second test attaches
 * a controller to a veth interface in a separate network namespace, then changes rules and meta
 * between runs. Its frames are built by hand and go through TestRun, so the verdicts do not depend
 * on real traffic. Each test skips where the tools it needs are absent.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/json.h"
#include "hostfw/nft_netns_test_util.h"
#include "hostfw/xdp.h"

namespace velnor::hostfw {
namespace {

// The prefix must stay the one CompileXDPObject gives mkdtemp, or the cleanup checks would count
// nothing and still succeed. Callers compare counts from before and after, as other folders of
// that name may exist.
int TempXDPFolders() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    n += e.path().filename().string().rfind("VELNOR-xdp", 0) == 0;
  }
  return n;
}

// An Ethernet + IPv4 frame of protocol proto to port (TCP/UDP header
// zeroed but the destination port).
std::string Frame(uint8_t proto, uint16_t port, bool v6 = false) {
  // 14 bytes of Ethernet, 20 of IPv4 and 20 for a TCP header, so the transport header starts at
  // 34. UDP frames keep the same length.
  std::string f(14 + 20 + 20, '\0');
  // Only the EtherType changes for v6; the program passes such a frame on that alone.
  f[12] = v6 ? '\x86' : '\x08';
  f[13] = v6 ? '\xdd' : '\x00';
  // Version 4 and a header length of 5 words, which is 20 bytes.
  f[14] = 0x45;
  f[14 + 9] = static_cast<char>(proto);
  uint32_t src = htonl(0xC0000201), dst = htonl(0xC0000202);
  memcpy(&f[14 + 12], &src, 4);
  memcpy(&f[14 + 16], &dst, 4);
  // Network byte order: 5353 is 0x14E9, stored as 0x14, then 0xE9.
  f[34 + 2] = static_cast<char>(port >> 8);
  f[34 + 3] = static_cast<char>(port & 0xff);
  return f;
}

constexpr uint32_t kDrop = 1, kPass = 2;

TEST(XDP, CompilesTheEmbeddedSourceAndCleansUp) {
  if (!LookPath("clang")) GTEST_SKIP() << "no clang here";
  int before = TempXDPFolders();
  auto obj = CompileXDPObject();
  ASSERT_TRUE(obj) << obj.error().message();
  EXPECT_EQ(obj->substr(1, 3), "ELF");
  EXPECT_EQ(TempXDPFolders(), before);

  // Without clang on PATH the load fails as unavailable, before any
  // attach.
  std::string path = getenv("PATH");
  TempFolder empty;
  setenv("PATH", empty.path().c_str(), 1);
  XDPLoader loader(nullptr);
  Status st = loader.LoadProgram("/tmp/x.o");
  // Restored before the assertions, because a failed ASSERT returns at once and would leave later
  // tests with the empty PATH.
  setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrXDPUnavailable));
  EXPECT_EQ(st.error().message(), "XDP load failed: xdp acl unavailable: clang not found");
  EXPECT_FALSE(loader.loaded());
  EXPECT_EQ(TempXDPFolders(), before);
}

TEST(XDP, AttachedToAVethItPassesAndDropsByTheRuleTable) {
  if (!LookPath("clang") || !LookPath("bpftool")) GTEST_SKIP() << "no clang or bpftool here";
  auto ns = testing::Namespace::Create("wafpx");
  if (!ns) GTEST_SKIP() << "no network namespaces here";
  auto made = ns->runner()->Run(Context::Background(), "sh", std::nullopt,
                                {"-c", "ip link add xa type veth peer name xb && ip link set xa up && ip link set xb up"});
  ASSERT_FALSE(made.error) << made.stderr_text;

  // The controller looks the interface up in its thread's namespace.
  Result<std::unique_ptr<Controller>> c = Fail("not run");
  // setns moves only the calling thread, so a short-lived one enters the namespace and the test's
  // own thread stays outside. If the open or setns fails, c keeps its "not run" error.
  std::thread([&] {
    int fd = open(("/var/run/netns/" + ns->name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && setns(fd, CLONE_NEWNET) == 0) c = Controller::New("xa", nullptr);
    if (fd >= 0) close(fd);
  }).join();
  ASSERT_TRUE(c) << c.error().message();
  Controller& x = **c;

  auto meta = x.Meta();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->has_rules, 0u);
  EXPECT_EQ(meta->default_action, 1u);
  EXPECT_EQ(meta->rule_count, 0u);
  auto dump = NewRealCommandRunner()->Run(Context::Background(), "bpftool", std::nullopt,
                                          {"-j", "map", "dump", "name", "acl_meta"});
  ASSERT_FALSE(dump.error) << dump.stderr_text;
  EXPECT_NE(dump.stdout_text.find("\"default_action\":1"), std::string::npos) << dump.stdout_text;
  EXPECT_EQ(*x.TestRun(Frame(6, 80)), kPass) << "no rules pass everything";

  ACLRule ssh;
  ssh.proto = 6;
  ssh.action = 1;
  ssh.port_start = ssh.port_end = 22;
  ACLRule any;  // drop
  ASSERT_TRUE(x.SetRule(0, ssh));
  ASSERT_TRUE(x.SetRule(1, any));
  // The default is pass here, so a drop below can only come from rule 1.
  ASSERT_TRUE(x.WriteMeta({1, 1, 2}));
  struct Case {
    std::string frame;
    uint32_t want;
  };
  // UDP to 22 misses rule 0 on the protocol and falls to rule 1. The 20-byte frame holds only 6
  // bytes of IPv4 header, so it passes, although the full frame is dropped.
  for (const Case& k : std::vector<Case>{{Frame(6, 22), kPass},
                                          {Frame(6, 80), kDrop},
                                          {Frame(6, 22, true), kPass},
                                          {Frame(17, 22), kDrop},
                                          {Frame(6, 80).substr(0, 20), kPass}}) {
    auto got = x.TestRun(k.frame);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, k.want);
  }
  // proto 17 with no ports matches UDP to any port, never TCP.
  ACLRule udp;
  udp.proto = 17;
  ASSERT_TRUE(x.SetRule(0, udp));
  // Rule 1 is still in the map, but a count of 1 keeps it out of the walk.
  ASSERT_TRUE(x.WriteMeta({1, 1, 1}));
  EXPECT_EQ(*x.TestRun(Frame(17, 5353)), kDrop);
  EXPECT_EQ(*x.TestRun(Frame(6, 5353)), kPass);
  ASSERT_TRUE(x.UpdateMeta(1));
  EXPECT_EQ(*x.TestRun(Frame(6, 5353)), kDrop) << "once rules count, the default drops";
  EXPECT_TRUE(x.Close());
}

}  // namespace
}  // namespace velnor::hostfw
