/*
 * Screens HTTP requests before they reach the next handler. Serve takes a request through the
 * client allowlist, challenge verification, the pass-through list, abuse pressure, the virtual
 * host's controls and rule inspection; the first step that answers ends the chain. Steps share a
 * lazily used trust check, a status-recording writer and a blocked flag. When Serve returns, a
 * local object's destructor feeds the outcome to the brute-force and anomaly detectors. The
 * Middleware object itself is not changed by requests: its methods are const, and counting state
 * lives in the controls they call.
 */
#include "waf/middleware.h"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "hostfw/security_event.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "waf/engine.h"
#include "waf/metrics.h"
#include "waf/pressure.h"
#include "waf/request_classes.h"
#include "waf/request_context.h"

namespace velnor::waf {
namespace {

using core::http::Request;
using core::http::ResponseStream;
using core::http::ResponseWriter;
using Fields = std::vector<std::pair<std::string_view, std::string_view>>;

// Passed as the component with the security events written here.
constexpr std::string_view kComponent = "waf";

// A detached response's stream: reports the first status it carries (200
// for a body without one) to whoever asked, once.
class CapturingStream : public core::http::ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;
  // The status is recorded before it is forwarded, so the callback has run by the time the inner
  // stream sees the status.
  void WriteHeader(int status) override {
    Record(status);
    ForwardingStream::WriteHeader(status);
  }
  // A body sent without a status means 200, as in HTTP handlers generally. After a WriteHeader
  // this call to Record changes nothing, since only the first status is kept.
  bool Write(std::string data) override {
    Record(200);
    return ForwardingStream::Write(std::move(data));
  }
  bool WriteShared(std::shared_ptr<const std::string> data) override {
    Record(200);
    return ForwardingStream::WriteShared(std::move(data));
  }
  bool WriteSharedAll(std::span<const std::shared_ptr<const std::string>> data) override {
    Record(200);
    return ForwardingStream::WriteSharedAll(data);
  }
  // fn runs once with the first status, now when it is already known.
  void OnStatus(std::function<void(int)> fn) {
    int status = 0;
    {
      // The check and the storing of fn happen under the lock that Record takes. A status arriving
      // at the same moment therefore either finds fn stored or is already visible here, and is not
      // missed. One callback is held: a second call before the status is known replaces the first.
      MutexLock lock(mu_);
      if (status_ == 0) {
        on_status_ = std::move(fn);
        return;
      }
      status = status_;
    }
    // Called after the lock is released, as in Record, so fn may take its time or use this stream
    // without blocking on mu_.
    fn(status);
  }

 private:
  void Record(int status) {
    std::function<void(int)> fn;
    {
      // status_ 0 stands for "none yet". The first caller sets it and moves the callback out under
      // the lock, so two writing threads cannot both run it.
      MutexLock lock(mu_);
      if (status_ != 0) return;
      status_ = status;
      fn = std::move(on_status_);
    }
    // The callback may record audit events and place a ban, which is work that should not be done
    // while holding mu_.
    if (fn) fn(status);
  }
  Mutex mu_;
  int status_ GUARDED_BY(mu_) = 0;
  std::function<void(int)> on_status_ GUARDED_BY(mu_);
};

// The writer everything after the first step sees: records the status and
// passes everything on, Flush, Unwrap and Detach included.
class StatusCapturingWriter : public ResponseWriter {
 public:
  // capture_stream: a detached answer's stream reports its status (only
  // the brute-force hook needs it, so other streams are left unwrapped).
  StatusCapturingWriter(ResponseWriter& inner, bool capture_stream) : inner_(inner), capture_stream_(capture_stream) {}
  core::http::Header& header() override { return inner_.header(); }
  // Keeps the status of the first WriteHeader only, but forwards later calls too, leaving it to
  // the inner writer how to treat them.
  void WriteHeader(int status) override {
    if (!wrote_header_) {
      status_ = status;
      wrote_header_ = true;
    }
    inner_.WriteHeader(status);
  }
  // A body without a header counts as 200, so status() tells an answer with an implied status from
  // no answer at all, which stays 0.
  size_t Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    return inner_.Write(data);
  }
  size_t WriteOwned(std::string data) override {
    if (status_ == 0) status_ = 200;
    return inner_.WriteOwned(std::move(data));
  }
  void Flush() override { inner_.Flush(); }
  ResponseWriter* Unwrap() override { return &inner_; }
  // After a detach the status travels through the stream, not through this writer, so status() no
  // longer learns of it. Keeping a share in stream_ lets the login hook attach its callback later.
  // A null result, meaning the answer cannot be detached, is passed on as it is.
  std::shared_ptr<ResponseStream> Detach() override {
    std::shared_ptr<ResponseStream> s = inner_.Detach();
    if (s == nullptr || !capture_stream_) return s;
    stream_ = std::make_shared<CapturingStream>(std::move(s));
    return stream_;
  }
  int status() const { return status_; }
  const std::shared_ptr<CapturingStream>& stream() const { return stream_; }

