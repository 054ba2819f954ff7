/*
 * Checks the HTTP building blocks that need no socket: header storage, request target parsing,
 * path cleaning, body reading and the helpers that write replies. Requests come from
 * testing::NewRequest and replies go to a ResponseRecorder, whose code, sent_header and body are
 * then compared. Several tests loop over a table and stream the input into the failure message,
 * which tells the rows apart.
 */
#include "core/http.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "core/http_testing.h"

namespace velnor::core::http {
namespace {

TEST(HeaderTest, CanonicalNamesAndValues) {
  Header h;
  h.Add("x-request-id", "a");
  h.Add("X-REQUEST-ID", "b");
  EXPECT_EQ(h.Get("X-Request-Id"), "a");
  EXPECT_EQ(h.Values("x-request-id").size(), 2u);
  // Keys are stored in canonical form, so the map holds X-Request-Id although neither Add spelled
  // it that way.
  EXPECT_EQ(h.fields().begin()->first, "X-Request-Id");
  h.Set("x-request-id", "c");
  EXPECT_EQ(h.Values("X-Request-Id"), std::vector<std::string>{"c"});
  h.Del("X-REQUEST-id");
  EXPECT_FALSE(h.Has("X-Request-Id"));
  EXPECT_EQ(h.Get("missing"), "");
  // Names with characters outside the token set are kept as given.
  EXPECT_EQ(Header::Canonical("bad name"), "bad name");
  EXPECT_EQ(Header::Canonical("content-type"), "Content-Type");
}

TEST(HeaderTest, LookupsAgreeWhateverTheNameOrItsLength) {
  std::string long_name = "x-" + std::string(300, 'a');
  // The letter after the hyphen is upper-cased too, so one of the 300 a's becomes the A and 299
  // remain; both names are 302 characters long.
  std::string long_canonical = "X-A" + std::string(299, 'a');
  struct Case {
    std::string set_as, get_as, stored_as;
  } cases[] = {
      {"content-type", "CONTENT-TYPE", "Content-Type"},
      {"bad name", "bad name", "bad name"},
      {long_name, long_canonical, long_canonical},
      {"a", "A", "A"},
  };
  for (const auto& c : cases) {
    Header h;
    // Two spellings of one name must land under one key, in the order added; filed separately,
    // Values would return a single item.
    h.Add(c.set_as, "1");
    h.Add(c.get_as, "2");
    h.Set("other", "x");
    EXPECT_EQ(h.Values(c.get_as), (std::vector<std::string>{"1", "2"})) << c.set_as;
    // Set replaces every value, however many there were.
    h.Set(c.get_as, "3");
    EXPECT_EQ(h.Values(c.set_as), std::vector<std::string>{"3"}) << c.set_as;
    EXPECT_EQ(h.fields().count(c.stored_as), 1u) << c.set_as;
    EXPECT_EQ(h.Get("Other"), "x");
    h.Del(c.set_as);
    EXPECT_FALSE(h.Has(c.get_as)) << c.set_as;
    // The one field left is Other, so Del removed the whole entry and not just its values.
    EXPECT_EQ(h.fields().size(), 1u);
  }
}

// The lookup by canonical name finds what Header::Values finds, however
// the name was written when the header was filed.
TEST(HeaderTest, CanonicalValuesAgreeWithValues) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> added;
    std::string canonical;
  };
  // X-Node-Tokens and X-Node-Toke are one character longer and shorter than X-Node-Token, so a
  // lookup that compared only a shared prefix would match where Values finds nothing.
  const Case cases[] = {
      {{}, "User-Agent"},
      {{{"user-agent", "a"}}, "User-Agent"},
      {{{"USER-AGENT", "a"}, {"User-Agent", "b"}}, "User-Agent"},
      {{{"cookie", ""}, {"Accept", "x"}, {"Cookie", "c=1"}}, "Cookie"},
      {{{"x-velnor-relay-secret", "s"}}, "X-Velnor-Relay-Secret"},
      {{{"X-Node-Tokens", "t"}, {"X-Node-Toke", "t"}}, "X-Node-Token"},
      {{{"Authorization", "Bearer x"}, {"Authorization2", "y"}}, "Authorization"},
  };
  for (const Case& c : cases) {
    Header h;
    for (const auto& [k, v] : c.added) h.Add(k, v);
    EXPECT_EQ(h.CanonicalValues(c.canonical), h.Values(c.canonical)) << c.canonical;
    EXPECT_EQ(h.CanonicalValues(c.canonical), h.Values(AsciiLower(c.canonical))) << c.canonical;
  }
}

