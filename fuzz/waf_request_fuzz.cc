// A whole request through the WAF's rule engine: the fuzz data is cut at
// NUL bytes into method, target, Content-Type, a header value and the
// body. The body must reach the handler byte for byte afterwards, whatever
// the sanitisers made of it, and the raw look at JSON keys must never rule
// out a key the parsers find.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "core/http_testing.h"
#include "waf/engine.h"
#include "waf/json_tree.h"
#include "waf/request_context.h"
#include "waf/ssrf.h"

using namespace velnor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 4) {
    size_t nul = in.find('\0', start);
    if (nul == std::string_view::npos) break;
    parts.emplace_back(in.substr(start, nul - start));
    start = nul + 1;
  }
  std::string body(in.substr(std::min(start, in.size())));
  parts.resize(4);
  core::http::Request r;
  r.method = parts[0].empty() ? "GET" : parts[0];
  if (!core::http::SetRequestTarget(r, parts[1].empty() ? "/" : parts[1])) return 0;
  r.remote_addr = "192.0.2.1:1234";
  r.header.Set("Content-Type", parts[2]);
  r.header.Add("X-Forwarded-For", parts[3]);
  r.header.Add("X-Forwarded-For", parts[3]);
  r.header.Set("Sec-WebSocket-Key", parts[3]);
  // The cross-tenant check reads a bearer token's payload.
  r.header.Set("Authorization", "Bearer h." + parts[3] + ".s");
  r.content_length = static_cast<int64_t>(body.size());
  r.body = std::make_shared<core::http::testing::StringBody>(body);
  waf::GetEngine().Inspect(r, "192.0.2.1");
  auto read = core::http::ReadAll(r.body.get());
  if (!read || *read != body) std::abort();
  std::string out;
  waf::SanitizeJSONBodyForInspection(body, &out);
  waf::SanitizeFormBodyForInspection(body, &out);
  waf::SanitizeMultipartBodyForInspection(body, parts[3], &out);
  waf::BodyKeyHints hints(body);
  if (waf::JSONHasKey(body, &waf::IsSensitiveBodyKey) && !hints.MayHaveSensitiveKey()) std::abort();
  for (const auto& [name, value] : waf::ExtractJSONFieldsRecursive(body, 5)) {
    if (waf::IsSSRFParamName(name) && !hints.MayHaveSSRFKey()) std::abort();
  }
  return 0;
}