 private:
  ResponseWriter& inner_;
  bool capture_stream_;
  int status_ = 0;
  bool wrote_header_ = false;
  std::shared_ptr<CapturingStream> stream_;
};

// Label value for a rule: its id, or its name when the id is empty, so that rules without an id do
// not all fall into one unnamed series.
std::string MetricID(const Rule& rule) { return rule.id.empty() ? rule.name : rule.id; }

// A zero or negative setting means the default of 24 hours; a setting of 10 minutes is used as it
// is.
Duration BanDuration(const MiddlewareOptions& o) {
  return o.firewall_ban_duration > Duration() ? o.firewall_ban_duration : Duration::Hours(24);
}

// Joins the signals as name:count pairs in the map's own order: a with 2 and b with 1 give
// "a:2,b:1". No signals give an empty text.
std::string SignalsText(const json::Map<int64_t>& signals) {
  std::string s;
  for (const auto& [k, v] : signals) {
    if (!s.empty()) s.push_back(',');
    s += k + ":" + std::to_string(v);
  }
  return s;
}

// What the brute-force hook needs once the request itself may be gone.
struct LoginOutcome {
  // The fields are owned strings rather than views, because the callback that carries them can run
  // after Serve has returned.
  std::string client_ip;
  std::string path;  // normalised
  std::string host;
  std::string method;
  std::string raw_path;
  std::string user_agent;
  std::string country;
  // Worked out while the request is still there, since the hook has no request to ask later.
  bool trusted = false;
};

// One object serves all requests of a handler, possibly from several threads at once, so anything
// that belongs to a single request is kept in Serve's locals and passed down by reference.
class Middleware {
 public:
  Middleware(core::StructuredLogger* logger, std::shared_ptr<BlockLogger> block_logger, core::http::Handler next,
             MiddlewareOptions options)
      : logger_(logger),
        block_logger_(std::move(block_logger)),
        pressure_reporter_(dynamic_cast<PressureReporter*>(block_logger_.get())),
        next_(std::move(next)),
        opts_(std::move(options)) {}

  void Serve(ResponseWriter& w, Request& r) const;

 private:
  // Completes an event with what the request tells, so callers name only the action, reason,
  // status and rule. The event is taken by value because it is filled in here. A country set by
  // the caller is kept; an empty one is taken from the request. The vhost is left to the caller.
  void Audit(const Request& r, std::string_view client_ip, AuditEvent e) const {
    if (opts_.audit_logger == nullptr) return;
    e.host = r.host;
    e.client_ip = std::string(client_ip);
    e.method = r.method;
    e.path = r.path;
    e.user_agent = r.header.Get("User-Agent");
    if (e.country.empty()) e.country = ExtractCountry(r);
    opts_.audit_logger->Record(e);
  }
  // The fields are views, so texts built for an event must live until this call returns; callers
  // keep them in local strings.
  void Security(std::string_view event, std::string_view client_ip, const Fields& fields) const {
    hostfw::LogSecurityEvent(logger_, event, client_ip, kComponent, fields);
  }
  // With result given, the caller receives the status and reports a failure itself; without it, a
  // failure is logged here as a warning. A failed ban does not stop the request from being
  // refused.
  void Ban(std::string_view client_ip, Duration d, std::string_view reason, Status* result = nullptr) const {
    if (opts_.ban_enforcer == nullptr) return;
    Status st = opts_.ban_enforcer->AddBan(client_ip, d, reason);
    if (!st && logger_ != nullptr && result == nullptr) {
      logger_->Warn("waf_direct_ban_failed", {{"client_ip", client_ip}, {"reason", reason}, {"error", st.error()}});
    }
    if (result != nullptr) *result = std::move(st);
  }
  // Returns true when the request was answered.
  bool VHost(ResponseWriter& w, Request& r, std::string_view client_ip, TrustedInternal& trusted,
             const VHostConfig& cfg, bool* blocked) const;
  // Returns true when the request was answered.
  bool Pressure(ResponseWriter& w, Request& r, std::string_view client_ip, TrustedInternal& trusted,
                bool* blocked) const;
  void Inspect(ResponseWriter& w, Request& r, std::string_view client_ip, TrustedInternal& trusted,
               const VHostConfig* vhost, bool* blocked) const;
  void BruteForceHook(const LoginOutcome& o, int status) const;

  // Borrowed, not owned: the logger must outlive the handler.
  core::StructuredLogger* logger_;
  std::shared_ptr<BlockLogger> block_logger_;
  // The same object as block_logger_, seen through its other interface, or null when it does not
  // have that interface. It must stay declared after block_logger_, because members are
  // initialised in this order and the cast reads that member.
  PressureReporter* pressure_reporter_;
  core::http::Handler next_;
  MiddlewareOptions opts_;
};

