/*
 * Checks how endpoints are classed against a fixed set of local prefixes, how such prefixes are
 * derived from interface masks, and how often the cache lists them again. The mask helpers build
 * the raw bytes InterfacePrefixes reads, and the endpoint table is judged against its result. The
 * cache test supplies its own clock and lister, so time moves only when the test advances it. One
 * test uses the real system listing instead and depends on the host having a loopback address.
 */
#include "mesh/endpoint_class.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace velnor::mesh {
namespace {

// ones must be 0 to 32. Zero is handled apart because shifting a 32-bit value by 32 is undefined.
// For 24 the shift gives 0xffffff00, and htonl puts it in memory as ff ff ff 00.
std::string Mask4(int ones) {
  uint32_t m = ones == 0 ? 0 : htonl(~uint32_t{0} << (32 - ones));
  return std::string(reinterpret_cast<const char*>(&m), 4);
}

std::string Mask16(int ones) {
  std::string m(16, '\0');
  for (int i = 0; i < 16; ++i) {
    // The ones still to place from byte i on. With 64, bytes 0 to 7 see at least 8 and become ff,
    // and byte 8 sees 0. With 20, byte 2 sees 4 and becomes f0.
    int left = ones - 8 * i;
    m[i] = static_cast<char>(left >= 8 ? 0xff : left <= 0 ? 0 : (0xff << (8 - left)) & 0xff);
  }
  return m;
}

std::vector<IPPrefix> Local() {
  return InterfacePrefixes({
      {InterfaceAddress::Kind::kWithMask, "10.1.2.9", Mask4(24)},
      {InterfaceAddress::Kind::kWithMask, "127.0.0.1", Mask4(8)},
      {InterfaceAddress::Kind::kWithMask, "fe80::1", Mask16(64)},
  });
}

TEST(EndpointClassTest, ClassifiesFromThisHostsLinks) {
  struct Case {
    std::string endpoint;
    EndpointClass want;
  } cases[] = {
      {"203.0.113.7:4242", EndpointClass::kPublic},
      {"[2001:db8::1]:4242", EndpointClass::kPublic},
      {"10.1.2.3:4242", EndpointClass::kPrivateOnLink},
      {"10.1.3.3:4242", EndpointClass::kPrivateOffLink},
      {"192.168.7.1:1", EndpointClass::kPrivateOffLink},
      {"100.64.0.9:4242", EndpointClass::kMeshAddress},
      {"[::ffff:100.64.0.9]:4242", EndpointClass::kMeshAddress},
      {"[fd76:656c:6e6f::5]:4242", EndpointClass::kMeshAddress},
      {"127.0.0.1:4242", EndpointClass::kPrivateOnLink},
      {"169.254.1.1:4242", EndpointClass::kPrivateOffLink},
      {"[fe80::1]:4242", EndpointClass::kPrivateOnLink},
      {"[fe80::1%eth0]:4242", EndpointClass::kPrivateOffLink},  // a zone is on no prefix
      {"0.0.0.0:1", EndpointClass::kPrivateOffLink},
      {"[ff02::1]:1", EndpointClass::kPrivateOffLink},
      {"[::]:1", EndpointClass::kPrivateOffLink},
      {"224.0.0.251:5353", EndpointClass::kPrivateOffLink},
      {"10.1.2.3", EndpointClass::kPrivateOnLink},  // no port: the address alone
      {"  203.0.113.7:1  ", EndpointClass::kPublic},
      {"node.example.com:4242", EndpointClass::kUnknown},
      {"", EndpointClass::kUnknown},
      {"[]:1", EndpointClass::kUnknown},
      {"1.2.3.4.5:1", EndpointClass::kUnknown},
  };
  auto local = Local();
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyEndpointAddress(c.endpoint, local), c.want) << "'" << c.endpoint << "'";
  }
  // Without any local prefix, loopback is off link too.
  EXPECT_EQ(ClassifyEndpointAddress("127.0.0.1:4242", {}), EndpointClass::kPrivateOffLink);
}

// 9 is no enumerator: it shares the name "unknown" with 0 but is skipped, where 0 is dialled. The
// name alone therefore does not tell whether an endpoint is skipped.
TEST(EndpointClassTest, NamesAndWhatIsSkipped) {
  struct Case {
    int value;
    std::string_view name;
    bool skippable;
  } cases[] = {{0, "unknown", false},         {1, "public", false},      {2, "private_on_link", false},
               {3, "private_off_link", true}, {4, "mesh_address", true}, {9, "unknown", true}};
  for (const auto& c : cases) {
    auto cls = static_cast<EndpointClass>(c.value);
    EXPECT_EQ(EndpointClassName(cls), c.name) << c.value;
    EXPECT_EQ(EndpointClassSkippable(cls), c.skippable) << c.value;
    EXPECT_EQ(EndpointClassReachable(cls), !c.skippable) << c.value;
  }
}

