/*
 * Tests address splitting and IP literals with tables of texts and by comparison with other code.
 * HostViewWithoutPort is held against the result derived from SplitHostPort, and String against
 * the platform's inet_ntop on generated addresses, which are then parsed back. The generator has a
 * fixed seed, so a failure repeats on the next run.
 */
#include "base/hostport.h"

#include <arpa/inet.h>

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

namespace velnor {
namespace {

TEST(SplitHostPortTest, Table) {
  struct Case {
    std::string in, host, port, err;
  };
  // An empty err marks a case that must split; otherwise host and port are ignored and the whole
  // message is compared, address included.
  for (const Case& c : std::vector<Case>{
           {"a:1", "a", "1", ""},
           {"[::1]:80", "::1", "80", ""},
           {":9", "", "9", ""},
           {"host:", "host", "", ""},
           {"a", "", "", "address a: missing port in address"},
           {"::1", "", "", "address ::1: too many colons in address"},
           {"[::1]", "", "", "address [::1]: missing port in address"},
           {"[::1]x:1", "", "", "address [::1]x:1: missing port in address"},
           {"[::1]:1:2", "", "", "address [::1]:1:2: too many colons in address"},
           {"[a:1", "", "", "address [a:1: missing ']' in address"},
           {"a[b:1", "", "", "address a[b:1: unexpected '[' in address"},
           {"a]b:1", "", "", "address a]b:1: unexpected ']' in address"},
       }) {
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

// Where SplitHostPort would fail, a bare "::1" or "host" comes back unchanged, and "" stays empty.
TEST(SplitHostPortTest, HostWithoutPortToleratesAMissingPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.3.4:80", "1.2.3.4"}, {"[::1]:80", "::1"}, {"::1", "::1"}, {"host", "host"},
      {"[::1]", "::1"},          {"example.com:443", "example.com"}, {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(HostWithoutPort(in), want) << in;
}

// The view finds the host without SplitHostPort; for every text it must
// give what SplitHostPort's host (or the bracket rule) gives.
TEST(SplitHostPortTest, HostViewAgreesWithTheSplit) {
  // Mixes well-formed texts with stray, doubled and unclosed brackets, which take the error paths
  // of the split. "[::1]:80]", for instance, does not split but starts and ends with a bracket, so
  // the bracket rule gives "::1]:80".
  const char* cases[] = {"1.2.3.4:80", "1.2.3.4", "[::1]:80", "::1", "[::1]", "[::1]:", ":80", ":", "", "[", "]",
                         "[]", "[]:1", "[::1]x:80", "[::1]:80]", "[[::1]]:80", "a[b:80", "a]b:80", "a:b:c", "[a:b]:c:d",
                         "[fe80::1%eth0]:443", "host:", " 10.0.0.1 :5 ", "[1.2.3.4]", "x]:80", "[x:80"};
  for (const char* in : cases) {
    std::string_view a = in;
    std::string want;
    if (auto hp = SplitHostPort(a)) {
      want = hp->host;
    } else if (a.size() >= 2 && a.front() == '[' && a.back() == ']') {
      want = std::string(a.substr(1, a.size() - 2));
    } else {
      want = std::string(a);
    }
    EXPECT_EQ(HostViewWithoutPort(a), want) << in;
  }
}

// The text is written by hand: checked against inet_ntop, which follows
// the same rules except for the IPv4 forms (mapped and compatible) it
// writes in dotted form.
TEST(ParseIPTest, StringMatchesInetNtop) {
  std::mt19937 rng(7);
  for (int n = 0; n < 20000; n++) {
    IPAddr ip;
    // Mostly zero groups, so that runs of them of every length and place
    // come up.
    for (int g = 0; g < 8; g++) {
      // One group in three takes any 16-bit value; of the others a quarter get one hex digit and
      // the rest are zero, so about half of all groups are zero.
      unsigned v = rng() % 3 == 0 ? rng() % 0x10000 : (rng() % 4 == 0 ? rng() % 16 : 0);
      ip.bytes[2 * g] = static_cast<unsigned char>(v >> 8);
      ip.bytes[2 * g + 1] = static_cast<unsigned char>(v);
    }
    bool first_five_zero = std::all_of(ip.bytes.begin(), ip.bytes.begin() + 10, [](unsigned char b) { return b == 0; });
    if (first_five_zero) continue;
    char buf[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, ip.bytes.data(), buf, sizeof buf), nullptr);
    ASSERT_EQ(ip.String(), buf);
    auto back = ParseIP(ip.String());
    ASSERT_TRUE(back.has_value()) << buf;
    EXPECT_EQ(*back, ip) << buf;
  }
  // The values sit on both sides of each change in digit count, 9 to 10 and 99 to 100, where
  // WriteDecimal starts to write another digit. 255 - a puts the opposite end of the range in the
  // third byte.
  for (unsigned a : {0u, 1u, 9u, 10u, 99u, 100u, 199u, 255u}) {
    IPAddr ip;
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xFF;
    ip.bytes[12] = static_cast<unsigned char>(a);
    ip.bytes[13] = 0;
    ip.bytes[14] = static_cast<unsigned char>(255 - a);
    ip.bytes[15] = 7;
    char buf[INET_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET, ip.bytes.data() + 12, buf, sizeof buf), nullptr);
    EXPECT_EQ(ip.String(), buf);
  }
  EXPECT_EQ(ParseIP("::")->String(), "::");
  EXPECT_EQ(ParseIP("::1")->String(), "::1");
  EXPECT_EQ(ParseIP("1::")->String(), "1::");
  EXPECT_EQ(ParseIP("::ffff:1.2.3.4")->String(), "1.2.3.4");
  // The run of three beats the earlier run of two, which is written out.
  EXPECT_EQ(ParseIP("1:0:0:2:0:0:0:3")->String(), "1:0:0:2::3");
  EXPECT_EQ(ParseIP("1:0:2:0:3:0:4:0")->String(), "1:0:2:0:3:0:4:0");
}

TEST(ParseIPTest, LiteralsAndLoopback) {
  struct Case {
    const char* in;
    bool ok, v4, loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true, true},      {"127.255.0.9", true, true, true},   {"::1", true, false, true},
      {"::ffff:127.0.0.1", true, true, true}, {"10.0.0.1", true, true, false},    {"::2", true, false, false},
      {"fe80::1%eth0", false, false, false}, {"[::1]", false, false, false},       {"localhost", false, false, false},
      {"", false, false, false},             {"1.2.3", false, false, false},
  };
  for (const Case& c : cases) {
    auto ip = ParseIP(c.in);
    ASSERT_EQ(ip.has_value(), c.ok) << c.in;
    if (!ip) continue;
    EXPECT_EQ(ip->v4, c.v4) << c.in;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.in;
  }
  // Equality covers the bytes and the v4 mark, so both spellings must parse to the same form.
  EXPECT_EQ(ParseIP("::ffff:10.0.0.1"), ParseIP("10.0.0.1"));
}

}  // namespace
}  // namespace velnor