// Scores the request and acts on the verdict: allow, throttle, challenge or block. A return of
// false sends the request on to the virtual host's controls and to inspection, so passing here
// does not exempt it from those.
bool Middleware::Pressure(ResponseWriter& w, Request& r, std::string_view client_ip, TrustedInternal& trusted,
                          bool* blocked) const {
  PressureControl& pc = GetPressureControl();
  PressureVerdict v = pc.Screen(r, client_ip, trusted);
  // Most requests score nothing and are let through: they build no texts.
  if (v.score <= 0 && v.action == "allow") return false;
  Metrics& m = WAFMetrics();
  std::string score = std::to_string(v.score);
  std::string signals = SignalsText(v.signals);
  // A score above zero is counted and logged even when the action is still "allow".
  if (v.score > 0) {
    m.DDoSIndicators.Inc();
    Security("waf_pressure_signal", client_ip,
             {{"score", score}, {"reason", v.reason}, {"path", r.path}, {"method", r.method}, {"signals", signals}});
  }
  std::string action = v.action;
  if (action == "allow") return false;
  // The subnet, not the full address, serves as the label value below, so clients of one subnet
  // share a series.
  std::string subnet = pc.SubnetKey(client_ip);
  // The event is sent before the action is carried out. A challenge that is then waived by an
  // earlier clearance has therefore been reported as well.
  if (pressure_reporter_ != nullptr) {
    PressureEvent e;
    e.timestamp = opts_.clock->Now().UTC();
    e.action = action;
    e.status = PressureActionStatus(action);
    e.client_ip = std::string(client_ip);
    e.subnet = subnet;
    e.path = pc.NormalizePath(r.path);
    e.method = r.method;
    e.user_agent = r.header.Get("User-Agent");
    e.score = v.score;
    e.reason = v.reason;
    e.signals = v.signals;
    pressure_reporter_->ReportPressure(e);
  }
  std::string score_reason = "score=" + score + " " + v.reason;
  // The client is asked to wait 15 seconds; no ban is placed and the block counter is left alone.
  if (action == "throttle") {
    m.RateLimitedRequests.WithLabelValues({"abuse_pressure", subnet}).Inc();
    m.RateLimitViolationsTotal.Inc();
    Audit(r, client_ip, {.action = "pressure_throttle", .reason = score_reason, .status = 429});
    WriteWAFAnswer(w, 429, "429 Too Many Requests - Request throttled by WAF pressure controls", "15");
    return true;
  }
  if (action == "challenge") {
    ChallengeControl& ch = GetChallengeControl();
    // An earlier clearance counts only below a score of 5: a client with clearance passes at 4 and
    // is challenged again at 5.
    if (v.score < 5 && ch.HasClearance(r, client_ip)) return false;
    if (ch.EligibleRequest(r)) {
      Security("waf_pressure_challenge", client_ip,
               {{"score", score}, {"reason", v.reason}, {"path", r.path}, {"method", r.method}, {"signals", signals}});
      Audit(r, client_ip, {.action = "pressure_challenge", .reason = score_reason, .status = 403});
      // The last argument grows with the score: 5 gives 2, 8 gives 5.
      ch.ServeChallenge(w, r,
                        "Request behavior looks automated or anomalous. Additional browser verification is required.",
                        static_cast<int>(v.score - 3));
      return true;
    }
    // A request that cannot be shown the challenge gets a 429 with a waiting time instead, under
    // its own label so that the two cases can be told apart.
    m.RateLimitedRequests.WithLabelValues({"abuse_pressure_challenge", subnet}).Inc();
    m.RateLimitViolationsTotal.Inc();
    Audit(r, client_ip, {.action = "pressure_challenge", .reason = "ineligible_after_challenge", .status = 429});
    WriteWAFAnswer(w, 429, "429 Too Many Requests - Suspicious traffic requires browser verification or backoff", "15");
    return true;
  }
  // The strongest answer: counted both as rate limiting and as a block, with a host ban for the
  // client.
  if (action == "block") {
    m.RateLimitedRequests.WithLabelValues({"abuse_pressure_block", subnet}).Inc();
    m.RateLimitViolationsTotal.Inc();
    m.RequestsBlockedTotal.WithLabelValues({"abuse_pressure", "velnor.abuse-pressure"}).Inc();
    *blocked = true;
    Ban(client_ip, BanDuration(opts_), "waf_abuse_pressure");
    Security("waf_pressure_block", client_ip,
             {{"score", score},
              {"reason", v.reason},
              {"path", r.path},
              {"method", r.method},
              {"signals", signals},
              {"host_ban", "true"}});
    // No engine rule matched here, so one is made up to give the block logger the same kind of
    // input as in Inspect.
    if (block_logger_ != nullptr) block_logger_->LogBlock(client_ip, PressureBlockRule(v.reason), r);
    Audit(r, client_ip, {.action = "pressure_block", .reason = score_reason, .status = 403, .host_ban = true});
    WriteWAFAnswer(w, 403, "403 Forbidden - Request blocked by WAF pressure controls");
    return true;
  }
  // An action other than those handled above lets the request continue.
  return false;
}

