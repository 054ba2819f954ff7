/*
 * Takes blocks from two entrances, HandleLocalWAFBlock for in-process ones and HandleIngest for
 * HTTP, and brings them together in ProcessWAFBlockRequest. That stores the block first and then
 * hands a possible host ban to EscalateWAFBlock, through the pool when a ban can really be
 * ordered. Local blocks are repaired to fit the store, while ingested ones with the same problems
 * are refused. The mutex guards the pool, the stop flag and the pending count, which tie Queue,
 * Done, WaitEscalations and Shutdown together.
 */
#include "wafmgmt/ingest.h"

#include <limits>

#include "base/strings.h"
#include "core/http_json.h"
#include "store/hybrid_store.h"
#include "store/parts/store_outage.h"
#include "store/parts/waf_blocks_ops.h"
#include "types/ip.h"
#include "types/validation.h"
#include "waf/rule.h"
#include "wafmgmt/rule_request.h"

namespace velnor::wafmgmt {

Result<store::WAFBlock> BuildWAFBlock(const WAFBlockIngestRequest& req, Time now) {
  store::WAFBlock b;
  b.rule_id = req.rule_id;
  b.client_ip = req.client_ip;
  b.asn = req.asn;
  b.isp = req.isp;
  b.country = req.country;
  b.request_uri = req.request_uri;
  b.request_method = req.request_method;
  b.matched_pattern = req.matched_pattern;
  b.escalate_to_firewall = req.escalate_to_firewall;
  if (std::string_view ua = TrimSpace(req.user_agent); !ua.empty()) b.user_agent = std::string(ua);
  if (req.escalate_to_firewall && req.firewall_ban_seconds > 0) {
    // Counted from the passed time: 3600 seconds at 12:00:00 UTC expire at 13:00:00 UTC.
    b.ban_expires_at = now.UTC().Add(Duration::SecondsSat(req.firewall_ban_seconds));
    if (std::string_view reason = TrimSpace(req.firewall_ban_reason); !reason.empty()) b.ban_reason = std::string(reason);
  }
  if (TrimSpace(b.client_ip).empty() || TrimSpace(b.request_uri).empty() || TrimSpace(b.request_method).empty()) {
    return Fail("missing required WAF block fields");
  }
  return b;
}

// The rule ID is tested first, so it decides even when the category is "abuse" as well.
std::string DefaultLocalWAFBanReason(std::string_view rule_id, std::string_view category) {
  if (EqualFoldAscii(TrimSpace(rule_id), "velnor-auth-abuse-pressure")) return "auth_abuse_pressure";
  if (EqualFoldAscii(TrimSpace(category), "abuse")) return "waf_abuse_pressure";
  return "waf_block";
}

BlockIngestion::BlockIngestion(IngestionDeps deps)
    : deps_(std::move(deps)) {
  MutexLock l(mu_);
  // A configured 0 is raised to 1, so the pool has at least one thread and one queue place.
  pool_ = std::make_unique<auth::BoundedPool>(std::max<size_t>(1, deps_.escalation_threads),
                                              std::max<size_t>(1, deps_.escalation_queue));
}

BlockIngestion::~BlockIngestion() { Shutdown(); }

// Setting the flag and taking the pool under one lock means Queue either submits before this
// point, and its task still runs, or sees the stop and returns. A second call moves out a null
// pool and does nothing more.
void BlockIngestion::Shutdown() {
  std::unique_ptr<auth::BoundedPool> pool;
  {
    MutexLock l(mu_);
    stopped_ = true;
    pool = std::move(pool_);
  }
  // Joined outside the lock: the tasks take it when they finish.
  pool.reset();
}

namespace {

// The ASN column is a signed 32-bit integer, and an ASN is never negative.
bool ASNFits(int64_t asn) { return asn >= 0 && asn <= std::numeric_limits<int32_t>::max(); }

}  // namespace

LocalBlock StorableLocalBlock(LocalBlock b) {
  // Scanners put any byte in a path or header: kept escaped, as every
  // store can hold them, so that such a block still counts.
  for (std::string* t : {&b.client_ip, &b.rule_name, &b.request_uri, &b.request_method, &b.user_agent}) {
    *t = types::EscapeUnstorableBytes(*t);
  }
  // The cut must follow the escaping, which lengthens the text: eight letters and a NUL become
  // eleven characters with "%00", and are then cut to ten.
  TruncateCodePoints(b.request_method, kMaxBlockMethodChars);
  if (b.isp) {
    *b.isp = types::EscapeUnstorableBytes(*b.isp);
    TruncateCodePoints(*b.isp, kMaxBlockISPChars);
  }
  // Dropped rather than cut, since the first two characters of a longer text could name another
  // country.
  if (b.country && !types::UnstorableText(*b.country, 2).empty()) b.country.reset();
  if (b.asn && !ASNFits(*b.asn)) b.asn.reset();
  return b;
}

void BlockIngestion::HandleLocalWAFBlock(const LocalBlock& in) {
  if (!deps_.store) return;
  LocalBlock b = StorableLocalBlock(in);
  // Only the ID and category are filled in for the escalation decision.
  waf::Rule rule;
  rule.id = b.rule_id;
  rule.category = b.rule_category;
  WAFBlockIngestRequest req;
  req.rule_id = b.rule_id;
  req.client_ip = std::string(TrimSpace(b.client_ip));
  req.request_uri = std::string(TrimSpace(b.request_uri));
  req.request_method = std::string(TrimSpace(b.request_method));
  req.user_agent = std::string(TrimSpace(b.user_agent));
  req.asn = b.asn;
  req.isp = b.isp;
  req.country = b.country;
  req.matched_pattern = std::string(TrimSpace(b.rule_name));
  req.escalate_to_firewall = deps_.host_firewall_ready && waf::ShouldEscalateRuleToFirewall(rule);
  // The ban seconds stay 0 for local blocks, so BuildWAFBlock stores neither expiry nor reason.
  // This reason reaches just the security event and the remediation order.
  req.firewall_ban_reason = DefaultLocalWAFBanReason(b.rule_id, b.rule_category);
  if (auto st = ProcessWAFBlockRequest(kWAFActor, req); !st && deps_.logger != nullptr) {
    deps_.logger->Error("local_waf_block_handling_failed", {{"client_ip", req.client_ip}, {"error", st.error()}});
  }
}

// The block is stored before any escalation, so a failed or dropped ban does not lose the record,
// and the caller still gets Ok.
Status BlockIngestion::ProcessWAFBlockRequest(std::string_view actor, const WAFBlockIngestRequest& req) {
  VELNOR_ASSIGN_OR_RETURN(store::WAFBlock b, BuildWAFBlock(req, deps_.clock->Now()));
  if (!deps_.store) return Fail("waf store is not available");
  VELNOR_RETURN_IF_ERROR(store::AddWAFBlock(*deps_.store, std::move(b)));
  // Only a ban goes to the pool; the other outcomes are a log line at most.
  if (req.escalate_to_firewall && deps_.has_firewall && deps_.host_firewall_ready) {
    // The actor and request are copied, because the task may run after the caller's objects are
    // gone.
    Queue(std::string(actor), req);
  } else {
    EscalateWAFBlock(actor, req);
  }
  return Ok();
}

void BlockIngestion::Queue(std::string actor, WAFBlockIngestRequest req) {
  // Kept aside because req is moved into the task, and the log line for a dropped escalation still
  // needs the address.
  std::string ip = req.client_ip;
  bool queued = false;
  {
    MutexLock l(mu_);
    // After Shutdown the escalation is let go without a log line and without counting as dropped.
    if (stopped_ || !pool_) return;
    auto task = [this, actor = std::move(actor), req = std::move(req)] {
      // Catching here lets Done run after a failed escalation. If it were skipped, pending_ would
      // stay above 0 and WaitEscalations would not return.
      try {
        EscalateWAFBlock(actor, req);
      } catch (const std::exception& e) {
        if (deps_.logger != nullptr) {
          deps_.logger->Error("waf_firewall_escalation_failed",
                              {{"client_ip", req.client_ip}, {"error", std::string(e.what())}});
        }
      }
      Done();
    };
    queued = pool_->Submit(std::move(task));
    // Submit and this increment share one hold of the lock. A task that finishes at once waits for
    // the lock in Done, so the count cannot be lowered before it was raised.
    if (queued) pending_++;
  }
  if (queued) return;
  // fetch_add returns the previous value, so the first dropped escalation is logged as 1.
  int64_t n = dropped_.fetch_add(1) + 1;
  if (deps_.logger != nullptr) {
    deps_.logger->Warn("waf_firewall_escalation_dropped", {{"client_ip", ip}, {"reason", "queue_full"}, {"dropped", n}});
  }
}

void BlockIngestion::Done() {
  MutexLock l(mu_);
  pending_--;
  cv_.SignalAll();
}

// Running tasks count too, since pending_ falls only when a task has finished.
void BlockIngestion::WaitEscalations() {
  MutexLock l(mu_);
  while (pending_ > 0) cv_.Wait(mu_);
}

void BlockIngestion::EscalateWAFBlock(std::string_view actor, const WAFBlockIngestRequest& req) {
  if (!req.escalate_to_firewall || !deps_.has_firewall) return;
  if (!deps_.host_firewall_ready) {
    if (deps_.logger != nullptr) {
      deps_.logger->Info("waf_firewall_escalation_skipped",
                         {{"reason", "host_firewall_enforcement_not_ready"}, {"client_ip", req.client_ip}});
    }
    return;
  }
  // Read when the escalation runs, not when it was queued, so a policy changed in between applies.
  types::RemediationPolicySettings settings =
      deps_.policy ? deps_.policy() : types::DefaultRemediationPolicySettings();
  // The duration ordered and reported is the plan's, whereas the expiry stored with the block was
  // computed from the requested seconds.
  types::RemediationPlan plan = types::PlanWAFBlockEscalationWithSettings(settings, req.firewall_ban_seconds);
  std::string reason(TrimSpace(req.firewall_ban_reason));
  if (reason.empty()) reason = "waf_block";
  std::string seconds = std::to_string(plan.duration_seconds);
  threat::SecurityEvent e;
  e.domain = "waf";
  e.kind = "block_escalation";
  e.severity = "warning";
  e.summary = "WAF escalated blocked client " + req.client_ip + " to host firewall";
  e.subject.ip = req.client_ip;
  e.target.path = req.request_uri;
  e.evidence = {{"request_method", req.request_method},
                {"rule_id", req.rule_id.value_or("")},
                {"ban_seconds", seconds},
                {"suggested_duration_seconds", seconds},
                {"confidence", plan.confidence},
                {"reason", reason}};
  e.suggested_action = plan.action;
  e.timestamp = deps_.clock->Now().UTC();
  // Recorded before the order is carried out, so the event exists even if the ban then fails.
  if (deps_.record) deps_.record(e, actor);
  types::RemediationRequest order;
  order.source_domain = "waf";
  order.action = plan.action;
  order.subject.ip = req.client_ip;
  order.duration_seconds = plan.duration_seconds;
  order.confidence = plan.confidence;
  order.reason = reason;
  // A missing execute callback is turned into an error, so it is logged like a failed order.
  Status st = deps_.execute ? deps_.execute(order, actor) : Status(Fail("firewall service is not available"));
  if (!st && deps_.logger != nullptr) {
    deps_.logger->Error("waf_firewall_escalation_failed", {{"client_ip", req.client_ip}, {"error", st.error()}});
  }
}

std::string UnstorableBlockProblem(const WAFBlockIngestRequest& req) {
  types::ValidationErrors errs;
  // A blank address is left to BuildWAFBlock, which refuses it.
  std::string_view ip = TrimSpace(req.client_ip);
  if (!ip.empty() && !types::IP::Parse(ip)) errs.Add("client_ip", "must be an IP address");
  errs.Storable("request_method", req.request_method, kMaxBlockMethodChars);
  if (req.country) errs.Storable("country", *req.country, 2);
  if (req.isp) errs.Storable("isp", *req.isp, kMaxBlockISPChars);
  if (req.asn && !ASNFits(*req.asn)) {
    errs.Add("asn", "must be between 0 and 2147483647");
  }
  auto found = std::move(errs).IfAny();
  // Several problems may have been collected, but the caller is told only the first, in the order
  // of the checks above.
  return found ? found->errors.front().Error() : "";
}

// The checks run before anything is stored, so a 400 leaves no trace in the store.
void BlockIngestion::HandleIngest(core::http::ResponseWriter& w, core::http::Request& r) {
  if (r.method != "POST") return core::http::Error(w, "Method not allowed", 405);
  WAFBlockIngestRequest req;
  types::ValidationError problem;
  switch (types::DecodeStoredBody(core::httpjson::ReadBodyPrefix(r.body.get(), kBodyLimit), req, &problem)) {
    case types::StoredBody::kOk:
      break;
    // The body was readable but holds a value that cannot be stored, so the answer names the
    // field.
    case types::StoredBody::kUnstorable:
      return core::http::Error(w, "Invalid field: " + problem.Error(), 400);
    case types::StoredBody::kInvalid:
      return core::http::Error(w, "Invalid request body", 400);
  }
  if (req.client_ip.empty() || req.request_uri.empty() || req.request_method.empty()) {
    return core::http::Error(w, "Missing required fields", 400);
  }
  if (std::string bad = UnstorableBlockProblem(req); !bad.empty()) {
    return core::http::Error(w, "Invalid field: " + bad, 400);
  }
  if (auto st = ProcessWAFBlockRequest(kWAFActor, req); !st) {
    if (deps_.logger != nullptr) deps_.logger->Error("waf_block_ingest_failed", {{"error", st.error()}});
    if (store::IsStoreOutage(st.error())) return core::httpjson::SendUnavailable(w);
    return core::http::Error(w, "Failed to record block", 500);
  }
  // This confirms the stored block only; a queued ban may still be waiting or may fail later.
  w.WriteHeader(201);
}

}  // namespace velnor::wafmgmt
