// The console's views of what the WAF did and the agents' feeds into
// them: stored blocks and their statistics, the bans escalation produced
// and their unban, the abuse-pressure snapshot and its ingest, the audit
// trail with its statistics, top rules and ingest, and the ASN reputation.
//
// Errors are plain text with a line feed; a store outage answers 503.
// Every handler may run on many threads at once and keeps no state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "core/http.h"
#include "core/log.h"
#include "store/parts/waf_part.h"
#include "waf/pressure.h"

namespace velnor::store {
class HybridStore;
}

namespace velnor::wafmgmt {

// Bodies of the two ingest routes.
inline constexpr int64_t kIngestBodyLimit = 1 << 20;
// The block list's largest page.
inline constexpr int64_t kMaxBlockListLimit = 1000;

struct ViewsDeps {
  std::shared_ptr<store::HybridStore> store;  // may be null
  waf::PressureDetector* pressure = nullptr;  // null: the process-wide detector
  core::StructuredLogger* logger = nullptr;   // required
  const Clock* clock = &SystemClock();
};

// One ingested audit event as an agent sends it.
struct WAFAuditEventIngestRequest {
  Time event_at;
  std::string action;
  std::string host;
  std::string vhost;
  std::string client_ip;
  std::string method;
  std::string path;
  std::string user_agent;
  std::string rule_id;
  std::string rule_name;
  std::string reason;
  int64_t status = 0;
  std::string country;
  bool host_ban = false;
};
VELNOR_JSON(WAFAuditEventIngestRequest,
    F("event_at", &WAFAuditEventIngestRequest::event_at),
    F("action", &WAFAuditEventIngestRequest::action),
    F("host", &WAFAuditEventIngestRequest::host),
    F("vhost", &WAFAuditEventIngestRequest::vhost),
    F("client_ip", &WAFAuditEventIngestRequest::client_ip),
    F("method", &WAFAuditEventIngestRequest::method),
    F("path", &WAFAuditEventIngestRequest::path),
    F("user_agent", &WAFAuditEventIngestRequest::user_agent),
    F("rule_id", &WAFAuditEventIngestRequest::rule_id),
    F("rule_name", &WAFAuditEventIngestRequest::rule_name),
    F("reason", &WAFAuditEventIngestRequest::reason),
    F("status", &WAFAuditEventIngestRequest::status),
    F("country", &WAFAuditEventIngestRequest::country),
    F("host_ban", &WAFAuditEventIngestRequest::host_ban));

// The stored form: texts trimmed, empty ones absent, a status only above
// 0, a zero time now.
store::WAFAuditEvent BuildWAFAuditEvent(const WAFAuditEventIngestRequest& req, Time now);

// The decimal integer at the start of s (a sign allowed, leading blanks
// skipped); nullopt when s does not start with one or it overflows.
std::optional<int64_t> LeadingInt(std::string_view s);

class WAFViews {
 public:
  explicit WAFViews(ViewsDeps d);

  void ListBlocks(core::http::ResponseWriter& w, core::http::Request& r) const;
  void BlockStats(core::http::ResponseWriter& w, core::http::Request& r) const;
  void ListBans(core::http::ResponseWriter& w, core::http::Request& r) const;
  // DELETE ?ip=: the stored bans of one address marked lifted (no host is
  // touched). The address must be an IP literal; its canonical text is
  // stored and echoed.
  void Unban(core::http::ResponseWriter& w, core::http::Request& r) const;
  void PressureSnapshot(core::http::ResponseWriter& w, core::http::Request& r) const;
  void IngestPressureEvent(core::http::ResponseWriter& w, core::http::Request& r) const;
  void ListAuditEvents(core::http::ResponseWriter& w, core::http::Request& r) const;
  void AuditEventStats(core::http::ResponseWriter& w, core::http::Request& r) const;
  void TopAuditEventRules(core::http::ResponseWriter& w, core::http::Request& r) const;
  void IngestAuditEvents(core::http::ResponseWriter& w, core::http::Request& r) const;
  void ListASNReputation(core::http::ResponseWriter& w, core::http::Request& r) const;
  void GetASNReputation(core::http::ResponseWriter& w, core::http::Request& r) const;

 private:
  waf::PressureDetector& pressure() const;

  ViewsDeps d_;
};

}  // namespace velnor::wafmgmt