// Applies the host's checks in a fixed order: country, address list, rate, method, content type,
// anomaly. The first refusal answers and the rest are not run. Trusted clients skip the address
// list, the rate limit and the anomaly check, but country, method and content type apply to them
// too. Because the rate limiter comes before the method check, a request refused for its method
// has already been put to the limiter.
bool Middleware::VHost(ResponseWriter& w, Request& r, std::string_view client_ip, TrustedInternal& trusted,
                       const VHostConfig& cfg, bool* blocked) const {
  Metrics& m = WAFMetrics();
  // Without a resolver the country check is left out altogether.
  if (opts_.country_resolver != nullptr && !CountryAllowed(&cfg, client_ip, opts_.country_resolver.get())) {
    std::string country = AsciiUpper(opts_.country_resolver->Resolve(client_ip));
    if (logger_ != nullptr) {
      logger_->Info("waf_vhost_country_blocked",
                    {{"host", cfg.host}, {"client_ip", client_ip}, {"path", r.path}, {"method", r.method}});
    }
    m.RequestsBlockedTotal.WithLabelValues({"vhost_country", "vhost_allowlist"}).Inc();
    *blocked = true;
    Audit(r, client_ip,
          {.action = "vhost_country_block",
           .vhost = cfg.host,
           .reason = "country=" + country,
           .status = 403,
           .country = country});
    WriteWAFAnswer(w, 403, "403 Forbidden - country not allowed");
    return true;
  }
  // An empty list means no restriction, and the trust check is then not asked for at all.
  if (!cfg.ip_allowlist.empty() && !trusted.Get() && !IPAllowed(&cfg, client_ip)) {
    if (logger_ != nullptr) {
      logger_->Info("waf_vhost_ip_allowlist_blocked", {{"host", cfg.host},
                                                       {"client_ip", client_ip},
                                                       {"path", r.path},
                                                       {"method", r.method},
                                                       {"allowlist", cfg.ip_allowlist}});
    }
    m.RequestsBlockedTotal.WithLabelValues({"vhost_ip_allowlist", "vhost_allowlist"}).Inc();
    *blocked = true;
    const Rule& rule = MgmtVHostAllowlistRule();
    // The event names no country: the refusal is about the address.
    if (opts_.audit_logger != nullptr) {
      // Recorded directly because Audit would fill the empty country from the request.
      AuditEvent e{.action = "vhost_ip_allowlist_block",
                   .host = r.host,
                   .vhost = cfg.host,
                   .client_ip = std::string(client_ip),
                   .method = r.method,
                   .path = r.path,
                   .user_agent = r.header.Get("User-Agent"),
                   .rule_id = rule.id,
                   .rule_name = rule.name,
                   .reason = "ip_not_in_allowlist",
                   .status = 403};
      opts_.audit_logger->Record(e);
    }
    WriteWAFAnswer(w, 403, "403 Forbidden - source IP not in vhost allowlist");
    return true;
  }
  if (opts_.rate_limiter != nullptr && !trusted.Get()) {
    PerVHostRateLimiter::Decision d = opts_.rate_limiter->Allow(r.host, client_ip);
    // Both flags matter: with limited false the request goes on whatever allowed says.
    if (d.limited && !d.allowed) {
      std::string reason = d.capacity ? "capacity" : "rate";
      if (logger_ != nullptr) {
        logger_->Info("waf_vhost_rate_limited", {{"host", cfg.host},
                                                 {"client_ip", client_ip},
                                                 {"path", r.path},
                                                 {"method", r.method},
                                                 {"retry_after", d.retry_after.SecondsF()}});
      }
      // Labelled with the host from the configuration, not with the Host the client sent, so the
      // label values stay those of configured hosts.
      m.PerVHostRateLimitedRequests.WithLabelValues({cfg.host, reason}).Inc();
      *blocked = true;
      Audit(r, client_ip, {.action = "vhost_rate_limit", .vhost = cfg.host, .reason = reason, .status = 429});
      // One is added to the whole seconds, so that a remaining wait of less than a second is sent
      // as 1 and not as 0: with 0 whole seconds the header says 1, with 2 it says 3.
      WriteWAFAnswer(w, 429, "429 Too Many Requests - per-vhost rate limit",
                     std::to_string(d.retry_after.WholeSeconds() + 1));
      return true;
    }
  }
  if (!MethodAllowed(&cfg, r.method)) {
    if (logger_ != nullptr) {
      logger_->Info("waf_vhost_method_blocked",
                    {{"host", cfg.host}, {"method", r.method}, {"path", r.path}, {"allowed", cfg.allowed_methods}});
    }
    m.RequestsBlockedTotal.WithLabelValues({"vhost_method", "vhost_allowlist"}).Inc();
    *blocked = true;
    Audit(r, client_ip,
          {.action = "vhost_method_block", .vhost = cfg.host, .reason = "method=" + r.method, .status = 405});
    WriteWAFAnswer(w, 405, "405 Method Not Allowed - vhost allowlist");
    return true;
  }
  if (!ContentTypeAllowed(&cfg, r)) {
    std::string ctype = r.header.Get("Content-Type");
    if (logger_ != nullptr) {
      logger_->Info("waf_vhost_content_type_blocked",
                    {{"host", cfg.host}, {"ctype", ctype}, {"path", r.path}, {"allowed", cfg.allowed_content_types}});
    }
    m.RequestsBlockedTotal.WithLabelValues({"vhost_content_type", "vhost_allowlist"}).Inc();
    *blocked = true;
    Audit(r, client_ip,
          {.action = "vhost_content_type_block", .vhost = cfg.host, .reason = "content_type=" + ctype, .status = 415});
    WriteWAFAnswer(w, 415, "415 Unsupported Media Type - vhost allowlist");
    return true;
  }
  if (opts_.anomaly_detector != nullptr && !trusted.Get()) {
    VHostAnomalyDetector::Verdict v = opts_.anomaly_detector->Check(r.host);
    // The gauge is set whenever the check runs, not only when it leads to a throttle.
    m.VHostAnomalyScore.WithLabelValues({cfg.host}).Set(v.score);
    if (v.throttle) {
      if (logger_ != nullptr) {
        logger_->Info("waf_vhost_anomaly_throttled", {{"host", cfg.host},
                                                      {"client_ip", client_ip},
                                                      {"path", r.path},
                                                      {"method", r.method},
                                                      {"score", v.score},
                                                      {"retry_after", v.retry_after.WholeSeconds()}});
      }
      m.VHostAnomalyThrottled.WithLabelValues({cfg.host}).Inc();
      *blocked = true;
      // The score is rounded to two decimals in the audit text: 3.14159 becomes "score=3.14".
      Audit(r, client_ip,
            {.action = "vhost_anomaly_throttle",
             .vhost = cfg.host,
             .reason = fmt::format("score={:.2f}", v.score),
             .status = 429});
      WriteWAFAnswer(w, 429, "429 Too Many Requests - per-vhost anomaly detected",
                     std::to_string(v.retry_after.WholeSeconds() + 1));
      return true;
    }
  }
  return false;
}

