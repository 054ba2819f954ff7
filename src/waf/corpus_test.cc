// Attack corpora from Debian packages (sqlmap's payload files and wfuzz's
// injection lists, installed by scripts/deps) must be blocked under their
// own categories; ordinary API requests and English prose must pass.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "base/strings.h"
#include "core/http_testing.h"
#include "waf/decode.h"
#include "waf/engine.h"

namespace velnor::waf {
namespace {

using core::http::testing::NewRequest;

// A file that cannot be opened gives an empty string and no error, so a caller has to check for
// emptiness itself.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The category that blocks a query value, or "" when it passes.
std::string BlockedAs(const std::string& value) {
  // Escaping keeps the payload a single parameter: an "&" goes out as %26 and a "+" as %2B, so
  // neither splits the query nor turns into a space.
  auto r = NewRequest("GET", "/v1/nodes?q=" + QueryEscape(value));
  MatchResult m = GetEngine().Inspect(r, "192.0.2.1");
  // A match with any other action counts as a pass here, so "" means either no match or a match
  // that does not block.
  return m.matched && m.rule.action == "block" ? m.rule.category : "";
}

struct Tally {
  int total = 0;
  int hit = 0;
  std::vector<std::string> misses;
};

// Counts how many payloads are blocked under one of the given categories. The set must not hold
// "", or payloads that pass would count as hits.
Tally TallyBlocks(const std::vector<std::string>& payloads, const std::set<std::string>& categories) {
  Tally t;
  for (const std::string& p : payloads) {
    ++t.total;
    std::string c = BlockedAs(p);
    // A block under a category outside the set is a miss too; the recorded text then names that
    // category instead of "pass".
    if (categories.count(c)) {
      ++t.hit;
    } else if (t.misses.size() < 20) {
      // Recording stops at 20 while the counts go on, so hit plus misses.size() can be smaller
      // than total.
      t.misses.push_back(p + " -> " + (c.empty() ? "pass" : c));
    }
  }
  return t;
}

std::string Misses(const Tally& t) {
  std::string s;
  for (const auto& m : t.misses) s += "  " + m + "\n";
  return s;
}

TEST(Corpus, SqlmapPayloadsAreBlockedAsInjection) {
  std::vector<std::string> payloads;
  // Each key includes its closing bracket, so "[RANDNUM]" does not match inside "[RANDNUM1]" and
  // the order of replacement has no effect. A placeholder that is not listed stays in the payload
  // as it is.
  const std::map<std::string, std::string> placeholders = {
      {"[RANDNUM]", "4821"},      {"[RANDNUM1]", "7313"},   {"[RANDNUM2]", "9120"},     {"[RANDNUM3]", "3344"},
      {"[RANDNUM4]", "5151"},     {"[RANDNUM5]", "6262"},   {"[RANDSTR]", "qzxw"},      {"[SLEEPTIME]", "5"},
      {"[DELIMITER_START]", "qkjpq"}, {"[DELIMITER_STOP]", "qvxbq"}, {"[ORIGVALUE]", "1"}, {"[INFERENCE]", "4821=4821"}};
  for (const char* f : {"boolean_blind", "error_based", "inline_query", "stacked_queries", "time_blind"}) {
    std::string xml = ReadFile(std::string("/usr/share/sqlmap/data/xml/payloads/") + f + ".xml");
    ASSERT_FALSE(xml.empty()) << f << ": sqlmap is installed by scripts/deps";
    std::regex payload("<payload>([^<]*)</payload>");
    // The iterator refers to both xml and the regex without copying them, so both must be named
    // objects that outlive the loop.
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), payload); it != std::sregex_iterator(); ++it) {
      // The payloads are stored as XML text, where a comparison is written "&gt;"; without this
      // step the engine would be tried on the escaped form.
      std::string p = DecodeHTMLEntities((*it)[1].str());
      for (const auto& [k, v] : placeholders) p = ReplaceAll(p, k, v);
      // As sqlmap sends it: closing a quoted value, commenting out the rest.
      payloads.push_back("1' " + p + "-- -");
    }
  }
  // Without this check a pattern that finds nothing would leave 0 >= 0 below, and the test would
  // pass on no data.
  ASSERT_GT(payloads.size(), 300u);
  // The quoted tautology rule needs "or"/"and" and a number right after
  // the quote, so sqlmap's NOT and parenthesised forms pass it; the
  // figure guards what the rules catch today.
  Tally t = TallyBlocks(payloads, {"sqli", "auth", "rce"});
  // Multiplying out avoids a division: with 301 payloads, 151 hits give 15100 against 15050 and
  // pass, 150 give 15000 and fail.
  EXPECT_GE(t.hit * 100, t.total * 50) << t.hit << "/" << t.total << " blocked; some misses:\n" << Misses(t);
}

// Returns the non-blank lines of a word list; a file that cannot be read gives an empty vector,
// which the caller asserts against.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    // The test for emptiness must come first, because back() on an empty string is undefined.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Trimming only decides whether the line is blank. The stored line keeps its outer spaces,
    // which belong to the payload.
    if (!TrimSpace(line).empty()) out.push_back(line);
  }
  return out;
}

