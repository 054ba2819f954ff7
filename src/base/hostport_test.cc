#include "base/hostport.h"

#include <gtest/gtest.h>

namespace velnor {
namespace {

TEST(SplitHostPortTest, Table) {
  struct Case {
    std::string in, host, port, err;
  };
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

TEST(SplitHostPortTest, HostWithoutPortToleratesAMissingPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.3.4:80", "1.2.3.4"}, {"[::1]:80", "::1"}, {"::1", "::1"}, {"host", "host"},
      {"[::1]", "::1"},          {"example.com:443", "example.com"}, {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(HostWithoutPort(in), want) << in;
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
  EXPECT_EQ(ParseIP("::ffff:10.0.0.1"), ParseIP("10.0.0.1"));
}

}  // namespace
}  // namespace velnor