// Runs the rule engine and turns the matched rule's action into an answer. Exceptions come first:
// no match, a rule suppressed for this host, then loopback clients for certain rules. Only after
// these are bans, block logs and counters touched, so an excepted match does not ban anyone.
void Middleware::Inspect(ResponseWriter& w, Request& r, std::string_view client_ip, TrustedInternal& trusted,
                         const VHostConfig* vhost, bool* blocked) const {
  Engine& engine = GetEngine();
  Metrics& m = WAFMetrics();
  InspectOptions io;
  io.inspect_body = !BodyExemptFromInspection(r);
  // Local and signed-in clients, and probes, pass the bot rules only.
  io.bot_exempt = [&] { return trusted.Get() || IsMonitoringPath(r.path); };
  // A steady clock, so a change of the system time cannot distort the measurement. The time ends
  // before the next handler runs, and 3 ms is observed as 0.003.
  auto start = std::chrono::steady_clock::now();
  // The bot_exempt callback refers to this call's trusted and r, so it must not be used after the
  // engine returns.
  MatchResult match = engine.Inspect(r, client_ip, io);
  m.InspectionLatencySeconds.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  m.RequestsInspectedTotal.Inc();
  // Counts only requests that declare a positive body length and whose body was not exempt.
  if (io.inspect_body && r.content_length > 0) m.RequestBodyInspectedTotal.Inc();
  if (!r.header.fields().empty()) m.RequestHeadersInspectedTotal.Inc();

  if (!match.matched) {
    m.RequestsAllowedTotal.Inc();
    next_(w, r);
    return;
  }
  const Rule& rule = match.rule;
  std::string metric_id = MetricID(rule);
  std::string severity = std::to_string(rule.severity);
  std::string vhost_name = vhost != nullptr ? vhost->host : "";
  // A suppressed match still leaves traces: a security event, an audit event with status 200 and a
  // count under the id with ":suppressed" added, so a rule "r1" appears as "r1:suppressed", apart
  // from its real hits.
  if (vhost != nullptr && RuleSuppressed(vhost, rule.id)) {
    Security("waf_vhost_suppressed", client_ip,
             {{"rule", rule.name},
              {"rule_id", rule.id},
              {"category", rule.category},
              {"severity", severity},
              {"vhost", vhost->host},
              {"path", r.path},
              {"method", r.method}});
    m.RulesTriggeredTotal.WithLabelValues({metric_id + ":suppressed", severity}).Inc();
    Audit(r, client_ip,
          {.action = "vhost_rule_suppressed",
           .vhost = vhost->host,
           .rule_id = rule.id,
           .rule_name = rule.name,
           .reason = "category=" + rule.category,
           .status = 200});
    next_(w, r);
    return;
  }
  if (IsLoopbackBypassRule(rule.id)) {
    // The address is brought to canonical form first, so different spellings of one address
    // compare alike. If that fails, the rule's normal action applies.
    auto ip = CanonicalIPAddressString(client_ip);
    if (ip && (*ip == "::1" || ip->starts_with("127."))) {
      if (logger_ != nullptr) {
        logger_->Info("waf_host_pattern_loopback_bypass", {{"rule_id", rule.id},
                                                           {"rule_name", rule.name},
                                                           {"client_ip", client_ip},
                                                           {"path", r.path},
                                                           {"host", r.host}});
      }
      next_(w, r);
      return;
    }
  }
  // Later comparisons use the normalised text, not the rule's own spelling.
  std::string action = NormalizeAction(rule.action);
  bool host_ban = action == "block" && ShouldEscalateRuleToFirewall(rule);
  if (host_ban && opts_.ban_enforcer != nullptr) {
    // host_ban implies the action "block", so a rule of another category, such as "sqli", gives
    // the reason "waf_block".
    std::string reason = rule.category == "scanner" ? "waf_scanner"
                         : rule.category == "abuse" ? "waf_abuse_pressure"
                                                    : "waf_" + action;
    Ban(client_ip, BanDuration(opts_), reason);
  }
  // The event's name follows the action: "waf_block", "waf_challenge" or "waf_log".
  Security("waf_" + action, client_ip,
           {{"rule", rule.name},
            {"category", rule.category},
            {"severity", severity},
            {"action", action},
            {"path", r.path},
            {"method", r.method},
            {"host_ban", host_ban ? "true" : "false"}});
  if (action == "block" && block_logger_ != nullptr) block_logger_->LogBlock(client_ip, rule, r);
  std::string category_reason = "category=" + rule.category;
  // Logging rules only record: control runs past the two branches below to the last line, which
  // calls the next handler.
  if (action == "log") {
    Audit(r, client_ip,
          {.action = "waf_log",
           .vhost = vhost_name,
           .rule_id = rule.id,
           .rule_name = rule.name,
           .reason = category_reason,
           .status = 200});
  }
  if (action == "block") {
    m.RequestsBlockedTotal.WithLabelValues({rule.category, metric_id}).Inc();
    // Four categories have counters of their own in addition to the labelled one; other categories
    // appear only there.
    if (rule.category == "lfi") m.PathTraversalAttempts.Inc();
    if (rule.category == "rce") m.CommandInjectionAttempts.Inc();
    if (rule.category == "xss") m.XSSAttempts.Inc();
    if (rule.category == "sqli") m.SQLInjectionAttempts.Inc();
    m.RulesTriggeredTotal.WithLabelValues({metric_id, severity}).Inc();
    Audit(r, client_ip,
          {.action = "waf_block",
           .vhost = vhost_name,
           .rule_id = rule.id,
           .rule_name = rule.name,
           .reason = category_reason,
           .status = 403,
           .host_ban = host_ban});
    *blocked = true;
    WriteWAFAnswer(w, 403, "403 Forbidden - Request blocked by WAF");
    return;
  }
  if (action == "challenge") {
    ChallengeControl& ch = GetChallengeControl();
    // Unlike under abuse pressure, a clearance is enough here whatever the severity, and the
    // request passes without an audit event of its own.
    if (ch.HasClearance(r, client_ip)) {
      next_(w, r);
      return;
    }
    if (ch.EligibleRequest(r)) {
      Audit(r, client_ip,
            {.action = "waf_challenge",
             .vhost = vhost_name,
             .rule_id = rule.id,
             .rule_name = rule.name,
             .reason = category_reason,
             .status = 403});
      ch.ServeChallenge(w, r, "A WAF rule requires additional client verification before continuing.", 0);
      return;
    }
    // A client that cannot complete the challenge is refused with 403, and the reason says so,
    // which separates it in the audit trail from a challenge that was served.
    Audit(r, client_ip,
          {.action = "waf_challenge",
           .vhost = vhost_name,
           .rule_id = rule.id,
           .rule_name = rule.name,
           .reason = category_reason + " (ineligible)",
           .status = 403});
    WriteWAFAnswer(w, 403, "403 Forbidden - Challenge required but this request cannot complete browser verification");
    return;
  }
  // Reached by "log" and by actions other than "block" and "challenge".
  next_(w, r);
}

