/*
 * Checks how address texts are canonicalised, which peers count as trusted proxies, and which
 * address ClientAddress picks from the peer and the X-Forwarded-For lines. Most tests are tables
 * run through one loop, with each failure labelled by its input or case name. The trusted list is
 * process-wide state, so a test that needs another list holds a ProxiesFor for its scope, and the
 * others rely on the loopback default being in force.
 */
#include "core/client_address.h"

#include <gtest/gtest.h>

#include "core/http_testing.h"

namespace velnor::core::http {
namespace {

TEST(ClientAddressTest, Canonical) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  192.0.2.1:443 ", "192.0.2.1"},
      {"[::ffff:192.0.2.1]:443", "192.0.2.1"},
      {"[2001:DB8::1]", "2001:db8::1"},
      {"2001:db8:0:0::1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"host.example:80", "host.example"},
      {"not an ip", "not an ip"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalAddress(c.in), c.want) << c.in;
  EXPECT_EQ(CanonicalAddress(std::string_view("1.2.3.4\0x", 9)), std::string("1.2.3.4\0x", 9));
}

// Sets the trusted proxies for one test and puts the default back.
class ProxiesFor {
 public:
  // The result is dereferenced unchecked, so list must parse. The destructor restores the default
  // rather than the previous list, so nested guards would not unwind to the outer one.
  explicit ProxiesFor(std::string_view list) { SetTrustedProxies(*TrustedProxies::Parse(list)); }
  ~ProxiesFor() { SetTrustedProxies(*TrustedProxies::Parse(kDefaultTrustedProxies)); }
};

TEST(ClientAddressTest, TrustedProxiesAreLoopbackUnlessListed) {
  for (const char* a : {"127.0.0.1", "127.8.0.1:80", "[::1]:443", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsTrustedProxyAddress(a)) << a;
  }
  // Private and link-local peers are clients like any other until listed.
  for (const char* a : {"10.0.0.2", "172.16.0.1", "192.168.1.1", "fd00::1", "169.254.1.1", "fe80::1", "203.0.113.9",
                        "2001:db8::1", "localhost", "", "fe80::1%"}) {
    // "fe80::1%" fails because a percent sign needs a zone name after it, and "localhost" because
    // names are never resolved.
    EXPECT_FALSE(IsTrustedProxyAddress(a)) << a;
  }
  ProxiesFor listed(" 10.0.0.0/8, 2001:db8::/32 ,,192.0.2.7, fe80::/10");
  for (const char* a : {"10.1.2.3", "::ffff:10.1.2.3", "[2001:db8::1]:443", "192.0.2.7", "fe80::1%eth0"}) {
    EXPECT_TRUE(IsTrustedProxyAddress(a)) << a;
  }
  for (const char* a : {"127.0.0.1", "192.0.2.8", "11.0.0.1", "2001:db9::1"}) {
    EXPECT_FALSE(IsTrustedProxyAddress(a)) << a;
  }
}

TEST(ClientAddressTest, TrustedProxyListsParse) {
  EXPECT_TRUE(TrustedProxies::Parse(""));
  EXPECT_TRUE(TrustedProxies::Parse(kDefaultTrustedProxies));
  for (const char* bad : {"bogus", "10.0.0.0/33", "10.0.0.0/08", "::1/129", "10.0.0.1, localhost", "10.0.0.0/"}) {
    auto p = TrustedProxies::Parse(bad);
    // ASSERT rather than EXPECT, since the next line reads the error, which exists only when
    // parsing failed.
    ASSERT_FALSE(p) << bad;
    EXPECT_TRUE(p.error().message().starts_with("invalid trusted proxy: ")) << p.error().message();
  }
  // The valid first item does not hide the second, and the message quotes the item without its
  // leading space.
  EXPECT_EQ(TrustedProxies::Parse("10.0.0.1, localhost").error().message(), "invalid trusted proxy: localhost");
}

// The forwarded address of a peer that is not a listed proxy is never
// believed, whatever kind of address the peer has.
TEST(ClientAddressTest, OnlyListedProxiesForward) {
  struct Case {
    const char* peer;
    const char* xff;
    const char* want;
  } cases[] = {
      {"10.77.0.2:5000", "203.0.113.66", "10.77.0.2"},
      {"[fd00::2]:5000", "203.0.113.66", "fd00::2"},
      {"[fe80::1]:5000", "203.0.113.66", "fe80::1"},
      {"198.51.100.7:5000", "203.0.113.66", "198.51.100.7"},
      {"127.0.0.1:5000", "203.0.113.66", "203.0.113.66"},
      // Behind the local proxy, an unlisted private hop is the client.
      {"127.0.0.1:5000", "203.0.113.66, 10.0.0.7", "10.0.0.7"},
  };
  for (const auto& c : cases) {
    auto r = testing::NewRequest("GET", "/v1/nodes");
    r.remote_addr = c.peer;
    r.header.Add("X-Forwarded-For", c.xff);
    // Differs from every expected value, so a lookup of this header would fail each case.
    r.header.Add("X-Real-IP", "192.0.2.99");
    EXPECT_EQ(ClientAddress(r), c.want) << c.peer << " " << c.xff;
  }
}

// What a client can put into the header never decides its address: only
// the entries that trusted proxies appended count.
TEST(ClientAddressTest, ForwardedForIsWalkedFromTheRight) {
  struct Case {
    const char* what;
    const char* peer;
    std::vector<const char*> xff;  // header lines
    const char* want;
  } cases[] = {
      {"one proxy", "10.0.0.2:5000", {"203.0.113.9, 10.0.0.1"}, "203.0.113.9"},
      {"loopback proxy", "127.0.0.1:5000", {" 203.0.113.9"}, "203.0.113.9"},
      {"link-local proxy", "[fe80::1]:5000", {"203.0.113.9"}, "203.0.113.9"},
      {"untrusted peer", "198.51.100.7:5000", {"203.0.113.9"}, "198.51.100.7"},
      {"spoofed first entry", "127.0.0.1:5000", {"1.1.1.1, 203.0.113.9"}, "203.0.113.9"},
      {"spoofed loopback entry", "127.0.0.1:5000", {"127.0.0.1, 203.0.113.9"}, "203.0.113.9"},
      {"chain of proxies", "127.0.0.1:5000", {"6.6.6.6, 203.0.113.9, 10.0.0.7, 192.168.0.2"}, "203.0.113.9"},
      {"lines in order", "127.0.0.1:5000", {"6.6.6.6", "203.0.113.9", "10.0.0.7"}, "203.0.113.9"},
      {"entry with a port", "127.0.0.1:5000", {"[2001:db8::9]:4711"}, "2001:db8::9"},
      {"all entries trusted", "127.0.0.1:5000", {"192.168.1.10, 10.0.0.1"}, "192.168.1.10"},
      {"not an address", "127.0.0.1:5000", {"attacker-text"}, "127.0.0.1"},
      {"not an address behind", "127.0.0.1:5000", {"203.0.113.9, unknown"}, "127.0.0.1"},
      {"not an address in front", "10.0.0.2:5000", {"x'; DROP, 203.0.113.9"}, "203.0.113.9"},
      {"empty entry", "10.0.0.2:5000", {"203.0.113.9,"}, "10.0.0.2"},
      {"leading comma", "10.0.0.2:5000", {",203.0.113.9"}, "203.0.113.9"},
      {"no header", "[::ffff:192.0.2.1]:443", {}, "192.0.2.1"},
      {"mapped entry", "10.0.0.2:5000", {" ::ffff:203.0.113.9 "}, "203.0.113.9"},
      {"zoned entries trusted", "10.0.0.2:5000", {"fe80::1%eth0 , 10.0.0.1"}, "fe80::1%eth0"},
      {"bare zone", "10.0.0.2:5000", {"fe80::1%"}, "10.0.0.2"},
      {"empty line", "10.0.0.2:5000", {"203.0.113.9", ""}, "10.0.0.2"},
      {"peer no address", "unix", {"203.0.113.9"}, "unix"},
      {"no peer", "", {"203.0.113.9"}, ""},
      {"peer with spaces", " 10.0.0.2:5000 ", {"2001:DB8:0:0::9"}, "2001:db8::9"},
  };
  // A front proxy on the private network, chained behind others.
  ProxiesFor listed("127.0.0.0/8,::1,10.0.0.0/8,192.168.0.0/16,fe80::/10");
  for (const auto& c : cases) {
    auto r = testing::NewRequest("POST", "/v1/auth/login");
    r.remote_addr = c.peer;
    // Each string becomes its own header line, in order; an empty list adds none and covers the
    // request without the header.
    for (const char* line : c.xff) r.header.Add("X-Forwarded-For", line);
    EXPECT_EQ(ClientAddress(r), c.want) << c.what;
  }
}

}  // namespace
}  // namespace velnor::core::http
