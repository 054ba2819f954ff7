/*
 * Checks the resolver against a generated pair of databases and the allowlist against literal
 * entries. The expected lookup results are written out by hand, and the mmdblookup command reads
 * the same files to show the raw values behind them, before trimming, upper-casing and the zero
 * ASN rule. The tests therefore need that command on the PATH.
 */
#include "waf/reputation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "waf/testing_mmdb.h"

namespace velnor::waf {
namespace {

// What the standard tool reads for one field, or "" when it finds nothing.
std::string MMDBLookup(const std::string& file, const std::string& ip, const std::string& path) {
  // path stays unquoted so that "country iso_code" reaches the tool as two arguments, one for each
  // level of the record.
  std::string cmd = "mmdblookup --file '" + file + "' --ip '" + ip + "' " + path + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p != nullptr) pclose(p);
  // '  "Example Net" <utf8_string>' or '  64500 <uint32>'
  size_t a = out.find_first_not_of(" \n");
  size_t b = out.find(" <");
  if (a == std::string::npos || b == std::string::npos || b < a) return "";
  // For '  64500 <uint32>', a is 2 and b is 7, which leaves "64500". Quotes are stripped
  // afterwards, and blanks inside them survive.
  std::string v = out.substr(a, b - a);
  if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

TEST(Reputation, LookupMatchesTheStandardTool) {
  TestMMDB db;
  ASSERT_TRUE(db.ok());
  // The padded country path shows that Open trims paths before using them.
  auto r = Resolver::Open(db.asn(), "  " + db.country() + "  ");
  ASSERT_TRUE(r) << r.error().message();
  struct Case {
    std::string address;
    std::optional<int64_t> asn;
    std::optional<std::string> isp, country;
  };
  const Case cases[] = {
      {"198.51.100.7", 64500, "Example Net", "FR"},
      // ASN 0 with an organisation: an ISP without ASN; an empty country
      // code falls back to the registered country.
      {"192.0.2.9", std::nullopt, "Zero Org", "DE"},
      {" 198.51.100.7\t", 64500, "Example Net", "FR"},
      {"2001:db8::1", 64501, "V6 Net", "SE"},
      {"::ffff:198.51.100.7", 64500, "Example Net", "FR"},
      {"203.0.113.5", std::nullopt, std::nullopt, std::nullopt},
      {"not-an-address", std::nullopt, std::nullopt, std::nullopt},
      {"fe80::1%eth0", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ReputationMetadata md = (*r)->Lookup(c.address);
    EXPECT_EQ(md.asn, c.asn) << c.address;
    EXPECT_EQ(md.isp, c.isp) << c.address;
    EXPECT_EQ(md.country, c.country) << c.address;
  }
  // The standard tool reads the same records.
  EXPECT_EQ(MMDBLookup(db.asn(), "198.51.100.7", "autonomous_system_number"), "64500");
  // The raw record does hold 0, so the absent ASN expected above comes from the filter in Lookup.
  EXPECT_EQ(MMDBLookup(db.asn(), "192.0.2.9", "autonomous_system_number"), "0");
  // The stored name is padded; Lookup returned it trimmed.
  EXPECT_EQ(MMDBLookup(db.asn(), "192.0.2.9", "autonomous_system_organization"), "  Zero Org  ");
  EXPECT_EQ(MMDBLookup(db.country(), "192.0.2.9", "registered_country iso_code"), "DE");
  // Stored in lower case, while Lookup gave "FR".
  EXPECT_EQ(MMDBLookup(db.country(), "198.51.100.7", "country iso_code"), "fr");
  EXPECT_EQ(MMDBLookup(db.asn(), "203.0.113.5", "autonomous_system_number"), "");

  (*r)->Close();
  // After Close the reader pointers are null, so Lookup skips both databases instead of failing.
  EXPECT_FALSE((*r)->Lookup("198.51.100.7").asn.has_value());
}

TEST(Reputation, OpenErrorsAndBlankPaths) {
  TestMMDB db;
  ASSERT_TRUE(db.ok());
  // The country file is valid, yet the whole call fails: one bad path is enough.
  auto missing = Resolver::Open("/nonexistent/asn.mmdb", db.country());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("/nonexistent/asn.mmdb"), std::string::npos);
  // Here the ASN reader opens first and the country path then fails, so no half-filled resolver is
  // returned.
  auto bad_country = Resolver::Open(db.asn(), db.asn() + ".missing");
  EXPECT_FALSE(bad_country);
  auto none = Resolver::Open("  ", "");
  ASSERT_TRUE(none);
  EXPECT_FALSE((*none)->HasASN());
  EXPECT_FALSE((*none)->Lookup("198.51.100.7").country.has_value());
  auto asn_only = Resolver::Open(db.asn(), "");
  ASSERT_TRUE(asn_only);
  EXPECT_EQ((*asn_only)->Lookup("198.51.100.7").asn, 64500);
  EXPECT_FALSE((*asn_only)->Lookup("198.51.100.7").country.has_value());

  SetResolver(*asn_only);
  EXPECT_EQ(GetResolver(), *asn_only);
  // Uninstalls the resolver, so the global does not carry over into other tests of this process.
  SetResolver(nullptr);
  EXPECT_EQ(GetResolver(), nullptr);
}

TEST(IPAllowlist, Entries) {
  CIDRAllowlist list;
  EXPECT_EQ(list.Size(), 0u);
  EXPECT_TRUE(list.Empty());
  EXPECT_FALSE(list.Allow("10.1.2.3"));
  ASSERT_TRUE(list.Add("10.0.0.0/8"));
  ASSERT_TRUE(list.Add(" 2001:db8::/32 "));
  ASSERT_TRUE(list.Add("192.0.2.7"));
  // 33 exceeds the 32 bits of a dotted quad, and the retry as a plain address fails on the slash.
  EXPECT_FALSE(list.Add("10.0.0.0/33"));
  EXPECT_FALSE(list.Add("nonsense"));
  EXPECT_EQ(list.Size(), 3u);
  // Entries come back in insertion order, and the plain address has become a /32 network.
  EXPECT_EQ(list.CIDRs(), (std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32", "192.0.2.7/32"}));
  struct Case {
    std::string address;
    bool want;
  };
  const Case cases[] = {{"10.1.2.3", true},       {"::ffff:10.1.2.3", true}, {"11.0.0.1", false},
                        {"2001:db8::5", true},    {"192.0.2.7", true},       {"192.0.2.8", false},
                        {" 10.1.2.3", false},     {"", false},               {"10.1.2.3:80", false}};
  for (const Case& c : cases) EXPECT_EQ(list.Allow(c.address), c.want) << c.address;
  // The first entry is valid, but the second one rejects the whole call, so the three earlier
  // networks remain.
  EXPECT_FALSE(list.Set({"10.0.0.0/8", "bad"}));
  EXPECT_EQ(list.Size(), 3u);
  ASSERT_TRUE(list.Set({"203.0.113.0/24"}));
  EXPECT_EQ(list.Size(), 1u);
  EXPECT_TRUE(list.Allow("203.0.113.200"));
}

}  // namespace
}  // namespace velnor::waf