// Called once the status of a login answer is known. Only a 401 to an untrusted client counts as a
// failed attempt; successes and other errors are not passed to the detector.
void Middleware::BruteForceHook(const LoginOutcome& o, int status) const {
  if (status != 401 || o.trusted) return;
  BruteForceDetector& d = GetBruteForceDetector();
  // Uses the normalised path, so differently cased spellings of a login path are counted as the
  // same one, while the audit events show the path as it was sent.
  BruteForceDetector::Outcome out = d.RecordWithEscalation(o.client_ip, o.path, opts_.clock->Now());
  if (!out.fired || opts_.audit_logger == nullptr) return;
  auto [rule_id, rule_name] = d.RuleFor(o.path);
  // The fields shared by the two possible events. Audit cannot be used here, since it needs the
  // request.
  AuditEvent base{.host = o.host,
                  .client_ip = o.client_ip,
                  .method = o.method,
                  .path = o.raw_path,
                  .user_agent = o.user_agent,
                  .rule_id = rule_id,
                  .rule_name = rule_name,
                  .country = o.country};
  AuditEvent fired = base;
  fired.action = "waf_log";
  fired.status = 401;
  fired.reason = "auth_path_401_threshold";
  opts_.audit_logger->Record(fired);
  // Reaching the threshold gives the first event; only an escalation goes on to a ban and a second
  // one.
  if (!out.escalate) return;
  Status ban;
  // Lasts 30 minutes, independent of the configured firewall ban duration. Passing the status out
  // keeps Ban from logging a failure, which is reported below with the path.
  Ban(o.client_ip, Duration::Minutes(30), "waf_auth_brute_force", &ban);
  AuditEvent esc = base;
  esc.action = "waf_block";
  esc.status = 403;
  esc.reason = "auth_brute_force_ban_escalation";
  esc.host_ban = static_cast<bool>(ban);
  opts_.audit_logger->Record(esc);
  if (!ban) {
    std::string err = ban.error().message();
    hostfw::LogSecurityEvent(logger_, "waf_auth_brute_force_ban_failed", o.client_ip, kComponent,
                           {{"error", err}, {"path", o.path}});
  }
}

