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

TEST(ClientAddressTest, TrustedProxies) {
  for (const char* a : {"127.0.0.1", "127.8.0.1:80", "[::1]:443", "10.0.0.2", "172.16.0.1", "172.31.255.255",
                        "192.168.1.1", "fd00::1", "169.254.1.1", "fe80::1", "fe80::1%eth0", "::ffff:10.1.2.3"}) {
    EXPECT_TRUE(IsTrustedProxyAddress(a)) << a;
  }
  for (const char* a : {"203.0.113.9", "172.32.0.1", "8.8.8.8", "2001:db8::1", "localhost", "", "fe80::1%"}) {
    EXPECT_FALSE(IsTrustedProxyAddress(a)) << a;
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
  for (const auto& c : cases) {
    auto r = testing::NewRequest("POST", "/v1/auth/login");
    r.remote_addr = c.peer;
    for (const char* line : c.xff) r.header.Add("X-Forwarded-For", line);
    EXPECT_EQ(ClientAddress(r), c.want) << c.what;
  }
}

}  // namespace
}  // namespace velnor::core::http
