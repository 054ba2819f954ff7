// The WAF request middleware: the outermost layer of the coordinator's
// chain. Per request, in a fixed order, it lets the request through
// untouched, answers it itself (a block, a throttle, a challenge) in plain
// text, or inspects it and hands it on. It keeps no state between
// requests; the components it consults guard their own. Safe for any
// number of concurrent requests; nothing it does throws (the panic
// recovery sits inside it, around the inner chain).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/time.h"
#include "core/http.h"
#include "core/log.h"
#include "waf/seams.h"
#include "waf/vhost.h"

namespace velnor::waf {

// The global address allowlist: clients inside it skip the whole WAF.
class IPAllowlist {
 public:
  virtual ~IPAllowlist() = default;
  virtual bool Empty() const = 0;
  virtual bool Allows(std::string_view client_ip) const = 0;
};

// One decision of the middleware, for an audit logger.
struct AuditEvent {
  Time timestamp;  // left zero by the middleware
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
  int status = 0;
  std::string country;
  bool host_ban = false;
};

class AuditLogger {
 public:
  virtual ~AuditLogger() = default;
  virtual void Record(const AuditEvent& event) = 0;
};

// Every field optional; the zero value switches every optional step off.
struct MiddlewareOptions {
  // Paths beginning "/api/" pass unchecked.
  bool bypass_dashboard_api = false;
  // The coordinator-internal bypasses (enrolment, heartbeat, "/v1/stream",
  // "/v1/quic", the internal API paths) and their pressure exemption.
  bool bypass_coordinator_internal_api = false;
  // Consulted per request in place of the switch when the switch is off.
  std::function<bool(const core::http::Request&)> coordinator_internal_api_bypass;
  std::shared_ptr<BanEnforcer> ban_enforcer;
  // Length of pressure and rule bans; zero or negative means 24 hours.
  Duration firewall_ban_duration;
  // Per-virtual-host configurations by the request's Host; enables the
  // virtual-host steps. The limiter and the anomaly detector act only
  // with a store.
  std::shared_ptr<const VHostStore> vhost_store;
  std::shared_ptr<PerVHostRateLimiter> rate_limiter;
  std::shared_ptr<VHostAnomalyDetector> anomaly_detector;
  std::shared_ptr<IPAllowlist> ip_allowlist;
  // The country of the client address for the virtual-host country lists.
  std::shared_ptr<const IPCountryResolver> country_resolver;
  std::shared_ptr<AuditLogger> audit_logger;
  // The time of pressure events and brute-force records.
  const Clock* clock = &SystemClock();
};

// The middleware around next. logger may be null (no security-event or log
// line is written); block_logger may be null (no block is forwarded and no
// pressure event reported). options is copied.
core::http::Handler MiddlewareWithOptions(core::StructuredLogger* logger, std::shared_ptr<BlockLogger> block_logger,
                                          core::http::Handler next, MiddlewareOptions options);

// The plain-text answer of the WAF: "text/plain; charset=utf-8", status,
// body and a line feed.
void WriteWAFAnswer(core::http::ResponseWriter& w, int status, std::string_view body,
                    std::string_view retry_after = "");

// Whether the request passes unchecked (the pass-through list); internal
// is the coordinator-internal bypass flag.
bool OnPassThroughList(const core::http::Request& r, bool internal, bool bypass_dashboard_api);

// The synthetic rule a pressure block is logged under.
Rule PressureBlockRule(std::string_view reason);

}  // namespace velnor::waf
