/*
 * Checks how a request becomes the text and values that rules read, and how requests and their
 * peers are classed. The body tests follow the same bytes twice: as the copy kept for inspection
 * and as the stream the handler still reads. The sanitiser tests go through Sanitized, which pairs
 * a content type with a body and returns the inspection text. The classification tests are tables
 * of requests with the wanted answers. The truncation counter and the internal credential check
 * outlive a single test, so one test compares the counter with its earlier value and another
 * removes the check at its end.
 */
#include <gtest/gtest.h>

#include "core/http_testing.h"
#include "waf/engine.h"
#include "waf/metrics.h"
#include "waf/request_classes.h"
#include "waf/request_context.h"

namespace velnor::waf {
namespace {

using core::http::testing::NewRequest;

TEST(BodyCapture, LargeBodyReachesTheHandlerWhole) {
  std::string body(3 << 20, 'a');
  // A digit every 4097 bytes breaks the run of equal letters, so a block that is lost, repeated or
  // moved changes the text and not just its length.
  for (size_t i = 0; i < body.size(); i += 4097) body[i] = static_cast<char>('0' + i % 10);
  auto r = NewRequest("POST", "/upload", body);
  r.content_length = static_cast<int64_t>(body.size());
  // The counter belongs to the process and may already have been raised, so only the step of one
  // is tested.
  uint64_t before = WAFMetrics().BodyTruncatedTotal.Get();
  GetEngine().Inspect(r, "192.0.2.1");
  EXPECT_EQ(WAFMetrics().BodyTruncatedTotal.Get(), before + 1);
  // Read after Inspect: the stream must still yield all 3145728 bytes although the body is longer
  // than the inspection limit.
  auto read = core::http::ReadAll(r.body.get());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, body);
  bool truncated = false;
  auto r2 = NewRequest("POST", "/upload", body);
  // With no declared length, only the bytes read can show that the body is too long. One byte more
  // than the limit is read for that, 1048577 here; a body of exactly 1048576 bytes would end
  // before that byte and not count as truncated.
  r2.content_length = -1;  // chunked
  auto captured = CaptureBody(r2, 1048576, &truncated);
  ASSERT_NE(captured, nullptr);
  EXPECT_EQ(captured->size(), 1048577u);
  EXPECT_TRUE(truncated);
  // The restored body joins two sources, the 1048577 captured bytes and the 2097151 still in the
  // original stream. A gap or an overlap at the joint would show here.
  EXPECT_EQ(*core::http::ReadAll(r2.body.get()), body);
}

TEST(BodyCapture, LimitFromEnvironment) {
  struct Case {
    const char* value;
    int64_t want;
  };
  // Null, empty, zero, negative, blank-led and non-numeric values all fall back to the default.
  // The last value does not fit in 32 bits, so the parse has to be done in 64.
  const Case cases[] = {{nullptr, 1048576}, {"", 1048576}, {"0", 1048576},     {"-5", 1048576},
                        {" 2048", 1048576}, {"word", 1048576}, {"2048", 2048}, {"99999999999", 99999999999}};
  // Calls the parser directly: BodyInspectionLimit reads the environment once per process and
  // could show only one of these values.
  for (const Case& c : cases) EXPECT_EQ(ParseBodyInspectionLimit(c.value), c.want) << (c.value ? c.value : "null");
}

// The request supplies the content type that picks the sanitiser, and the body goes in as a
// separate argument. An untouched body comes back as it was sent, so a test can name the same text
// as input and result.
std::string Sanitized(std::string content_type, std::string body) {
  auto r = NewRequest("POST", "/", body);
  r.header.Set("Content-Type", content_type);
  return SanitizeRequestBodyForInspection(r, body);
}

TEST(Sanitize, Bodies) {
  struct Case {
    std::string content_type;
    std::string body;
    std::string want;
  };
  // A changed body is written anew, an unchanged one is returned byte for byte. Rewritten JSON has
  // its keys in byte order ("Pass_Word" before "items"), keeps number text such as 1.50e3 and
  // escapes <, > and &; a sensitive key loses its whole value, even an object. A rewritten form is
  // sorted too, while "b=2&a=1" keeps its order because nothing in it is sensitive. Text after the
  // first JSON value, cut-off JSON and a semicolon in a form make the body unparsable, so it stays
  // as sent.
  const Case cases[] = {
      {"application/json", R"({"user":"bob","Pass_Word":{"x":1},"items":[{"api-key":12}]})",
       R"({"Pass_Word":"[redacted]","items":[{"api-key":"[redacted]"}],"user":"bob"})"},
      {"application/vnd.api+json; charset=utf-8", R"({"token":"t","n":1.50e3,"h":"<&>"})",
       R"({"h":"\u003c\u0026\u003e","n":1.50e3,"token":"[redacted]"})"},
      {"application/json", R"({"password":"p"} {"a":1})", R"({"password":"p"} {"a":1})"},
      {"application/json", R"({"user":"bob"})", R"({"user":"bob"})"},
      {"application/json", R"({"password":)", R"({"password":)"},
      {"application/x-www-form-urlencoded", "b=2&password=hunter2&a=1", "a=1&b=2&password=%5Bredacted%5D"},
      {"application/x-www-form-urlencoded", "b=2&a=1", "b=2&a=1"},
      {"application/x-www-form-urlencoded", "password=x&c;d=1", "password=x&c;d=1"},
      {"text/plain", R"({"password":"p"})", R"({"password":"p"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sanitized(c.content_type, c.body), c.want) << c.body;
}

TEST(Sanitize, SensitiveKeys) {
  // Case and separators do not matter: "Pass_Word" in the table above and "X-CSRF-Token" here both
  // count.
  for (const char* k : {"user_pin", "X-CSRF-Token", "backup.code", "MFA", "password", "api_key", "sessionId",
                        "recovery-code", "totp", "smsOtpCode"}) {
    EXPECT_TRUE(IsSensitiveBodyKey(k)) << k;
  }
  // Short words must stand alone in the key: "pinned" and "opinion" contain "pin", and "barcode",
  // "decode" and "codec" contain "code", yet none of them counts.
  for (const char* k : {"pinned", "barcode", "decode", "opinion", "", "name", "codec"}) {
    EXPECT_FALSE(IsSensitiveBodyKey(k)) << k;
  }
}

// Builds one part for the boundary B. The last CRLF belongs to the next delimiter and not to the
// content, so it must not appear in the summary. The closing delimiter is added by run.
std::string Part(std::string headers, std::string content) { return "--B\r\n" + headers + "\r\n\r\n" + content + "\r\n"; }

TEST(Sanitize, Multipart) {
  // The disposition is shown as sent, path included, while the separate filename field holds only
  // the last path element, a.png.
  std::string png = Part("Content-Disposition: form-data; name=\"avatar\"; filename=\"../x/a.png\"\r\nContent-Type: image/png",
                         "\x89PNG binary");
  // SVG is an image type but also markup that can carry script, so its content stays visible to
  // the rules, unlike that of the PNG.
  std::string svg = Part("Content-Disposition: form-data; name=\"avatar\"; filename=\"a.svg\"\r\nContent-Type: image/svg+xml",
                         "<svg onload=alert(1)>");
  // Without a Content-Type header the part counts as text/plain. Its content is redacted because
  // of the part's name.
  std::string pw = Part("Content-Disposition: form-data; name=\"password\"", "hunter2");
  // Decoded before it is shown: "=3C" becomes "<" and "=" at the end of a line joins the two
  // lines, which gives "a<bc".
  std::string qp = Part("Content-Disposition: form-data; name=\"note\"\r\nContent-Transfer-Encoding: quoted-printable",
                        "a=3Cb=\r\nc");
  auto run = [](std::string body) { return Sanitized("multipart/form-data; boundary=B", body + "--B--\r\n"); };
  EXPECT_EQ(run(png),
            "\npart name=avatar disposition=form-data; name=\"avatar\"; filename=\"../x/a.png\" filename=a.png "
            "content-type=image/png content=[binary-file-redacted]");
  EXPECT_EQ(run(svg),
            "\npart name=avatar disposition=form-data; name=\"avatar\"; filename=\"a.svg\" filename=a.svg "
            "content-type=image/svg+xml content=<svg onload=alert(1)>");
  EXPECT_EQ(run(pw), "\npart name=password disposition=form-data; name=\"password\" content-type=text/plain "
                     "content=[redacted]");
  EXPECT_EQ(run(qp), "\npart name=note disposition=form-data; name=\"note\" content-type=text/plain content=a<bc");
  std::string twenty;
  // Twenty parts f0 to f19 go in and the summary ends after f15, so 16 parts are described. The
  // blank after the name in the searches makes them match the whole name field.
  for (int i = 0; i < 20; ++i) twenty += Part("Content-Disposition: form-data; name=\"f" + std::to_string(i) + "\"", "v");
  std::string out = run(twenty);
  EXPECT_NE(out.find("name=f15 "), std::string::npos);
  EXPECT_EQ(out.find("name=f16 "), std::string::npos);
  // No boundary: inspected as sent.
  EXPECT_EQ(Sanitized("multipart/form-data", pw), pw);
  EXPECT_TRUE(IsBinaryMultipartContentType(" Application/PDF "));
  EXPECT_FALSE(IsBinaryMultipartContentType("image/svg+xml"));
  EXPECT_FALSE(IsBinaryMultipartContentType("text/csv"));
}

TEST(RequestClasses, ForwardedValuesOnlyFromTrustedPeers) {
  struct Case {
    std::string peer;
    std::string country, cf, asn;
    std::string want_country, want_asn;
  };
  const Case cases[] = {
      {"203.0.113.9:1", "fr", "", "12", "", ""},
      // A private peer is no listed proxy: its headers are a client's.
      {"10.0.0.2:1", "fr", "", "0012", "", ""},
      {"127.0.0.5:1", "fr", "", "0012", "FR", "12"},
      {"127.0.0.1:1", "", "de", "-3", "DE", ""},
      {"[::1]:1", "", "", "word", "", ""},
      {"192.168.1.1:1", "", "", "0", "", ""},
  };
  for (const Case& c : cases) {
    auto r = NewRequest("GET", "/");
    r.remote_addr = c.peer;
    if (!c.country.empty()) r.header.Set("X-Velnor-Country", c.country);
    if (!c.cf.empty()) r.header.Set("CF-IPCountry", c.cf);
    if (!c.asn.empty()) r.header.Set("X-Velnor-ASN", c.asn);
    EXPECT_EQ(ExtractCountry(r), c.want_country) << c.peer;
    EXPECT_EQ(ExtractASN(r), c.want_asn) << c.peer;
    // The context reads the same, and its header map leaves out Host and
    // Transfer-Encoding only.
    r.header.Set("Host", "example.com");
    r.header.Set("Transfer-Encoding", "chunked");
    // Add keeps both values, where Set would replace the first; the context must hold them in this
    // order.
    r.header.Add("X-Other", "a");
    r.header.Add("X-Other", "b");
    RequestContext ctx = BuildRequestContext(r, "192.0.2.1", "");
    EXPECT_EQ(ctx.country, c.want_country) << c.peer;
    EXPECT_EQ(ctx.asn, c.want_asn) << c.peer;
    EXPECT_FALSE(ctx.headers.Has("Host"));
    EXPECT_FALSE(ctx.headers.Has("Transfer-Encoding"));
    EXPECT_EQ(ctx.headers.Values("X-Other"), (std::vector<std::string>{"a", "b"}));
    // The header map keeps what the client sent, so an untrusted "fr" is still there while
    // ctx.country is empty. Rules that need a trusted country must read the field.
    EXPECT_EQ(ctx.headers.Get("X-Velnor-Country"), c.country);
  }
  EXPECT_FALSE(ShouldTrustForwardedHeaders("100.64.0.5"));
  EXPECT_FALSE(ShouldTrustForwardedHeaders("fd76:656c:6e6f::1"));
  EXPECT_TRUE(ShouldTrustForwardedHeaders("::1"));
  EXPECT_FALSE(ShouldTrustForwardedHeaders("/run/sock"));
  // An IPv4-mapped address is reduced to plain IPv4 so that both spellings of a peer compare
  // equal. Text that is no address is only trimmed.
  EXPECT_EQ(RemoteAddrHost("[::ffff:10.0.0.5]:443"), "10.0.0.5");
  EXPECT_EQ(RemoteAddrHost(" garbage "), "garbage");
  EXPECT_EQ(CanonicalIPAddressString("[2001:DB8::1]"), "2001:db8::1");
  EXPECT_EQ(CanonicalIPAddressString("fe80::1%eth0"), "fe80::1%eth0");
  EXPECT_FALSE(CanonicalIPAddressString("example.com"));
  auto r = NewRequest("GET", "/");
  r.remote_addr = "203.0.113.9:5000";
  // The peer is not trusted, so its forwarded address is ignored and the peer itself is the
  // client.
  r.header.Set("X-Forwarded-For", "10.1.1.1");
  EXPECT_EQ(GetClientIP(r), "203.0.113.9");
}

TEST(RequestClasses, Table) {
  auto req = [](std::string method, std::string target) { return NewRequest(method, target); };
  // Paths compare without regard to case. "/v1/monitoring" matches as a bare prefix, but
  // "/v1/auth/session" does not extend to "session-versions". The relay heartbeat passes only when
  // the second argument is true.
  EXPECT_TRUE(ShouldBypassPressureControl(req("GET", "/V1/WAF/rules"), false));
  EXPECT_TRUE(ShouldBypassPressureControl(req("GET", "/v1/monitoringxyz"), false));
  EXPECT_TRUE(ShouldBypassPressureControl(req("GET", "/v1/auth/session"), false));
  EXPECT_FALSE(ShouldBypassPressureControl(req("GET", "/v1/auth/session-versions"), false));
  EXPECT_TRUE(ShouldBypassPressureControl(req("POST", "/v1/relay/heartbeat"), true));
  EXPECT_FALSE(ShouldBypassPressureControl(req("POST", "/v1/relay/heartbeat"), false));
  EXPECT_FALSE(IsCoordinatorEnrollmentRequest(req("GET", "/v1/enroll")));
  EXPECT_TRUE(IsCoordinatorEnrollmentRequest(req("POST", "/V1/Enroll")));
  // The fetch of refs is recognised by its service parameter, since the path alone could be an
  // ordinary file. The POST below is recognised with a blank before its content type and a
  // parameter after it.
  EXPECT_TRUE(IsGitSmartHTTPTransport(req("GET", "/repo.git/info/refs?service=git-upload-pack")));
  EXPECT_FALSE(IsGitSmartHTTPTransport(req("GET", "/repo.git/info/refs")));
  auto post = req("POST", "/r.git/git-receive-pack");
  post.header.Set("Content-Type", " application/x-git-receive-pack-request; x=1");
  EXPECT_TRUE(IsGitSmartHTTPTransport(post));
  EXPECT_TRUE(IsStaticAsset("/app.JS"));
  // A trailing blank is part of the extension here, whereas IsCoordinatorInternalAPIPath below
  // ignores a leading one.
  EXPECT_FALSE(IsStaticAsset("/app.JS "));
  EXPECT_TRUE(IsCoordinatorInternalAPIPath(" /V1/Ingress/Services/abc"));
  EXPECT_TRUE(IsMonitoringPath("/healthz"));
  EXPECT_FALSE(IsMonitoringPath("/metrics"));
}

TEST(RequestClasses, TrustedInternal) {
  int calls = 0;
  // The callback holds a reference to the local calls, so it must be removed before this test
  // returns.
  SetInternalCredentialCheck([&](const core::http::Request& r) {
    ++calls;
    return r.header.Get("Authorization") == "Bearer good";
  });
  struct Case {
    std::string peer;
    std::string header, value;
    bool want;
    int checks;
  };
  const Case cases[] = {
      {"[::1]:4000", "", "", true, 0},
      {"127.0.0.1:9", "Authorization", "Bearer bad", true, 0},
      {"203.0.113.1:9", "Authorization", "Bearer bad", false, 1},
      {"203.0.113.1:9", "Authorization", "Bearer good", true, 1},
      {"203.0.113.1:9", "Authorization", "bearer good", false, 0},
      {"203.0.113.1:9", "X-Node-Token", "t", false, 1},
      {"127.0.0.2:9", "", "", false, 0},
      {"[::ffff:127.0.0.1]:9", "", "", true, 0},
      {"[0:0:0:0:0:0:0:1]:9", "", "", true, 0},
      {" 127.0.0.1 ", "", "", true, 0},
      {"::1", "", "", true, 0},
      {"[::1%lo]:9", "", "", false, 0},
      {"127.0.0.1%lo", "", "", false, 0},
      {"localhost:9", "", "", false, 0},
      {"127.1:9", "", "", false, 0},
      {"0127.0.0.1:9", "", "", false, 0},
      {"127.0.0.01:9", "", "", false, 0},
      {"127.000.0.1:9", "", "", false, 0},
      {"127.0.0.1.:9", "", "", false, 0},
      {"[127.0.0.1]:9", "", "", true, 0},
      {"127.0.0.1:", "", "", true, 0},
      {"::ffff:127.0.0.1", "", "", true, 0},
      {"[::ffff:7f00:1]:9", "", "", true, 0},
      {"[::ffff:127.0.0.2]:9", "", "", false, 0},
      {"", "", "", false, 0},
  };
  for (const Case& c : cases) {
    auto r = NewRequest("GET", "/");
    r.remote_addr = c.peer;
    if (!c.header.empty()) r.header.Set(c.header, c.value);
    calls = 0;
    TrustedInternal t(r);
    EXPECT_EQ(t.Get(), c.want) << c.peer << " " << c.value;
    // The second Get must repeat the stored answer; asking again would raise calls to 2 in the
    // rows that present a credential.
    EXPECT_EQ(t.Get(), c.want);
    EXPECT_EQ(calls, c.checks) << "the check runs at most once";
    // The peer counts exactly when its canonical text is one of the two.
    std::string host = RemoteAddrHost(c.peer);
    // Rows with a header are left out, since a credential can make a remote peer trusted.
    if (c.header.empty()) {
      EXPECT_EQ(c.want, host == "127.0.0.1" || host == "::1") << c.peer;
    }
  }
  auto tls = NewRequest("GET", "/");
  tls.remote_addr = "203.0.113.1:9";
  // A TLS connection alone proves nothing about the peer; the answer changes once the peer has
  // presented a certificate.
  tls.tls = core::http::TLSState{};
  EXPECT_FALSE(IsTrustedInternalRequest(tls));
  tls.tls->peer_certificates.push_back("der");
  EXPECT_TRUE(IsTrustedInternalRequest(tls));
  // Drops the callback before calls goes out of scope; a later test would otherwise call through a
  // dangling reference.
  SetInternalCredentialCheck(nullptr);
}

// A credential counts by each header's first value, whatever else the
// request carries and however the names were written.
TEST(RequestClasses, PresentsCredential) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> added;
    bool want;
  };
  // Header names match in any case but only as a whole, so "X-Node-Tokens" does not count. The
  // scheme is case-sensitive: "Bearer" counts and "bearer" does not. An empty first X-Node-Token
  // hides a filled second one.
  const Case cases[] = {
      {{}, false},
      {{{"Accept", "*/*"}, {"User-Agent", "x"}, {"X-Forwarded-For", "192.0.2.1"}}, false},
      {{{"x-node-token", "t"}}, true},
      {{{"X-Node-Token", ""}}, false},
      {{{"X-Node-Token", ""}, {"X-Node-Token", "t"}}, false},
      {{{"X-Velnor-Relay-Secret", "s"}}, true},
      {{{"X-Velnor-Relay-Secrets", "s"}, {"X-Node-Tokens", "t"}}, false},
      {{{"Authorization", "Bearer x"}}, true},
      {{{"authorization", "Basic eDp5"}}, true},
      {{{"Authorization", "bearer x"}}, false},
      {{{"Authorization", "Digest x"}, {"Authorization", "Bearer x"}}, false},
      {{{"Cookie", "a=1; velnor_session=abc"}}, true},
      {{{"Cookie", "a=1"}, {"Cookie", "velnor_session=abc"}}, false},
      {{{"Cookies", "velnor_session=abc"}, {"Set-Cookie", "velnor_session=abc"}}, false},
      {{{"Accept", "x"}, {"Cookie", "pref=1"}, {"Zz", "y"}, {"X-Node-Token", "t"}}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto r = NewRequest("GET", "/");
    // Add keeps repeated headers in order; with Set the rows about first values would hold only
    // the last one.
    for (const auto& [k, v] : cases[i].added) r.header.Add(k, v);
    EXPECT_EQ(PresentsCredential(r), cases[i].want) << i;
  }
}

}  // namespace
}  // namespace velnor::waf