// Runs the steps in order and returns as soon as one has answered. The order matters: the
// challenge verification and pass-through paths must be handled before the controls that could
// refuse them.
void Middleware::Serve(ResponseWriter& w, Request& r) const {
  // 1. Allowlisted clients skip everything, hooks included.
  if (opts_.ip_allowlist != nullptr && !opts_.ip_allowlist->Empty()) {
    std::string ip = GetClientIP(r);
    if (opts_.ip_allowlist->Allows(ip)) {
      // The bypass is audited, and the request gets the original writer, so neither hook sees it.
      Audit(r, ip, {.action = "ip_allowlist_bypass", .status = 200});
      next_(w, r);
      return;
    }
  }
  // The brute-force hook watches only the two login paths; it runs when
  // this function returns, or, for a detached answer, once the answer has
  // its status.
  std::string login_path = AsciiLower(TrimSpace(r.path));
  bool watch_login = login_path == "/v1/auth/login" || login_path == "/v1/auth/session";
  // Detached streams are wrapped only for the login paths.
  StatusCapturingWriter sw(w, watch_login);
  TrustedInternal trusted(r);
  std::string client_ip;
  bool blocked = false;
  std::shared_ptr<const VHostConfig> vhost;
  // Runs the hooks from its destructor, so each return below is covered without a call of its own.
  // It holds references to the locals above and must stay declared after them: locals are
  // destroyed in reverse order, so those are still alive when the hooks run.
  struct Hooks {
    const Middleware& m;
    StatusCapturingWriter& sw;
    Request& r;
    TrustedInternal& trusted;
    std::string& client_ip;
    std::string& login_path;
    std::shared_ptr<const VHostConfig>& vhost;
    bool& blocked;
    bool watch;
    // Taken on entry and compared later, so the hooks are skipped only when an exception is
    // leaving Serve itself, not when Serve happens to run during some outer unwinding.
    int unwinding = std::uncaught_exceptions();
    ~Hooks() {
      if (std::uncaught_exceptions() > unwinding) return;
      // An exception that escaped a destructor would end the process.
      try {
        if (watch) Login();
        Anomaly();
      } catch (const std::exception&) {
        // A hook never turns an answered request into a failure.
      }
    }
    void Login() {
      // Still empty when the request was answered or passed through before the address was
      // determined.
      if (client_ip.empty()) client_ip = GetClientIP(r);
      // For an ordinary answer the status is final by now, so anything but a 401 stops here before
      // the strings are copied. A detached answer may not have its status yet and goes on.
      if (sw.stream() == nullptr && sw.status() != 401) return;
      LoginOutcome o{client_ip, login_path, r.host, r.method, r.path, r.header.Get("User-Agent"),
                     ExtractCountry(r), trusted.Get()};
      if (sw.stream() == nullptr) {
        m.BruteForceHook(o, sw.status());
        return;
      }
      const Middleware* self = &m;
      // The callback runs now or later, possibly on another thread. It owns its copy of the
      // outcome but holds a plain pointer to the Middleware, which must therefore outlive the
      // stream.
      sw.stream()->OnStatus([self, o = std::move(o)](int status) { self->BruteForceHook(o, status); });
    }
    // Needs the host's configuration, which is looked up after the pressure step, so requests
    // answered before that are not recorded.
    void Anomaly() {
      VHostAnomalyDetector* d = m.opts_.anomaly_detector.get();
      if (d == nullptr || vhost == nullptr || !vhost->anomaly_enabled || trusted.Get()) return;
      // A status of 0, meaning none went through sw, counts as 200.
      int status = sw.status() == 0 ? 200 : sw.status();
      // Refusals and errors are passed separately: a 403 from Inspect is both, while a 404 from
      // the backend is only an error.
      d->Record(r.host, client_ip, blocked, status >= 400);
    }
  } hooks{*this, sw, r, trusted, client_ip, login_path, vhost, blocked, watch_login};

  // 3. The challenge verification path.
  if (GetChallengeControl().HandleVerify(sw, r)) return;
  // 4-5. The pass-through list.
  bool internal = opts_.bypass_coordinator_internal_api ||
                  (opts_.coordinator_internal_api_bypass && opts_.coordinator_internal_api_bypass(r));
  // Such requests skip pressure, host controls and inspection, but still run through sw and so
  // reach the login hook.
  if (OnPassThroughList(r, internal, opts_.bypass_dashboard_api)) {
    next_(sw, r);
    return;
  }
  // 6.
  client_ip = GetClientIP(r);
  // 7. Abuse pressure.
  if (!ShouldBypassPressureControl(r, internal) && Pressure(sw, r, client_ip, trusted, &blocked)) return;
  // 9. The virtual host's own controls.
  if (opts_.vhost_store != nullptr) {
    // The shared pointer keeps this configuration alive until the hooks have read it, even if the
    // store lets go of it meanwhile.
    vhost = opts_.vhost_store->Lookup(r.host);
    if (vhost != nullptr && VHost(sw, r, client_ip, trusted, *vhost, &blocked)) return;
  }
  // 10-12. Inspection.
  Inspect(sw, r, client_ip, trusted, vhost.get(), &blocked);
}

}  // namespace

