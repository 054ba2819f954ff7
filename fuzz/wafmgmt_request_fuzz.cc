// What operators and ingress agents send to WAF management, cut from the
// fuzz data at NUL bytes: a rule body (create and toggle), and a block
// report. The handlers run without a store, so a valid rule answers 503 and
// a valid report 500; checks that a rule body is never answered 500, that
// an accepted rule is within its bounds, and that a built block carries
// the required fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_http.h"
#include "base/strings.h"
#include "wafmgmt/api.h"
#include "wafmgmt/ingest.h"
#include "wafmgmt/rule_request.h"

namespace {

using namespace velnor;

int Run(const wafmgmt::WAFManagement& m, void (wafmgmt::WAFManagement::*h)(core::http::ResponseWriter&,
                                                                          core::http::Request&) const,
        const std::string& path, const std::string& body) {
  core::http::Request r;
  r.method = "POST";
  r.path = path;
  r.path_values["id"] = "rule-1";
  r.body = std::make_shared<fuzz::StringBody>(body);
  fuzz::StatusRecorder w;
  (m.*h)(w, r);
  return w.code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static core::MemorySink* sink = new core::MemorySink();
  static core::Logger* logger = new core::Logger("coordinator", sink);
  static waf::Engine* engine = new waf::Engine();
  static wafmgmt::WAFManagement* m = [] {
    wafmgmt::Deps d;
    d.engine = engine;
    d.logger = logger;
    return new wafmgmt::WAFManagement(std::move(d));
  }();
  sink->Clear();
  auto f = fuzz::Fields(std::string_view(reinterpret_cast<const char*>(data), size), 2);
  wafmgmt::WAFRuleRequest req;
  if (wafmgmt::DecodeWAFRuleRequest(f[0], req)) {
    if (auto rule = wafmgmt::ValidateWAFRuleRequest(req)) {
      if (rule->severity < 1 || rule->severity > 10 || rule->priority < 1 || rule->pattern.size() > 2000) std::abort();
    }
  }
  for (int code : {Run(*m, &wafmgmt::WAFManagement::CreateRule, "/v1/waf/rules", f[0]),
                   Run(*m, &wafmgmt::WAFManagement::ToggleRule, "/v1/waf/rules/rule-1/toggle", f[0])}) {
    if (code == 500 || code == 0) std::abort();
  }
  wafmgmt::WAFBlockIngestRequest in;
  if (json::Decode(f[1], in)) {
    if (auto b = wafmgmt::BuildWAFBlock(in, Time::Date(2026, 3, 1))) {
      if (TrimSpace(b->client_ip).empty() || TrimSpace(b->request_uri).empty()) std::abort();
    }
  }
  if (Run(*m, &wafmgmt::WAFManagement::IngestBlock, "/v1/waf/blocks/ingest", f[1]) == 0) std::abort();
  return 0;
}
