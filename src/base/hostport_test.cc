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

}  // namespace
}  // namespace velnor
