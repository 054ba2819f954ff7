// Blocks reported by the coordinator's own WAF and by ingress agents:
// validated, stored (AddWAFBlock) and, when asked for and the host firewall
// is ready, escalated through the remediation policy to a host ban. The
// escalations run on a small bounded pool, never on the caller's thread; a
// full queue drops the escalation ("waf_firewall_escalation_dropped", and
// counted). Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/task_runner.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"
#include "core/http.h"
#include "core/log.h"
#include "store/parts/waf_part.h"
#include "threat/security_event.h"
#include "types/policy.h"
#include "types/remediation.h"

namespace velnor::store {
class HybridStore;
}

namespace velnor::wafmgmt {

inline constexpr std::string_view kWAFActor = "system:waf";

struct WAFBlockIngestRequest {
  std::optional<std::string> rule_id;
  std::string client_ip;
  std::optional<int64_t> asn;
  std::optional<std::string> isp;
  std::optional<std::string> country;
  std::string request_uri;
  std::string request_method;
  std::string user_agent;
  std::string matched_pattern;
  bool escalate_to_firewall = false;
  int64_t firewall_ban_seconds = 0;
  std::string firewall_ban_reason;
};
VELNOR_JSON(WAFBlockIngestRequest,
    F("rule_id", &WAFBlockIngestRequest::rule_id, kOmitEmpty),
    F("client_ip", &WAFBlockIngestRequest::client_ip),
    F("asn", &WAFBlockIngestRequest::asn, kOmitEmpty),
    F("isp", &WAFBlockIngestRequest::isp, kOmitEmpty),
    F("country", &WAFBlockIngestRequest::country, kOmitEmpty),
    F("request_uri", &WAFBlockIngestRequest::request_uri),
    F("request_method", &WAFBlockIngestRequest::request_method),
    F("user_agent", &WAFBlockIngestRequest::user_agent),
    F("matched_pattern", &WAFBlockIngestRequest::matched_pattern),
    F("escalate_to_firewall", &WAFBlockIngestRequest::escalate_to_firewall, kOmitEmpty),
    F("firewall_ban_seconds", &WAFBlockIngestRequest::firewall_ban_seconds, kOmitEmpty),
    F("firewall_ban_reason", &WAFBlockIngestRequest::firewall_ban_reason, kOmitEmpty));

// The block of req at now: fields as sent (user agent trimmed, absent when
// blank), a ban expiry and trimmed reason only when escalation is asked
// with ban seconds above 0. "missing required WAF block fields" when the
// trimmed address, path or method is empty.
Result<store::WAFBlock> BuildWAFBlock(const WAFBlockIngestRequest& req, Time now);

// A block of the coordinator's own WAF.
struct LocalBlock {
  std::string client_ip;
  std::string rule_id;
  std::string rule_name;
  std::string rule_category;
  std::string request_uri;
  std::string request_method;
  std::string user_agent;
  std::optional<int64_t> asn;
  std::optional<std::string> isp;
  std::optional<std::string> country;
};

// The method's and the ISP's column sizes, in characters.
inline constexpr size_t kMaxBlockMethodChars = 10;
inline constexpr size_t kMaxBlockISPChars = 255;

// The first problem of an ingested block that no store could hold
// ("client_ip: must be an IP address", "request_method: must be 10
// characters or less", a country over 2 or an ISP over 255 characters, an
// ASN outside 0 to 2147483647); "" when it fits. A blank address is not
// one: BuildWAFBlock refuses it.
std::string UnstorableBlockProblem(const WAFBlockIngestRequest& req);

// b as every store can hold it: NUL and bytes that are not UTF-8 escaped as
// %XX in its texts, the method and ISP cut to their columns, a country or
// ASN that no column holds dropped.
LocalBlock StorableLocalBlock(LocalBlock b);

// "auth_abuse_pressure" for the rule id "velnor-auth-abuse-pressure",
// "waf_abuse_pressure" for the category "abuse" (both trimmed, any case),
// else "waf_block".
std::string DefaultLocalWAFBanReason(std::string_view rule_id, std::string_view category);

struct IngestionDeps {
  std::shared_ptr<store::HybridStore> store;  // null: local blocks are ignored
  bool host_firewall_ready = false;
  bool has_firewall = false;  // the firewall service exists
  // The stored remediation policy (empty: the defaults).
  std::function<types::RemediationPolicySettings()> policy;
  // The security event and the audited remediation order.
  std::function<void(const threat::SecurityEvent&, std::string_view actor)> record;
  std::function<Status(const types::RemediationRequest&, std::string_view actor)> execute;
  core::StructuredLogger* logger = nullptr;
  const Clock* clock = &SystemClock();
  size_t escalation_threads = 2;
  size_t escalation_queue = 1024;
};

class BlockIngestion {
 public:
  explicit BlockIngestion(IngestionDeps deps);
  // Runs the queued escalations, then joins the pool.
  ~BlockIngestion();

  // The block callback of the WAF's block logger and of the login-abuse
  // correlation: escalated only for the rules ShouldEscalateRuleToFirewall
  // names, with the host firewall ready. Failures are logged
  // ("local_waf_block_handling_failed").
  void HandleLocalWAFBlock(const LocalBlock& b);
  // Builds and stores the block, then queues its escalation. The build or
  // store error; the escalation's outcome is only logged.
  Status ProcessWAFBlockRequest(std::string_view actor, const WAFBlockIngestRequest& req);
  // The escalation itself, on the caller's thread.
  void EscalateWAFBlock(std::string_view actor, const WAFBlockIngestRequest& req);

  // POST "/v1/waf/blocks/ingest": 201, 405 "Method not allowed", 400
  // "Invalid request body" (also past 1 MiB), 400 "Missing required
  // fields", 503 for a store outage, 500 "Failed to record block".
  void HandleIngest(core::http::ResponseWriter& w, core::http::Request& r);

  // Escalations dropped because the queue was full.
  int64_t escalations_dropped() const { return dropped_.load(); }
  // Waits until every queued escalation has run (tests, benchmarks).
  void WaitEscalations() EXCLUDES(mu_);
  // Runs the queued escalations and joins the pool; later blocks are still
  // stored but no longer escalated.
  void Shutdown() EXCLUDES(mu_);

 private:
  void Queue(std::string actor, WAFBlockIngestRequest req) EXCLUDES(mu_);
  void Done() EXCLUDES(mu_);

  IngestionDeps deps_;
  std::atomic<int64_t> dropped_{0};
  Mutex mu_;
  CondVar cv_;
  int64_t pending_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::unique_ptr<auth::BoundedPool> pool_ GUARDED_BY(mu_);
};

}  // namespace velnor::wafmgmt