TEST(Corpus, WfuzzInjectionsHitTheirCategories) {
  struct List {
    const char* file;
    std::set<std::string> categories;
    // Lowest accepted share of payloads blocked under the categories above, in percent of the
    // list's non-blank lines.
    int min_percent;
  };
  const List lists[] = {
      // Many lines of SQL.txt are bare quotes, comment markers and words.
      {"SQL.txt", {"sqli", "auth", "rce", "xss"}, 20},
      {"XSS.txt", {"xss", "openredirect", "xxe", "anomaly"}, 70},
      {"Traversal.txt", {"lfi", "disclosure", "protocol"}, 90},
      {"XML.txt", {"xxe", "xss", "sqli", "lfi", "disclosure"}, 40},
  };
  for (const List& l : lists) {
    std::vector<std::string> payloads = Lines(std::string("/usr/share/wfuzz/wordlist/Injections/") + l.file);
    ASSERT_FALSE(payloads.empty()) << l.file << ": wfuzz is installed by scripts/deps";
    Tally t = TallyBlocks(payloads, l.categories);
    // EXPECT lets the remaining lists run after one falls short, whereas the ASSERT above ends the
    // whole test when a list is missing.
    EXPECT_GE(t.hit * 100, t.total * l.min_percent)
        << l.file << ": " << t.hit << "/" << t.total << " blocked; some misses:\n" << Misses(t);
  }
}

TEST(Corpus, OrdinaryRequestsPass) {
  // Sentences that use words and signs of SQL and scripts, such as "union", "select", "drop" and a
  // lone quote, in their everyday sense.
  const std::string prose[] = {
      "Please select a union representative before we drop the subject.",
      "The script for the play was dropped; select another one from the union library.",
      "Union Pacific and the select committee drop by at 5 (maybe 6).",
      "Drop-down menus let you select one option; the script runs on load.",
      "It's 5 o'clock and 3 or 4 people are here; don't drop the table cloth.",
      "Use the union of both sets, then select the largest; a JavaScript guide explains it.",
      "Meet me at 10:30; or call 555-0100 and ask for the script editor.",
  };
  for (const std::string& p : prose) EXPECT_EQ(BlockedAs(p), "") << p;
  struct Body {
    std::string method, target, content_type, body;
  };
  // Two login cases carry injection-like passwords, "o'brien 1=1" and, once decoded, "' or 1=1--".
  // Both are expected to go through, since a password may hold any text.
  const Body bodies[] = {
      {"POST", "/v1/users", "application/json",
       R"({"email":"admin@velnor.local","name":"Admin","password":"change me soon","role_ids":["Supervisor"]})"},
      {"POST", "/v1/auth/login", "application/json", R"({"email":"admin@velnor.local","password":"o'brien 1=1"})"},
      {"POST", "/v1/setup-keys", "application/json", R"({"name":"first nodes","max_uses":10,"expires_in":"24h"})"},
      {"POST", "/v1/auth/device/auth-key", "application/json", R"({"ttl_seconds":300})"},
      {"POST", "/v1/enroll", "application/json",
       R"({"name":"laptop","os":"linux","e2e_public_key":"laptop-key","auth_key":"ak-3f9c"})"},
      {"POST", "/v1/heartbeat", "application/json",
       R"({"id":"node-1","e2e_public_key":"k","endpoints":["192.0.2.10:51820","[2001:db8::1]:51820"]})"},
      {"POST", "/v1/api-tokens", "application/json", R"({"name":"ci","scopes":["read","write"]})"},
      {"PUT", "/v1/acls", "application/json",
       R"({"rules":[{"action":"accept","src":["group:dev"],"dst":["tag:db:5432"]}]})"},
      {"POST", "/v1/dns-zones", "application/json",
       R"({"name":"corp.internal","records":[{"name":"db","type":"A","value":"100.64.0.7"}]})"},
      {"GET", "/v1/nodes?limit=50&offset=100&sort=name&order=desc", "", ""},
      {"GET", "/v1/monitoring/events?since=2026-01-01T00:00:00Z&type=node.enrolled", "", ""},
      {"POST", "/v1/auth/login", "application/x-www-form-urlencoded", "email=a%40b.c&password=%27%20or%201%3D1--"},
  };
  for (const Body& b : bodies) {
    auto r = NewRequest(b.method, b.target, b.body);
    r.content_length = static_cast<int64_t>(b.body.size());
    // The GET cases leave the header out altogether instead of sending it empty.
    if (!b.content_type.empty()) r.header.Set("Content-Type", b.content_type);
    // Unlike BlockedAs, these cases carry the headers of a browser, so a rule that blocked on one
    // of these values would fail them.
    r.header.Set("User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0");
    r.header.Set("Accept", "application/json, text/plain, */*");
    r.header.Set("Referer", "https://vpn.example.com/console/nodes");
    r.header.Set("Origin", "https://vpn.example.com");
    MatchResult m = GetEngine().Inspect(r, "192.0.2.1");
    EXPECT_FALSE(m.matched && m.rule.action == "block") << b.target << " " << b.body << " -> " << m.rule.id;
  }
}

}  // namespace
}  // namespace velnor::waf
