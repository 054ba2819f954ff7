// What ingress agents and operators send to the security views, cut from
// the fuzz data at NUL bytes: an audit-event ingest body and a pressure
// event (through the handlers, over a memory store), an incident action
// body, and the unban address and a query number. Checks that no body is
// answered 500, that a built audit event holds only trimmed, non-empty
// texts and a positive status, that the memory ring stays bounded, that
// an accepted unban address is canonical, and that a query number reads
// back as itself.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_http.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "core/log.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "threat/incidents_api.h"
#include "types/ip.h"
#include "wafmgmt/views.h"

namespace {

using namespace velnor;

class NullSink : public core::LogSink {
 public:
  void Write(std::string_view) override {}
};

std::shared_ptr<store::HybridStore> Store() {
  // Kept for the process's life: the fuzzer never returns.
  static const auto* s = [] {
    char dir[] = "/tmp/velnor_security_fuzz_XXXXXX";
    if (mkdtemp(dir) == nullptr) __builtin_trap();
    static NullSink sink;
    store::HybridStoreConfig c;
    c.sqlite_path = std::string(dir) + "/store.db";
    c.logger = std::make_shared<core::Logger>("fuzz", &sink);
    auto st = store::NewHybridStore(std::move(c));
    if (!st) __builtin_trap();
    return new std::shared_ptr<store::HybridStore>(std::move(*st));
  }();
  return *s;
}

int Run(const wafmgmt::WAFViews& v, void (wafmgmt::WAFViews::*h)(core::http::ResponseWriter&, core::http::Request&)
                                        const,
        const std::string& method, const std::string& body) {
  core::http::Request r;
  r.method = method;
  r.body = std::make_shared<fuzz::StringBody>(body);
  fuzz::StatusRecorder w;
  (v.*h)(w, r);
  return w.code;
}

void CheckPresent(const std::optional<std::string>& s) {
  if (s && (s->empty() || TrimSpace(*s) != *s)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static core::MemorySink* sink = new core::MemorySink();
  static core::Logger* logger = new core::Logger("coordinator", sink);
  static FakeClock* clock = new FakeClock(Time::Date(2026, 3, 1, 12, 0, 0));
  static waf::PressureDetector* pressure = new waf::PressureDetector(clock);
  static wafmgmt::WAFViews* views =
      new wafmgmt::WAFViews({.store = Store(), .pressure = pressure, .logger = logger, .clock = clock});
  sink->Clear();
  auto f = fuzz::Fields(std::string_view(reinterpret_cast<const char*>(data), size), 4);

  for (int code : {Run(*views, &wafmgmt::WAFViews::IngestAuditEvents, "POST", f[0]),
                   Run(*views, &wafmgmt::WAFViews::IngestPressureEvent, "POST", f[1])}) {
    if (code >= 500 || code == 0) std::abort();
  }
  {
    store::StoreReadLock lock(Store()->mu());
    if (Store()->MemoryLocked().waf_audit_events.size() > 1000) std::abort();
  }
  wafmgmt::WAFAuditEventIngestRequest one;
  if (json::Decode(f[0], one)) {
    store::WAFAuditEvent e = wafmgmt::BuildWAFAuditEvent(one, clock->Now());
    for (const auto* s : {&e.host, &e.vhost, &e.client_ip, &e.method, &e.path, &e.user_agent, &e.rule_id,
                          &e.rule_name, &e.reason, &e.country}) {
      CheckPresent(*s);
    }
    if (e.status && *e.status <= 0) std::abort();
    if (e.event_at.IsZero()) std::abort();
  }

  threat::MeshIncidentActionRequest action;
  (void)json::Decode(f[2], action);

  if (auto ip = types::IP::Parse(TrimSpace(f[3]))) {
    // The text pasted into the operator's command line: an address only,
    // and the same one when read again.
    std::string canonical = ip->String();
    auto again = types::IP::Parse(canonical);
    if (!again || again->String() != canonical) std::abort();
    for (char c : canonical) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) std::abort();
    }
  }
  // The first digits of the value, or nothing: never a crash, and a number
  // read back as itself.
  if (auto n = wafmgmt::LeadingInt(f[3])) {
    auto back = ParseInt(std::to_string(*n));
    if (!back || *back != *n) std::abort();
  }
  return 0;
}
