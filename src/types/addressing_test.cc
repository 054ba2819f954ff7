/*
 * Checks the address, DNS-name, inventory, node-vocabulary, validation and lower-casing functions
 * against fixed inputs and results. The table-driven tests loop over a local array and stream the
 * input into each expectation, so a failure names its row. Address values are run in both
 * directions, from IPv4 text to sequence to IPv6 text and back to the sequence. Name tests feed
 * one input to functions whose rules differ, so a change to one rule shows beside its neighbour.
 * Tests share no state: the set of used names and the inventory are local to the tests that fill
 * them.
 */
#include "types/addressing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "types/unicode_lower.h"

namespace velnor::types {
namespace {

TEST(AddressingTest, SequenceEdges) {
  // The IPv4 text, its sequence, and the IPv6 address of that sequence.
  struct {
    std::string ipv4;
    // 0 marks text that is no node address, which includes the first and last address of the pool.
    int64_t seq;
    std::string ipv6;
  } cases[] = {
      {"100.64.0.1", 1, "fd76:656c:6e6f::1"},
      {"100.64.0.255", 255, "fd76:656c:6e6f::ff"},
      {"100.64.1.0", 256, "fd76:656c:6e6f::100"},
      {"100.64.255.255", 65535, "fd76:656c:6e6f::ffff"},
      {"100.65.0.0", 65536, "fd76:656c:6e6f::1:0"},
      {"100.100.7.9", 36 * 65536 + 7 * 256 + 9, "fd76:656c:6e6f::24:709"},
      {"100.127.255.254", 4194302, "fd76:656c:6e6f::3f:fffe"},
      {"::ffff:100.64.0.5", 5, "fd76:656c:6e6f::5"},
      // Never node addresses.
      {"100.64.0.0", 0, ""},
      {"100.127.255.255", 0, ""},
      {"100.128.0.1", 0, ""},
      {"100.63.255.255", 0, ""},
      {"10.0.0.1", 0, ""},
      {"fd76:656c:6e6f::1", 0, ""},
      {"", 0, ""},
      {" 100.64.0.1", 0, ""},
      {"100.64.0.01", 0, ""},
      {"100.64.0.1/32", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MeshIPSequence(c.ipv4), c.seq) << c.ipv4;
    EXPECT_EQ(MeshIPv6FromMeshIP(c.ipv4), c.ipv6) << c.ipv4;
    // Refused rows have no IPv6 text to convert back, so the reverse direction is checked for real
    // sequences only.
    if (c.seq != 0) {
      EXPECT_EQ(MeshIPv6FromSequence(c.seq), c.ipv6) << c.seq;
      EXPECT_EQ(MeshIPv6Sequence(c.ipv6), c.seq) << c.ipv6;
    }
  }
  // 0 and 4194303 are the direct neighbours of the valid range and 4194304 is kMaxNodes. Each
  // value is spelled int64_t because a braced list in a range-for needs one common element type.
  for (int64_t n : {int64_t{0}, int64_t{-1}, int64_t{4194303}, int64_t{4194304}, int64_t{1} << 40}) {
    EXPECT_EQ(MeshIPv6FromSequence(n), "") << n;
  }
}

// An address inside the /48 is not enough: bytes 6 to 11 must be zero and the last 32 bits must be
// a valid sequence. In fd76:656c:6e6f::100:0 the last four bytes are 01 00 00 00, or 16777216, far
// above 4194302.
TEST(AddressingTest, MeshIPv6Sequence) {
  struct {
    std::string ipv6;
    int64_t seq;
  } cases[] = {
      {"fd76:656c:6e6f::3f:fffe", 4194302},
      {"FD76:656C:6E6F:0:0:0:0:2a", 42},
      {"fd76:656c:6e6f::1:0:5", 0},    // byte 11 non-zero
      {"fd76:656c:6e6f:1::5", 0},      // byte 7 non-zero
      {"fd76:656c:6e6f::100:0", 0},    // byte 12 non-zero
      {"fd76:656c:6e6f::3f:ffff", 0},  // 4194303
      {"fd76:656c:6e6f::", 0},
      {"fd76:656c:6e70::1", 0},  // outside the /48
      {"100.64.0.1", 0},
      {"::ffff:100.64.0.1", 0},
      {"fd76:656c:6e6f::1%eth0", 0},
      {"not an address", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(MeshIPv6Sequence(c.ipv6), c.seq) << c.ipv6;
}

TEST(AddressingTest, MeshIPv6Membership) {
  // Membership looks at the 48-bit prefix alone, so this address passes although its non-zero
  // bytes 6 and 7 mean that it holds no sequence.
  EXPECT_TRUE(IsMeshIPv6(IP::Parse("fd76:656c:6e6f:ffff::1")));
  // 6e6e differs from 6e6f only in the lowest bit of the prefix, which shows that all 48 bits are
  // compared.
  EXPECT_FALSE(IsMeshIPv6(IP::Parse("fd76:656c:6e6e::1")));
  EXPECT_FALSE(IsMeshIPv6(IP::Parse("100.64.0.1")));
  EXPECT_FALSE(IsMeshIPv6(IP::Parse("::ffff:100.64.0.1")));
  EXPECT_FALSE(IsMeshIPv6(std::nullopt));
  EXPECT_EQ(MeshIPv6String(IP::Parse("FD76:656C:6E6F:0000::0001")), "fd76:656c:6e6f::1");
  EXPECT_EQ(MeshIPv6String(IP::Parse("2001:db8::1")), "");
  // ASSERT rather than EXPECT, because the next line dereferences the optional and must not run
  // when it is empty.
  ASSERT_TRUE(ParseMeshIP("::ffff:100.64.0.5"));
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
  EXPECT_EQ(*ParseMeshIP("::ffff:100.64.0.5"), (IP::Bytes4{100, 64, 0, 5}));
  EXPECT_FALSE(ParseMeshIPv6(" fd76:656c:6e6f::1"));  // not trimmed
}

TEST(IPTest, CanonicalText) {
  struct {
    std::string in;
    std::string out;  // "" for unparsable
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},  // the longest run wins
      {"::1.2.3.4", "::102:304"},
      {"fe80::1:2", "fe80::1:2"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"01.2.3.4", ""},
      {"1.2.3", ""},
      {"1.2.3.4 ", ""},
      {"fe80::1%eth0", ""},
      {std::string("1.2.3.4\0", 8), ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.in);
    EXPECT_EQ(ip ? ip->String() : "", c.out) << c.in;
  }
  EXPECT_EQ(IP::ParseCIDRAddress("192.168.1.5/24"), IP::Parse("192.168.1.5"));
  EXPECT_FALSE(IP::ParseCIDRAddress("192.168.1.5/33"));
  EXPECT_TRUE(IP::ParseCIDRAddress("fd76:656c:6e6f::7/64"));
  EXPECT_FALSE(IP::ParseCIDRAddress("fd76:656c:6e6f::7/129"));
  EXPECT_FALSE(IP::ParseCIDRAddress("10.0.0.1/"));
  EXPECT_FALSE(IP::ParseCIDRAddress("10.0.0.1"));
}

// Several literals are split after a hex escape because C++ would otherwise read a following
// letter such as d, c or E as more hex digits. In the rows with 62 letters, byte 63 is a hyphen,
// so the cut leaves a trailing hyphen and the second trim brings the label down to 62 bytes.
TEST(AddressingTest, DNSLabels) {
  std::string seventy(70, 'a');
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"  My Laptop (2) ", "my-laptop-2"},
      {"\xc3\x9cn\xc3\xafg\xc3\xb6" "de", "n-g-de"},   // Ünïgöde: non-ASCII letters separate
      {"\xc3\x9cn\xc3\xaf" "code", "n-code"},       // Ünïcode
      {"web_server.prod", "web-server-prod"},
      {"--edge--", "edge"},
      {"", "node"},
      {"-----", "node"},
      {"\xc3\xa9\xc3\xa8\xe2\x82\xac", "node"},     // éè€
      {"\xe6\x9d\xb1\xe4\xba\xac 01", "01"},        // 東京 01
      // Full Unicode lower-casing: the Kelvin sign and dotted capital I fold
      // to ASCII letters and are kept.
      {"\xe2\x84\xaa" "ELVIN", "kelvin"},
      {"\xc4\xb0STANBUL", "istanbul"},
      {"\xc3\x85NGSTR\xc3\x96M", "ngstr-m"},      // Å and Ö stay non-ASCII
      {"\xe2\x80\x83host\xe2\x80\x83", "host"},      // em spaces trimmed
      {"a\xff" "b", "a-b"},                           // invalid UTF-8 separates
      {seventy, std::string(63, 'a')},
      {std::string(62, 'a') + "-b", std::string(62, 'a')},  // 63rd byte a hyphen
      {std::string(62, 'a') + " b", std::string(62, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeDNSLabel(c.in), c.out) << c.in;
}

// Unlike NormalizeDNSLabel, these functions refuse bad input instead of repairing it: "web-" is
// not trimmed and a label of 64 bytes is not cut. A bare label passes as input but is refused as a
// stored name.
TEST(AddressingTest, PeerDNSNames) {
  struct {
    std::string in;
    std::string input;   // NormalizePeerDNSNameInput; "" when refused
    std::string stored;  // NormalizeStoredPeerDNSName; "" when refused
  } cases[] = {
      {"web", "web.velnor.mesh", ""},
      {"Web.", "web.velnor.mesh", ""},
      {"web.velnor.mesh.", "web.velnor.mesh", "web.velnor.mesh"},
      {"  WEB-1.VELNOR.MESH  ", "web-1.velnor.mesh", "web-1.velnor.mesh"},
      {"\xe2\x84\xaa" "ube.velnor.mesh", "kube.velnor.mesh", "kube.velnor.mesh"},
      {"web.example.org", "", ""},
      {"-web", "", ""},
      {"web-", "", ""},
      {"web_1", "", ""},
      {".velnor.mesh", "", ""},
      {"velnor.mesh", "", ""},
      {"a.b.velnor.mesh", "", ""},
      {std::string(63, 'x'), std::string(63, 'x') + ".velnor.mesh", ""},
      {std::string(64, 'x'), "", ""},
      {std::string(64, 'x') + ".velnor.mesh", "", ""},
      {"", "", ""},
      {".", "", ""},
      {"w\xc3\xa9" "b", "", ""},
  };
  for (const auto& c : cases) {
    auto [in, in_ok] = NormalizePeerDNSNameInput(c.in);
    EXPECT_EQ(in, c.input) << c.in;
    // The flag and the text must agree, so a refused name yields both false and "".
    EXPECT_EQ(in_ok, !c.input.empty()) << c.in;
    auto [st, st_ok] = NormalizeStoredPeerDNSName(c.in);
    EXPECT_EQ(st, c.stored) << c.in;
    EXPECT_EQ(st_ok, !c.stored.empty()) << c.in;
  }
}

TEST(AddressingTest, UniqueNames) {
  std::set<std::string, std::less<>> used;
  // Each call adds its result to used, so the order of these three calls decides the counters.
  EXPECT_EQ(UniquePeerDNSName("Web", &used), "web.velnor.mesh");
  EXPECT_EQ(UniquePeerDNSName("web", &used), "web-2.velnor.mesh");
  EXPECT_EQ(UniquePeerDNSName("WEB!", &used), "web-3.velnor.mesh");
  // A long base is cut afresh for each suffix so the label stays at 63.
  std::string base = std::string(61, 'a') + "-bc";
  // The base has 64 bytes, so normalising cuts it to 61 letters plus "-b". Storing that name first
  // makes candidate 1 taken, and "-2" then leaves room for 61 bytes of the base.
  used.insert(BuildPeerDNSName(NormalizeDNSLabel(base)));
  std::string second = UniquePeerDNSName(base, &used);
  EXPECT_EQ(second, std::string(61, 'a') + "-2.velnor.mesh");  // cut to 61 and trimmed
  EXPECT_EQ(PeerDNSLabelCandidate(std::string(63, 'a'), 10), std::string(60, 'a') + "-10");
  EXPECT_EQ(PeerDNSLabelCandidate("short", 1), "short");
  for (int64_t i : {int64_t{2}, int64_t{99}, int64_t{123456}}) {
    EXPECT_LE(PeerDNSLabelCandidate(std::string(63, 'z'), i).size(), 63u) << i;
  }
}

TEST(AddressingTest, InventoryAddresses) {
  NodeInventory inv;
  NodeInventoryNetworkNIC lo;
  // The blank and the unreadable entry must be passed over without ending the search, as the
  // expected matches also lie in the second interface.
  lo.ip_addresses = std::vector<std::string>{"127.0.0.1/8", " ", "garbage"};
  NodeInventoryNetworkNIC mesh;
  mesh.ip_addresses = std::vector<std::string>{" 100.64.0.7 ", "fd76:656c:6e6f::7/64", "::ffff:10.1.1.1"};
  inv.network = std::vector<NodeInventoryNetworkNIC>{lo, mesh};

  EXPECT_TRUE(NodeInventoryHasIPAddress(&inv, "100.64.0.7"));
  EXPECT_TRUE(NodeInventoryHasIPAddress(&inv, " 127.0.0.1 "));
  EXPECT_TRUE(NodeInventoryHasIPAddress(&inv, "fd76:656c:6e6f:0::7"));
  EXPECT_TRUE(NodeInventoryHasIPAddress(&inv, "10.1.1.1"));  // mapped form equals IPv4
  EXPECT_FALSE(NodeInventoryHasIPAddress(&inv, "127.0.0.2"));
  EXPECT_FALSE(NodeInventoryHasIPAddress(&inv, "not-an-ip"));
  EXPECT_FALSE(NodeInventoryHasIPAddress(nullptr, "100.64.0.7"));

  EXPECT_TRUE(NodeInventoryHasMeshIPv6Address(&inv, " FD76:656C:6E6F::7 "));
  EXPECT_FALSE(NodeInventoryHasMeshIPv6Address(&inv, "100.64.0.7"));
  EXPECT_FALSE(NodeInventoryHasMeshIPv6Address(&inv, "fd76:656c:6e6f::8"));
  EXPECT_FALSE(NodeInventoryHasMeshIPv6Address(nullptr, "fd76:656c:6e6f::7"));
}

// Feeds each word to three independent normalisers. An unknown kind falls back to "peer", while an
// unknown family or exposure mode gives ""; empty input instead selects the defaults "auto" and
// "normal".
TEST(NodeVocabularyTest, Normalisers) {
  struct {
    std::string in, kind, family, exposure;
  } cases[] = {
      {"", "peer", "auto", "normal"},
      {" Core ", "core", "", ""},
      {"System", "platform", "", ""},
      {"platform", "platform", "", ""},
      {" 6 ", "peer", "ipv6", ""},
      {"IP4", "peer", "ipv4", ""},
      {"ipv5", "peer", "", ""},
      {"Block-Inbound", "peer", "", "block_public_inbound"},
      {"public_inbound_block", "peer", "", "block_public_inbound"},
      {"strict", "peer", "", "strict_mesh_only"},
      {"MESH_ONLY", "peer", "", "strict_mesh_only"},
      {"lockdown", "peer", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeNodeKind(c.in), c.kind) << c.in;
    EXPECT_EQ(NormalizeRemoteSSHAddressFamily(c.in), c.family) << c.in;
    EXPECT_EQ(NormalizePeerExposureMode(c.in), c.exposure) << c.in;
  }
  EXPECT_TRUE(IsOperatorManagedNodeKind(""));
  EXPECT_TRUE(IsOperatorManagedNodeKind("CORE"));
  EXPECT_FALSE(IsOperatorManagedNodeKind("system"));
}

TEST(AddressingTest, CertificateRequestChecks) {
  EXPECT_TRUE(ValidateNodeID("node-12.a_b"));
  EXPECT_EQ(ValidateNodeID("").error().message(), "empty node ID");
  EXPECT_EQ(ValidateNodeID("Node-1").error().message(), "invalid node ID: Node-1");
  // The message repeats the input untrimmed, hence the two spaces before node-1.
  EXPECT_EQ(ValidateNodeID(" node-1").error().message(), "invalid node ID:  node-1");
  EXPECT_EQ(ValidateNodeID("node/1").error().message(), "invalid node ID: node/1");
  EXPECT_TRUE(ValidateMeshIP("10.0.0.1"));
  EXPECT_TRUE(ValidateMeshIP("2001:db8::1"));
  EXPECT_EQ(ValidateMeshIP("100.64.0.256").error().message(), "invalid IP: 100.64.0.256");
}

// Covers letters whose lower case lies in another block, such as U+0178 to U+00FF, and code points
// without case, which come back unchanged. U+0130 maps to a plain i, which is why the DNS label
// test expects "istanbul".
TEST(UnicodeLowerTest, Mappings) {
  struct {
    char32_t in, out;
  } cases[] = {
      {U'A', U'a'},       {U'z', U'z'},       {0x00C0, 0x00E0},  {0x00D7, 0x00D7},  // × has no case
      {0x0100, 0x0101},   {0x0101, 0x0101},   {0x0130, U'i'},    {0x0178, 0x00FF},
      {0x0391, 0x03B1},   {0x03A3, 0x03C3},   {0x0410, 0x0430},  {0x0401, 0x0451},
      {0x10A0, 0x2D00},   {0x1E9E, 0x00DF},   {0x212A, U'k'},    {0x212B, 0x00E5},
      {0x2160, 0x2170},   {0xFF21, 0xFF41},   {0x10400, 0x10428}, {0x1E900, 0x1E922},
      {0x1F600, 0x1F600}, {0x10FFFF, 0x10FFFF},
  };
  // The cast prints the code point as a hex number; a char32_t cannot be streamed as a character
  // in C++20.
  for (const auto& c : cases) EXPECT_EQ(ToLowerRune(c.in), c.out) << std::hex << static_cast<uint32_t>(c.in);
  EXPECT_EQ(ToLower("\xc3\x84PFEL \xd0\x9c\xd0\x98\xd0\xa0"), "\xc3\xa4pfel \xd0\xbc\xd0\xb8\xd1\x80");
  // An invalid byte becomes U+FFFD, three bytes in UTF-8, so the result can be longer than the
  // input.
  EXPECT_EQ(ToLower("A\xff" "B"), "a\xef\xbf\xbd" "b");
}

}  // namespace
}  // namespace velnor::types
