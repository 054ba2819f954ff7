// What a browser sends the proof-of-work challenge: the verification post
// (its body and query as form data, the token inside), the clearance
// cookie, and the return path a challenged request carries. The fuzz data
// is cut at NUL bytes into body, query, cookie and path. Every return path
// must stay a local one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "core/http_testing.h"
#include "waf/challenge.h"

using namespace velnor;

namespace {

waf::ChallengeManager& Manager() {
  static waf::ChallengeManager* m = [] {
    waf::ChallengeOptions o;
    o.secret = "fuzz-challenge-key";
    return new waf::ChallengeManager(o);
  }();
  return *m;
}

// A local path: one slash first, nothing that could end a header line, and
// a path part (before "?") of printable ASCII.
void CheckLocal(const std::string& p) {
  if (p.empty() || p[0] != '/' || p.starts_with("//") || p.starts_with("/\\")) std::abort();
  bool query = false;
  for (unsigned char c : p) {
    query = query || c == '?';
    if (c < 0x20 || c == 0x7f || (!query && (c == ' ' || c >= 0x80))) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 3) {
    size_t nul = in.find('\0', start);
    if (nul == std::string_view::npos) break;
    parts.emplace_back(in.substr(start, nul - start));
    start = nul + 1;
  }
  std::string rest(in.substr(std::min(start, in.size())));
  parts.resize(3);

  core::http::Request r = core::http::testing::NewRequest("POST", "/__velnor/challenge/verify", parts[0]);
  r.raw_query = parts[1];
  r.header.Set("Content-Type", "application/x-www-form-urlencoded");
  r.header.Set("Cookie", parts[2]);
  r.header.Set("User-Agent", rest);
  core::http::testing::ResponseRecorder w;
  if (!Manager().HandleVerify(w, r)) std::abort();
  if (w.code == 303) CheckLocal(w.sent_header.Get("Location"));
  Manager().HasClearance(r, "192.0.2.1");
  waf::ChallengeTokenClaims claims;
  Manager().VerifyJSONToken(parts[0], &claims);
  std::string sanitized = waf::SanitizeChallengeReturn(rest);
  CheckLocal(sanitized);
  if (waf::SanitizeChallengeReturn(sanitized) != sanitized) std::abort();
  return 0;
}