// Seven inputs give five prefixes. The unparsable text and the kOther entry yield nothing, while
// the overlong mask keeps its place, so p[0] to p[4] line up with the first five inputs.
TEST(EndpointClassTest, InterfacePrefixesFromMasks) {
  auto p = InterfacePrefixes({
      {InterfaceAddress::Kind::kWithMask, "192.168.5.7", Mask4(16)},
      {InterfaceAddress::Kind::kWithMask, "10.0.0.1", std::string("\xff\x00\xff\x00", 4)},  // not one run
      {InterfaceAddress::Kind::kWithMask, "10.0.0.2", Mask16(64)},  // longer than the address
      {InterfaceAddress::Kind::kBare, "::ffff:10.9.9.9", ""},
      {InterfaceAddress::Kind::kBare, "fe80::7%eth0", ""},
      {InterfaceAddress::Kind::kBare, "not an address", ""},
      {InterfaceAddress::Kind::kOther, "10.0.0.3", ""},
  });
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0].bits, 16);
  EXPECT_TRUE(p[0].Contains(*types::IP::Parse("192.168.200.1")));
  EXPECT_EQ(p[1].bits, 0);  // contains every IPv4 address
  EXPECT_TRUE(p[1].Contains(*types::IP::Parse("8.8.8.8")));
  EXPECT_FALSE(p[1].Contains(*types::IP::Parse("2001:db8::1")));
  // 64 ones do not fit a 32-bit address, so the prefix does not even contain its own address.
  EXPECT_FALSE(p[2].Valid());
  EXPECT_FALSE(p[2].Contains(*types::IP::Parse("10.0.0.2")));
  // The mapped form counts as IPv4, so its full length is 32 and not 128.
  EXPECT_EQ(p[3].bits, 32);
  EXPECT_TRUE(p[3].v4);
  EXPECT_EQ(p[4].bits, 128);
}

// The first listing serves until 299 seconds. At 301 the second one fails, and its empty result is
// still served 100 seconds later. Another 201 seconds make it 301 old, which brings the third
// listing.
TEST(EndpointClassTest, SubnetCacheListsAtMostOncePerTTL) {
  // clock and listed are declared before the cache, which refers to both, so they are destroyed
  // after it.
  FakeClock clock;
  int listed = 0;
  LocalSubnetCache cache(&clock, [&]() -> std::optional<std::vector<InterfaceAddress>> {
    ++listed;
    if (listed == 2) return std::nullopt;  // a failed listing: empty until the TTL passes
    return std::vector<InterfaceAddress>{{InterfaceAddress::Kind::kWithMask, "10.1.2.9", Mask4(24)}};
  });
  auto first = cache.Get();
  ASSERT_EQ(first.size(), 1u);
  first.clear();  // the caller's copy
  clock.Advance(Duration::Seconds(299));
  EXPECT_EQ(cache.Get().size(), 1u);
  EXPECT_EQ(listed, 1);
  clock.Advance(Duration::Seconds(2));
  EXPECT_TRUE(cache.Get().empty());
  clock.Advance(Duration::Seconds(100));
  EXPECT_TRUE(cache.Get().empty());
  EXPECT_EQ(listed, 2);
  clock.Advance(Duration::Seconds(201));
  EXPECT_EQ(cache.Get().size(), 1u);
  EXPECT_EQ(listed, 3);
}

TEST(EndpointClassTest, SystemListingHasLoopback) {
  auto local = LocalSubnetCache().Get();
  EXPECT_EQ(ClassifyEndpointAddress("127.0.0.1:1", local), EndpointClass::kPrivateOnLink);
}

TEST(EndpointClassTest, SkipLoggerLetsEachKeyPassOnce) {
  // A local object rather than Shared(), so keys logged elsewhere in the process cannot affect the
  // result.
  EndpointSkipLogger gate;
  EXPECT_TRUE(gate.ShouldLog("100.64.0.5|10.9.0.1:1"));
  EXPECT_FALSE(gate.ShouldLog("100.64.0.5|10.9.0.1:1"));
  EXPECT_TRUE(gate.ShouldLog("100.64.0.5|10.9.0.2:1"));
}

}  // namespace
}  // namespace velnor::mesh