// The path is percent-decoded while raw_path and raw_query stay as written, so %2F in the query
// survives. An absolute target loses its scheme and host, and its empty path becomes "/".
// Malformed or cut-off escapes are errors.
TEST(RequestTest, TargetParsing) {
  struct Case {
    std::string target, path, raw_path, query;
    bool ok;
  } cases[] = {
      {"/a%20b?x=1&y=%2F", "/a b", "/a%20b", "x=1&y=%2F", true},
      {"/plain", "/plain", "/plain", "", true},
      {"http://host:8080/abs?q", "/abs", "/abs", "q", true},
      {"http://host", "/", "/", "", true},
      {"/bad%zz", "", "", "", false},
      {"/trunc%2", "", "", "", false},
      {"relative", "", "", "", false},
  };
  for (const auto& c : cases) {
    Request r;
    Status st = SetRequestTarget(r, c.target);
    EXPECT_EQ(st.has_value(), c.ok) << c.target;
    // The expected strings of a failing row are fillers; what r holds after an error is not
    // checked.
    if (!c.ok) continue;
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.raw_path, c.raw_path) << c.target;
    EXPECT_EQ(r.raw_query, c.query) << c.target;
    EXPECT_EQ(r.request_uri, c.target);
  }
}

// The first of two values for a wins, a plus decodes to a space, and a key without "=" reads as
// empty, just like a missing key. Cookie does tell a missing name apart, by returning nullopt.
TEST(RequestTest, QueryCookieRemoteIP) {
  Request r = testing::NewRequest("GET", "/x?a=1&b=two+words&c=%41&a=2&flag");
  EXPECT_EQ(r.QueryValue("a"), "1");
  EXPECT_EQ(r.QueryValue("b"), "two words");
  EXPECT_EQ(r.QueryValue("c"), "A");
  EXPECT_EQ(r.QueryValue("flag"), "");
  EXPECT_EQ(r.QueryValue("none"), "");
  r.header.Add("Cookie", "session=abc; theme=\"dark\"");
  EXPECT_EQ(r.Cookie("session"), "abc");
  EXPECT_EQ(r.Cookie("theme"), "dark");
  EXPECT_EQ(r.Cookie("nope"), std::nullopt);
  EXPECT_EQ(r.RemoteIP(), "192.0.2.1");
  r.remote_addr = "[::1]:443";
  EXPECT_EQ(r.RemoteIP(), "::1");
}

// A trailing slash survives cleaning, but a final dot element leaves none: /a/b/../ gives /a/
// while /a/b/.. gives /a. Climbing above the root stays at the root.
TEST(HttpTest, CleanPath) {
  struct {
    const char *in, *out;
  } cases[] = {{"", "/"},          {"/", "/"},         {"a/b", "/a/b"},     {"//a//b/", "/a/b/"},
               {"/a/./b", "/a/b"}, {"/a/../b", "/b"},  {"/../..", "/"},     {"/a/b/..", "/a"},
               {"/a/b/../", "/a/"}, {"/a/.", "/a"},    {"/.", "/"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(HttpTest, ErrorAndJSONReplies) {
  testing::ResponseRecorder w;
  // A stale length of 99 would contradict the five bytes of the error body, so Error has to drop
  // it.
  w.header().Set("Content-Length", "99");
  Error(w, "boom", 418);
  EXPECT_EQ(w.code, 418);
  EXPECT_EQ(w.body, "boom\n");
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent_header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.sent_header.Has("Content-Length"));

  testing::ResponseRecorder j;
  WriteJSONText(j, 201, "{\"a\":1}");
  EXPECT_EQ(j.code, 201);
  EXPECT_EQ(j.body, "{\"a\":1}\n");
  EXPECT_EQ(j.sent_header.Get("Content-Type"), "application/json");
}

// The limit is inclusive: ten bytes pass with a limit of 10. A null body reads as empty instead of
// failing.
TEST(HttpTest, ReadAllHonoursLimit) {
  testing::StringBody b("0123456789");
  EXPECT_EQ(ReadAll(&b, 10).value(), "0123456789");
  testing::StringBody big(std::string(40000, 'x'));
  auto r = ReadAll(&big, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "http: request body too large");
  EXPECT_EQ(ReadAll(nullptr).value(), "");
}

TEST(HttpTest, DetectContentType) {
  EXPECT_EQ(DetectContentType("ok"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType("{\"a\":1}"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType("  <html><body>"), "text/html; charset=utf-8");
  // The explicit length is needed because the literal starts with a NUL, which would otherwise
  // make an empty string.
  EXPECT_EQ(DetectContentType(std::string("\x00\x01", 2)), "application/octet-stream");
  EXPECT_EQ(DetectContentType("\x89PNG\x0D\x0A\x1A\x0A...."), "image/png");
}

TEST(HttpTest, RedirectBody) {
  Request r = testing::NewRequest("GET", "/a/b");
  testing::ResponseRecorder w;
  // Location carries the target as given, while the HTML body must escape its angle brackets.
  Redirect(w, r, "/c?<x>", 301);
  EXPECT_EQ(w.code, 301);
  EXPECT_EQ(w.sent_header.Get("Location"), "/c?<x>");
  EXPECT_EQ(w.body, "<a href=\"/c?&lt;x&gt;\">Moved Permanently</a>.\n\n");

  // A relative target resolves against the directory of the request path, so c from /a/b becomes
  // /a/c. A POST gets no HTML body.
  Request post = testing::NewRequest("POST", "/a/b");
  testing::ResponseRecorder w2;
  Redirect(w2, post, "c", 302);
  EXPECT_EQ(w2.sent_header.Get("Location"), "/a/c");
  EXPECT_EQ(w2.body, "");
}

}  // namespace
}  // namespace velnor::core::http