// The pressure verdict's reason becomes the description; the id is not set here.
Rule PressureBlockRule(std::string_view reason) {
  Rule r;
  r.name = "Abuse-Pressure-Block";
  r.category = "abuse";
  r.description = std::string(reason);
  r.severity = 8;
  r.action = "block";
  return r;
}

// Headers are set before WriteHeader, because they are sent with the status and later changes
// would come too late. An empty retry_after leaves that header out. The body gets a closing
// newline.
void WriteWAFAnswer(ResponseWriter& w, int status, std::string_view body, std::string_view retry_after) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  if (!retry_after.empty()) w.header().Set("Retry-After", retry_after);
  w.WriteHeader(status);
  std::string text(body);
  text.push_back('\n');
  w.Write(text);
}

// Decides from the request and two flags alone. Comparisons with == match one exact path, so
// "/health/x" does not pass because of "/health", while starts_with admits everything below a
// prefix. Entries guarded by internal pass only when the caller has found the coordinator's bypass
// to apply.
bool OnPassThroughList(const Request& r, bool internal, bool bypass_dashboard_api) {
  const std::string& p = r.path;
  // A certificate authority fetches this path during ACME HTTP-01 validation, so a country or
  // address rule must not refuse it.
  if (p.starts_with("/.well-known/acme-challenge/")) return true;
  if (p == "/health" || p == "/ready" || p == "/live" || p == "/metrics") return true;
  if (internal && (IsCoordinatorEnrollmentRequest(r) || IsCoordinatorHeartbeatRequest(r))) return true;
  if (internal && p.starts_with("/v1/stream")) return true;
  if (IsGitSmartHTTPTransport(r)) return true;
  if (bypass_dashboard_api && p.starts_with("/api/")) return true;
  // Static assets pass for reads only: a write to a path that merely ends
  // in ".js" is screened like any other.
  if ((r.method == "GET" || r.method == "HEAD") && IsStaticAsset(p)) return true;
  if (internal && p.starts_with("/v1/quic")) return true;
  if (internal && IsCoordinatorInternalAPIPath(p)) return true;
  if (p == "/install.sh" || p == "/relay-setup.sh" || p == "/install/relay-setup.sh" ||
      p == "/v1/relay/enroll-exchange") {
    return true;
  }
  if (p.starts_with("/v1/install/")) return true;
  // The device login paths pass by exact match; other paths under "/v1/auth/", the two watched
  // login paths among them, do not pass through this line.
  return p == "/v1/auth/device" || p == "/v1/auth/device/poll";
}

core::http::Handler MiddlewareWithOptions(core::StructuredLogger* logger, std::shared_ptr<BlockLogger> block_logger,
                                          core::http::Handler next, MiddlewareOptions options) {
  // Copies of the returned handler share this one object, which lives as long as the last of them.
  auto mw = std::make_shared<Middleware>(logger, std::move(block_logger), std::move(next), std::move(options));
  return [mw](ResponseWriter& w, Request& r) { mw->Serve(w, r); };
}

}  // namespace velnor::waf
