/*
 * Runs the challenge flow against a fake clock: a challenge is issued for a browser-like request,
 * solved, posted to the verify path, and the clearance cookie from the answer is checked on later
 * requests. Further tests cover token format and signature, difficulty, eligibility, return paths,
 * the rendered page and the key file. Expected nonces and signatures come from a python3 process
 * started through the shell, so python3 must be installed. Issuing and posting share a default
 * address and agent because a token is bound to both; tests change one of them to see a refusal.
 */
#include "waf/challenge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "core/http_testing.h"
#include "waf/challenge_page.h"
#include "waf/decode.h"

namespace velnor::waf {
namespace {

using namespace std::string_literals;

using core::http::Request;
using core::http::testing::NewRequest;
using core::http::testing::ResponseRecorder;

// Tokens hold the digest of this text in lower case, so a request whose agent differs only in case
// still matches.
constexpr std::string_view kAgent = "Mozilla/5.0 (X11; Linux x86_64) Test";

// The nonce that meets the difficulty, found by Python's hashlib: an
// oracle independent of the digest the manager uses.
std::string Solve(const std::string& salt, int difficulty) {
  // Counts n up from 0 and prints the first one that fits, which takes about 256 tries for
  // difficulty 2 and 4096 for 3. The line breaks inside the quoted program are needed: Python
  // accepts no while after a semicolon, and print must stand outside the loop. The salt is
  // unquoted on the command line, so it has to be free of spaces and shell characters.
  std::string cmd = "python3 -c 'import hashlib,sys\nn=0\nwhile not hashlib.sha256((sys.argv[1]+str(n)).encode())"
                    ".hexdigest().startswith(\"0\"*int(sys.argv[2])): n+=1\nprint(n)' " +
                    salt + " " + std::to_string(difficulty);
  // Stays empty when the process cannot be started or prints nothing, so an empty result means
  // that no nonce was found.
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[64];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The peer includes a port, as a real connection's address does, while HasClearance and the hashed
// address in the claims use the bare IP.
Request Browser(std::string_view method, std::string_view target, std::string body = "",
                std::string_view peer = "198.51.100.7:5000") {
  Request r = NewRequest(method, target, std::move(body));
  r.remote_addr = std::string(peer);
  r.header.Set("User-Agent", kAgent);
  return r;
}

// Both values are query-escaped, so spaces or marks that a test puts into them on purpose reach
// the form parser unchanged instead of splitting the body.
Request VerifyPost(const std::string& token, const std::string& nonce, std::string_view peer = "198.51.100.7:5000") {
  std::string body = "token=" + QueryEscape(token) + "&nonce=" + QueryEscape(nonce);
  Request r = Browser("POST", kChallengeVerifyPath, body, peer);
  r.header.Set("Content-Type", "application/x-www-form-urlencoded");
  return r;
}

// Holds the manager together with the clock it points to. The clock is declared first, so it is
// destroyed last, and a fixture must stay where it was built because m keeps the clock's address.
// Time starts at 1,800,000,000 s, from which the expiry values in the tests are derived.
struct Manager {
  FakeClock clock{Time::FromUnix(1'800'000'000)};
  std::unique_ptr<ChallengeManager> m;
  // Base 1 unless given, so that each test's own difficulty stands (and
  // stays quick to solve).
  explicit Manager(std::string difficulty = "1") {
    ChallengeOptions o;
    o.secret = "test-challenge-key-of-this-test-suite";
    o.difficulty = std::move(difficulty);
    o.clock = &clock;
    m = std::make_unique<ChallengeManager>(o);
  }
  // A challenge issued for the browser at target, with its salt.
  ChallengeManager::Issued Issue(int difficulty = 2, std::string_view target = "/settings?tab=1") {
    return m->IssueChallengeToken(Browser("GET", target), difficulty);
  }
  // HandleVerify works on a copy, so one request can be const and be posted again. The helper also
  // expects the request to be handled, so it suits only the verify path.
  ResponseRecorder Verify(const Request& r) {
    Request copy = r;
    ResponseRecorder w;
    EXPECT_TRUE(m->HandleVerify(w, copy));
    return w;
  }
};

// The steps share one manager and one clock, so their order counts. The refused posts come before
// the good one to show that the token survives them, and the expiry check comes last because it
// moves the clock for everything after it.
TEST(Challenge, Verification) {
  Manager f;
  ChallengeManager::Issued c = f.Issue();
  ASSERT_FALSE(c.token.empty());
  std::string nonce = Solve(c.salt, c.difficulty);
  ASSERT_FALSE(nonce.empty());

  // Other paths are not handled.
  ResponseRecorder other;
  // One segment longer than the verify path, so a match by prefix alone would wrongly take it.
  Request elsewhere = Browser("POST", "/__velnor/challenge/verify/x");
  EXPECT_FALSE(f.m->HandleVerify(other, elsewhere));

  Request wrong_agent = VerifyPost(c.token, nonce);
  wrong_agent.header.Set("User-Agent", "curl/8");
  Request bad_form = VerifyPost(c.token, nonce);
  // %zz is no valid percent escape. The body is still good, so the refusal shows that a bad query
  // alone spoils the form.
  bad_form.raw_query = "a=%zz";
  Request bad_media = VerifyPost(c.token, nonce);
  bad_media.header.Set("Content-Type", "form");
  // The token travels only in the query here. Getting the answer about the missing nonce, not the
  // one about the missing token, shows that the query of a POST is read too.
  Request in_query = Browser("POST", std::string(kChallengeVerifyPath) + "?token=" + QueryEscape(c.token) + "&nonce=");
  struct Case {
    std::string name;
    Request r;
    int code;
    std::string body;
  };
  // Malformed posts get 400 with a text that names the problem. A token that is forged, misshapen
  // or sent by another client gets 403 with one shared text. The blank token and nonce show that a
  // value of spaces counts as missing.
  const Case cases[] = {
      {"GET", Browser("GET", kChallengeVerifyPath), 405, "Method not allowed\n"},
      {"bad escape", bad_form, 400, "Invalid challenge payload\n"},
      {"bad media type", bad_media, 400, "Invalid challenge payload\n"},
      {"no token", VerifyPost("  ", nonce), 400, "Missing challenge token\n"},
      {"no nonce", VerifyPost(c.token, " "), 400, "Missing proof of work nonce\n"},
      {"no nonce in the query", in_query, 400, "Missing proof of work nonce\n"},
      {"other address", VerifyPost(c.token, nonce, "198.51.100.8:5000"), 403, "Challenge verification failed\n"},
      {"other agent", wrong_agent, 403, "Challenge verification failed\n"},
      {"forged", VerifyPost(c.token + "x", nonce), 403, "Challenge verification failed\n"},
      {"three parts", VerifyPost(c.token + ".x", nonce), 403, "Challenge verification failed\n"},
  };
  for (const Case& k : cases) {
    ResponseRecorder w = f.Verify(k.r);
    EXPECT_EQ(w.code, k.code) << k.name;
    EXPECT_EQ(w.body, k.body) << k.name;
    EXPECT_EQ(w.sent_header.Get("Content-Type"), "text/plain; charset=utf-8") << k.name;
  }

  // None of those spent the token: the right answer passes, once.
  ResponseRecorder ok = f.Verify(VerifyPost(" " + c.token + " ", " " + nonce + " "));
  // 303 makes the browser fetch the location with GET after its POST. The spaces around both
  // posted values are trimmed before they are checked.
  EXPECT_EQ(ok.code, 303);
  EXPECT_EQ(ok.sent_header.Get("Location"), "/settings?tab=1");
  std::string cookie = ok.sent_header.Get("Set-Cookie");
  // rfind with position 0 can match only at the start of the text, so this is a prefix test; the
  // key file test uses it the same way.
  EXPECT_EQ(cookie.rfind("velnor_clearance=", 0), 0u) << cookie;
  // The clock stands at 08:00:00 GMT on that day, so a clearance of 1200 s ends at 08:20:00.
  EXPECT_NE(cookie.find("; Path=/; Expires=Fri, 15 Jan 2027 08:20:00 GMT; Max-Age=1200; HttpOnly; SameSite=Lax"),
            std::string::npos)
      << cookie;
  // The post came without TLS and without a forwarded scheme, so the cookie must work over plain
  // HTTP.
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  ResponseRecorder again = f.Verify(VerifyPost(c.token, nonce));
  EXPECT_EQ(again.code, 403);
  EXPECT_EQ(again.body, "Challenge verification failed - challenge already used\n");

  // A wrong proof uses the challenge up as well.
  ChallengeManager::Issued d = f.Issue(3);
  std::string right = Solve(d.salt, 3);
  // Starts from a value other than the right one and appends 9s until the digest lacks its three
  // leading zeros. Without the loop, about one run in 4096 would pick a second valid nonce by
  // chance.
  std::string wrong = right == "0" ? "1" : "0";
  while (DigestString(d.salt + wrong).starts_with("000")) wrong += "9";
  EXPECT_EQ(f.Verify(VerifyPost(d.token, wrong)).body, "Challenge verification failed - invalid proof of work\n");
  // The right answer now fails because the wrong one before it spent the token, so each challenge
  // allows one guess.
  EXPECT_EQ(f.Verify(VerifyPost(d.token, right)).body, "Challenge verification failed - challenge already used\n");

  // A nonce need not be decimal.
  ChallengeManager::Issued e = f.Issue(1);
  // Tries xaa to xzz, 676 words of which about one in 16 fits difficulty 1. The inner break leaves
  // only the inner loop; the test for an empty word ends the outer one.
  std::string word;
  for (char ch = 'a'; ch <= 'z' && word.empty(); ++ch) {
    for (char ch2 = 'a'; ch2 <= 'z'; ++ch2) {
      std::string n = std::string("x") + ch + ch2;
      if (DigestString(e.salt + n).starts_with("0")) {
        word = n;
        break;
      }
    }
  }
  ASSERT_FALSE(word.empty());
  EXPECT_EQ(f.Verify(VerifyPost(e.token, word)).code, 303);

  // A token older than 180 s fails, even with the right answer.
  ChallengeManager::Issued old = f.Issue(1);
  std::string old_nonce = Solve(old.salt, 1);
  // At exactly 180 s the fresh token shows that verification still works after the jump. One
  // second later the old token is 181 s old and fails, with the general text and not the one for a
  // wrong proof.
  f.clock.Advance(Duration::Seconds(180));
  ChallengeManager::Issued fresh = f.Issue(1);
  EXPECT_EQ(f.Verify(VerifyPost(fresh.token, Solve(fresh.salt, 1))).code, 303);
  f.clock.Advance(Duration::Seconds(1));
  EXPECT_EQ(f.Verify(VerifyPost(old.token, old_nonce)).body, "Challenge verification failed\n");
}

// Takes the cookie from a verify answer and presents it again with one thing changed at a time:
// address, agent, value, cookie order and finally the time. Only the client that solved the
// challenge may pass, and only until the expiry.
TEST(Challenge, Clearance) {
  Manager f;
  ChallengeManager::Issued c = f.Issue(1);
  Request post = VerifyPost(c.token, Solve(c.salt, 1));
  // The forwarded scheme is trimmed and compared without regard to case, so this counts as HTTPS
  // and the cookie gains Secure.
  post.header.Set("X-Forwarded-Proto", " HTTPS ");
  ResponseRecorder ok = f.Verify(post);
  ASSERT_EQ(ok.code, 303);
  std::string set = ok.sent_header.Get("Set-Cookie");
  EXPECT_NE(set.find("; HttpOnly; Secure; SameSite=Lax"), std::string::npos) << set;
  // 17 is the length of the cookie's name with its equals sign, so the value runs from there to
  // the first semicolon.
  std::string value = set.substr(17, set.find(';') - 17);

  // Another cookie always comes first, so the clearance has to be found by name and not by
  // position.
  auto with_cookie = [&](std::string cookie, std::string_view agent = kAgent) {
    Request r = Browser("GET", "/settings");
    r.header.Set("User-Agent", agent);
    r.header.Set("Cookie", "other=1; " + cookie);
    return r;
  };
  EXPECT_TRUE(f.m->HasClearance(with_cookie("velnor_clearance=" + value), "198.51.100.7"));
  EXPECT_FALSE(f.m->HasClearance(with_cookie("velnor_clearance=" + value), "198.51.100.8"));
  EXPECT_FALSE(f.m->HasClearance(with_cookie("velnor_clearance=" + value, "Other/1"), "198.51.100.7"));
  // Outer spaces and letter case in the agent make no difference to the match.
  EXPECT_TRUE(f.m->HasClearance(with_cookie("velnor_clearance=" + value, " mozilla/5.0 (x11; linux x86_64) test "),
                                "198.51.100.7"));
  EXPECT_FALSE(f.m->HasClearance(with_cookie("velnor_clearance= "), "198.51.100.7"));
  EXPECT_FALSE(f.m->HasClearance(with_cookie("velnor_clearance=" + value + "x"), "198.51.100.7"));
  EXPECT_FALSE(f.m->HasClearance(Browser("GET", "/"), "198.51.100.7"));
  // The first cookie of the name decides.
  EXPECT_FALSE(f.m->HasClearance(with_cookie("velnor_clearance=bad; velnor_clearance=" + value), "198.51.100.7"));
  // A challenge token is no clearance, even for its own client.
  ChallengeManager::Issued t = f.Issue(1, "/");
  EXPECT_FALSE(f.m->HasClearance(with_cookie("velnor_clearance=" + t.token), "198.51.100.7"));
  // Valid through its expiry second, not after.
  f.clock.Advance(Duration::Seconds(1200));
  EXPECT_TRUE(f.m->HasClearance(with_cookie("velnor_clearance=" + value), "198.51.100.7"));
  f.clock.Advance(Duration::Seconds(1));
  EXPECT_FALSE(f.m->HasClearance(with_cookie("velnor_clearance=" + value), "198.51.100.7"));

  // The cookie is marked Secure on a TLS connection as well.
  ChallengeManager::Issued s = f.Issue(1);
  Request tls = VerifyPost(s.token, Solve(s.salt, 1));
  // An empty TLS state is enough, as its presence marks the connection; no forwarded header is set
  // here.
  tls.tls = core::http::TLSState{};
  EXPECT_NE(f.Verify(tls).sent_header.Get("Set-Cookie").find("; Secure"), std::string::npos);
  EXPECT_FALSE(RequestIsHTTPS(Browser("GET", "/")));
}

TEST(Challenge, TokensDifficultyAndEligibility) {
  Manager f;
  ChallengeTokenClaims claims;
  ChallengeManager::Issued c = f.Issue(2, "/a?b=1#frag");
  ASSERT_TRUE(f.m->VerifyJSONToken(c.token, &claims));
  // The start time plus the 180 s that a challenge lives.
  EXPECT_EQ(claims.exp, 1'800'000'180);
  // The fragment is dropped from the return path, while the query is kept.
  EXPECT_EQ(claims.return_to, "/a?b=1");
  EXPECT_EQ(claims.ip_hash, DigestString("198.51.100.7"));
  EXPECT_EQ(claims.ua_hash, DigestString("mozilla/5.0 (x11; linux x86_64) test"));
  EXPECT_EQ(claims.salt.size(), 32u);
  EXPECT_EQ(claims.diff, 2);
  // The signature covers the payload text, and the payload is the claims'
  // JSON in their declared order.
  size_t dot = c.token.find('.');
  // An HMAC-SHA256 has 32 bytes, or 256 bits. At 6 bits per character, unpadded base64 needs 43
  // characters.
  EXPECT_EQ(c.token.size() - dot - 1, 43u);
  ClearanceClaims cl{5, "a", "b"};
  std::string signed_clearance = f.m->SignJSON(cl);
  // A fixed text, so renaming or reordering the members of ClearanceClaims breaks this check.
  EXPECT_EQ(signed_clearance.substr(0, signed_clearance.find('.')),
            "eyJleHAiOjUsImlwX2hhc2giOiJhIiwidWFfaGFzaCI6ImIifQ");
  ClearanceClaims back;
  EXPECT_TRUE(f.m->VerifyJSONToken(signed_clearance, &back));
  // Reading into ClearanceClaims refuses members it does not know. This keeps a signed challenge
  // token from being accepted as a clearance, although both carry a valid signature of the same
  // key.
  EXPECT_FALSE(f.m->VerifyJSONToken(c.token, &back));  // extra members
  ChallengeTokenClaims from_clearance;
  EXPECT_TRUE(f.m->VerifyJSONToken(signed_clearance, &from_clearance));  // not strict

  // base is what the env text parses to: 4 when it is empty, no number or too large for an
  // integer, otherwise held within 1 to 8. effective is the larger of base and requested, again at
  // most 8: base 2 with 12 requested gives 8, and base 4 with -2 requested gives 4.
  struct Diff {
    std::string env;
    int base, requested, effective;
  };
  // A requested difficulty below the base is raised to it: the base is the
  // floor of every challenge.
  const Diff diffs[] = {{"", 4, 0, 4},     {"0", 1, 0, 1},  {"12", 8, 0, 8},    {"word", 4, -2, 4},
                        {" 6 ", 6, 0, 6},   {"-3", 1, 3, 3}, {"+2", 2, 12, 8},   {"99999999999999999999", 4, 1, 4},
                        {"", 4, 2, 4},      {"", 4, 6, 6},   {"6", 6, 3, 6},     {"2", 2, 3, 3}};
  for (const Diff& d : diffs) {
    Manager g(d.env);
    EXPECT_EQ(g.m->base_difficulty(), d.base) << d.env;
    EXPECT_EQ(g.m->EffectiveDifficulty(d.requested), d.effective) << d.env;
  }

  struct Eligible {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    bool eligible;
  };
  // A request qualifies as GET or HEAD, outside the API paths, not marked as sent by script, and
  // with one sign of a browser: HTML in Accept, a document destination or a Mozilla agent. The
  // padded and mixed-case values show that they are trimmed and compared without case.
  const Eligible cases[] = {
      {"GET", "/settings", {{"Accept", "Text/HTML,*/*"}, {"User-Agent", "x"}}, true},
      {"HEAD", "/settings", {{"Sec-Fetch-Dest", " document "}}, true},
      {"GET", "/settings", {{"User-Agent", "curl/8"}}, false},
      {"GET", "/settings", {}, false},
      {"GET", "/settings", {{"User-Agent", "MOZILLA/5.0"}}, true},
      {"GET", "/v1/nodes", {{"Accept", "text/html"}}, false},
      {"GET", " /API/x", {{"Accept", "text/html"}}, false},
      {"POST", "/settings", {{"Accept", "text/html"}}, false},
      {"GET", "/settings", {{"Accept", "text/html"}, {"X-Requested-With", " xmlhttprequest "}}, false},
  };
  for (const Eligible& e : cases) {
    // The path is set by hand afterwards, since a case that starts with a space could not be
    // passed as a request target.
    Request r = NewRequest(e.method, "/");
    r.path = e.path;
    for (const auto& [k, v] : e.headers) r.header.Set(k, v);
    EXPECT_EQ(f.m->EligibleRequest(r), e.eligible) << e.method << " " << e.path;
  }
}

// Tokens are signed with HMAC-SHA256 of the key as Python's hmac computes
// it, for keys shorter than, as long as and longer than the hash's block
// (a long key is hashed first), from threads signing at once.
TEST(Challenge, SignatureIsStandardHMAC) {
  for (size_t n : {1, 32, 64, 65, 100}) {
    std::string key;
    // Steps through 36 letters and digits by 7: a, h, o, v, 2 and so on. 7 and 36 share no factor,
    // so all 36 appear before any repeats. These characters also need no quoting in the shell
    // command below.
    for (size_t i = 0; i < n; ++i) key.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[i * 7 % 36]);
    ChallengeOptions o;
    o.secret = key;
    ChallengeManager m(o);
    std::string token = m.SignJSON(ClearanceClaims{1'800'000'000, "ip", "ua"});
    size_t dot = token.find('.');
    ASSERT_NE(dot, std::string::npos);
    // The signature covers the encoded text before the dot, so Python gets that text and not the
    // JSON inside it.
    std::string payload = token.substr(0, dot);
    auto sig = Base64URLDecode(token.substr(dot + 1));
    ASSERT_TRUE(sig);
    std::string cmd = "python3 -c 'import hmac,hashlib,sys\nprint(hmac.new(sys.argv[1].encode(), sys.argv[2].encode(), "
                      "hashlib.sha256).hexdigest())' " +
                      key + " " + payload;
    std::string want;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[128];
    while (fgets(buf, sizeof buf, p) != nullptr) want += buf;
    pclose(p);
    while (!want.empty() && want.back() == '\n') want.pop_back();
    EXPECT_EQ(HexEncode(*sig), want) << n;

    // Four threads sign the same claims 50 times each through one manager. Signing is
    // deterministic, so all 200 results must equal the first token; state shared without care
    // between calls would show up as a difference.
    std::vector<std::thread> threads;
    std::atomic<int> same{0};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) same += m.SignJSON(ClearanceClaims{1'800'000'000, "ip", "ua"}) == token;
      });
    }
    // The threads use m, token and same by reference, so they have to end before the count is read
    // and before those go out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(same.load(), 200) << n;
  }
}

// Whatever could lead off the site falls back to "/": a full URL, a double slash or a scheme.
// "a:b" reads as a scheme, whereas "/a:b/c" starts with a slash and is a plain path. The verify
// path is refused too, because a browser returning there with GET would get 405.
TEST(Challenge, ReturnPaths) {
  // A path that is already validly encoded keeps its spelling, so c%41 stays. One with a raw space
  // is decoded and encoded anew, which turns c%41 into cA. The backslash becomes %5C because
  // browsers treat it like a slash, which would make the start read as a host.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"  /dashboard  ", "/dashboard"},
      {"dashboard?tab=1", "/dashboard?tab=1"},
      {"https://evil.example/x", "/"},
      {"//evil.example/x", "/"},
      {"javascript:alert(1)", "/"},
      {"/__velnor/challenge/verify", "/"},
      {"/__velnor/challenge/verify?x=1", "/"},
      {"/a%zz", "/"},
      {"/a\tb", "/"},
      {"/a b/c%41?q=1#frag", "/a%20b/cA?q=1"},
      {"/a/c%41?q=1", "/a/c%41?q=1"},
      {"/\\evil.example", "/%5Cevil.example"},
      {"/a:b/c", "/a:b/c"},
      {"a:b", "/"},
      {"?q=1", "/?q=1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeChallengeReturn(in), want) << in;
}

// Renders a page with markup in the reason and checks that it arrives only in escaped form. The
// token is then cut out of the form and read back, to tie the page to a challenge the manager
// signed.
TEST(Challenge, Page) {
  Manager f;
  ResponseRecorder w;
  Request r = Browser("GET", "/settings?x=%3Cb%3E");
  f.m->ServeChallenge(w, r, "<script>alert(\"x\")</script>", 2);
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(w.sent_header.Get("Cache-Control"), "no-store, max-age=0");
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(w.body.find("<title>Client verification</title>"), std::string::npos);
  EXPECT_NE(w.body.find("Confirming this request comes from a browser"), std::string::npos);
  EXPECT_NE(w.body.find("&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(w.body.find("<script>alert"), std::string::npos);
  EXPECT_NE(w.body.find("action=\"/__velnor/challenge/verify\""), std::string::npos);
  EXPECT_NE(w.body.find("returns to /settings?x=%3Cb%3E."), std::string::npos);
  EXPECT_NE(w.body.find("var difficulty = parseInt(\"2\", 10)"), std::string::npos);
  size_t at = w.body.find("name=\"token\" value=\"");
  ASSERT_NE(at, std::string::npos);
  // 20 is the length of the text searched for above, so the token starts right after it and ends
  // at the next double quote.
  std::string token = w.body.substr(at + 20, w.body.find('"', at + 20) - at - 20);
  ChallengeTokenClaims claims;
  ASSERT_TRUE(f.m->VerifyJSONToken(token, &claims));
  // The salt in the script has to be the one inside the token, or the nonce found by the browser
  // would not fit the challenge it posts.
  EXPECT_NE(w.body.find("var salt = \"" + claims.salt + "\""), std::string::npos);

  ResponseRecorder plain;
  // An empty reason is replaced by a standard sentence.
  f.m->ServeChallenge(plain, r, "", 0);
  EXPECT_NE(plain.body.find("Additional client verification is required."), std::string::npos);

  // The s suffix keeps the text after the NUL, where a plain literal would end. The expected text
  // is split before the last b because b is a hex digit and would be read as part of the escape.
  EXPECT_EQ(EscapeHTML("a&<>\"'+\0b"s), "a&amp;&lt;&gt;&#34;&#39;&#43;\xEF\xBF\xBD" "b");
  EXPECT_EQ(EscapeJSString("ab1 -.,:\"'</script>\\\n\xE2\x80\xA8\xC3\xA9"),
            "ab1 -.,:\\u0022\\u0027\\u003c\\u002fscript\\u003e\\u005c\\u000a\\u2028\xC3\xA9");
}

// The folder is named after the process id, so runs at the same time do not meet. It is removed
// first as well as last, in case an earlier run with the same id stopped halfway.
TEST(Challenge, KeyFile) {
  std::string dir = std::filesystem::temp_directory_path() / ("velnor-wafp-key-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  // The spaces around the path make each load through this helper check that the setting is
  // trimmed.
  auto options = [&](std::string file) {
    ChallengeOptions o;
    o.secret_file = " " + file + " ";
    return o;
  };
  // Missing: made at random, written raw through a temporary file, 0600
  // in a 0700 folder; used as it is at the next start.
  std::string path = dir + "/deep/challenge.secret";
  std::string first = LoadOrCreateChallengeSecret(options(path));
  EXPECT_EQ(first.size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving just the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir + "/deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_EQ(LoadOrCreateChallengeSecret(options(path)), first);

  // 40 bytes and a line feed: its 40 bytes. 20 bytes: replaced.
  std::string forty(40, 'k');
  // The unnamed stream is destroyed at the end of the statement, so the file is flushed and closed
  // before the next load reads it.
  std::ofstream(path, std::ios::trunc) << forty << "\n";
  EXPECT_EQ(LoadOrCreateChallengeSecret(options(path)), forty);
  std::ofstream(path, std::ios::trunc) << std::string(20, 's');
  std::string replaced = LoadOrCreateChallengeSecret(options(path));
  EXPECT_EQ(replaced.size(), 32u);
  EXPECT_NE(replaced, std::string(20, 's'));
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The new key has to be on disk as well, or the next start would use another one and refuse
  // every token signed with this one.
  EXPECT_EQ(on_disk, replaced);

  // The environment's key wins and nothing is written.
  ChallengeOptions env = options(dir + "/unused");
  // A key given directly is trimmed and then taken at any length: 5 bytes pass here, while the 20
  // bytes in the file above were replaced.
  env.secret = "  short  ";
  EXPECT_EQ(LoadOrCreateChallengeSecret(env), "short");
  EXPECT_FALSE(std::filesystem::exists(dir + "/unused"));

  // A key file that cannot be written: the key still serves, the hook
  // hears why.
  std::ofstream(dir + "/file") << "x";
  // A regular file stands where a folder is needed, so creating it fails even for root, whom
  // permission bits would not stop.
  ChallengeOptions blocked = options(dir + "/file/challenge.secret");
  std::string event, text;
  // The hook receives views, so it copies them into strings that are still there after the call.
  blocked.secret_log = [&](std::string_view e, std::string_view t) {
    event = std::string(e);
    text = std::string(t);
  };
  EXPECT_EQ(LoadOrCreateChallengeSecret(blocked).size(), 32u);
  EXPECT_EQ(event, "waf_challenge_secret_persist_failed");
  EXPECT_EQ(text.rfind("mkdir secret dir: ", 0), 0u) << text;
  EXPECT_EQ(WriteChallengeSecretFile(dir + "/file/x", "k").error().message().rfind("mkdir secret dir: ", 0), 0u);
  // A folder with something in it stands at the target path. The temporary file can still be
  // written beside it, so the failure comes only at the rename, and the temporary file must then
  // be gone.
  std::filesystem::create_directories(dir + "/target.secret");
  std::ofstream(dir + "/target.secret/inside") << "x";
  Status rename = WriteChallengeSecretFile(dir + "/target.secret", "k");
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error().message().rfind("rename secret: ", 0), 0u) << rename.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir + "/target.secret.tmp"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velnor::waf
