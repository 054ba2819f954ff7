// Condition-rule definitions as WAF management receives them, evaluated
// against a fixed request; the same bytes as a bearer token's payload and
// as case-folded text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "waf/bola.h"
#include "waf/case_fold.h"
#include "waf/condition_rules.h"
#include "waf/request_context.h"

using namespace velnor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto def = waf::ParseRuleDefinitionJSON(in);
  if (def && *def != nullptr) {
    if (!waf::ValidateRuleDefinition(**def)) std::abort();  // parsed means valid
    waf::RequestContext ctx;
    ctx.path = "/v1/items/abc";
    ctx.method = "POST";
    ctx.country = "DE";
    ctx.headers.Add("X-Test", std::string(in.substr(0, 64)));
    ctx.body = std::string(in);
    (*def)->Matches(ctx);
  }
  waf::ExtractTenantFromJWT("Bearer " + std::string(in));
  waf::ExtractObjectIDFromURL(in);
  size_t half = size / 2;
  std::string a(in.substr(0, half));
  std::string b(in.substr(half));
  bool eq = waf::EqualFold(a, b);
  if (waf::EqualFold(b, a) != eq) std::abort();  // symmetric
  if (!waf::EqualFold(a, waf::FoldString(a))) std::abort();  // folding keeps a text equal
  return 0;
}
