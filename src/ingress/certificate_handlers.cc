// The certificate routes: the operators' list and post, and the ingress
// agents' runtime reports.
#include "base/strings.h"
#include "ingress/certificates.h"
#include "ingress/handler_env.h"
#include "types/validation.h"

namespace velnor::ingress::internal {
namespace {

using core::http::Request;
using core::http::ResponseWriter;

// Serves operators and agents through one Upsert, which runtime_report switches between the two.
// It keeps no state between requests beyond the shared environment.
class CertificateRoutes {
 public:
  explicit CertificateRoutes(std::shared_ptr<const Env> env) : env_(std::move(env)) {}

  void Collection(ResponseWriter& w, Request& r) const {
    if (r.method == "GET") {
      auto list = env_->o.store->ListCertificates();
      if (!list) return env_->StoreFailure(w, "ListCertificates", list.error());
      // One clock reading for the whole list, so two records with the same expiry cannot come out
      // in different states. The computed status and advice go into the reply only and are not
      // stored.
      Time now = env_->Now();
      auto out = json::List<types::Certificate>::Empty();
      for (types::Certificate& c : *list) out.push_back(CertificateWithPolicy(std::move(c), now));
      return SendJSON(w, 200, out);
    }
    if (r.method == "POST") return Upsert(w, r, false);
    Empty(w, 405);
  }

  void Report(ResponseWriter& w, Request& r) const {
    if (r.method == "POST") return Upsert(w, r, true);
    Empty(w, 405);
  }

 private:
  // Works in a fixed order: parse, find the earlier record, settle status and times, validate,
  // store, then raise events. Rejected input returns before the store is written.
  void Upsert(ResponseWriter& w, Request& r, bool runtime_report) const {
    types::CertificateRequest req;
    if (!DecodeBody(w, r, req)) return;
    std::string domain = NormalizeDomain(req.domain);
    if (domain.empty()) return SendError(w, 400, "domain is empty");
    Time expires, issued, last, next;
    struct TimeField {
      const std::string& text;
      Time& out;
      std::string_view error;
    };
    // Each entry refers to a request field and to the local that receives it. A blank field leaves
    // its Time zero, which the later steps read as not given. The first field that does not parse
    // decides the error.
    for (const TimeField& f : {TimeField{req.expires_at, expires, "expires_at is invalid"},
                               TimeField{req.issued_at, issued, "issued_at is invalid"},
                               TimeField{req.last_renewal_at, last, "last_renewal_at is invalid"},
                               TimeField{req.next_renewal_at, next, "next_renewal_at is invalid"}}) {
      std::string_view t = TrimSpace(f.text);
      if (t.empty()) continue;
      auto parsed = ParseRFC3339(t);
      if (!parsed) return SendError(w, 400, f.error);
      f.out = *parsed;
    }
    Time now = env_->Now();
    std::string managed = NormalizeCertificateManagedBy(req.managed_by);
    std::string status = DeriveCertificateLifecycleStatus(req.status, issued, expires, req.last_error, now);
    std::string issuer(TrimSpace(req.issuer));

    // A missing id is inferred from the domain name and may stay empty when no base domain fits. A
    // supplied id is not checked here; the store's ErrUnknownCertificateDomain becomes a 400
    // below.
    std::string domain_id(TrimSpace(req.domain_id));
    std::vector<types::Domain> domains;
    if (domain_id.empty()) {
      auto listed = env_->o.store->ListDomains();
      if (!listed) return env_->StoreFailure(w, "ListDomains", listed.error());
      domain_id = InferCertificateDomainID(*listed, domain);
    }
    auto all = env_->o.store->ListCertificates();
    if (!all) return env_->StoreFailure(w, "ListCertificates", all.error());
    // Points into all, which must stay alive and unchanged until the events have been built.
    const types::Certificate* prev = FindExistingCertificate(*all, domain_id, domain, req.wildcard);

    // Example: an agent posts only a domain name, so the derived status is "pending". If the
    // earlier ACME record is issued and has 60 days left, the missing dates and issuer are taken
    // from it and the status becomes "issued". Once that record has expired, "pending" stands.
    if (runtime_report && prev != nullptr && status == "pending" &&
        AsciiLower(TrimSpace(prev->managed_by)) == "acme" && AsciiLower(TrimSpace(prev->status)) == "issued" &&
        !prev->expires_at.IsZero() && prev->expires_at.After(now)) {
      // An agent that has not loaded the certificate yet does not demote a
      // live record.
      if (issued.IsZero()) issued = prev->issued_at;
      if (expires.IsZero()) expires = prev->expires_at;
      if (issuer.empty()) issuer = std::string(TrimSpace(prev->issuer));
      status = "issued";
    }
    // A report cannot change who manages an existing record; the agent's value counts only when
    // the record is new.
    if (runtime_report && prev != nullptr) managed = NormalizeCertificateManagedBy(prev->managed_by);

    // Runs before the validation so that inherited and computed times are checked too. A posted
    // next_renewal_at earlier than the stored last_renewal_at is refused, for instance.
    RenewalTimes times = ApplyCertificateRenewalPolicy(managed, status, expires, prev, last, next, now);
    if (auto bad = ValidateCertificateLifecycle(managed, status, expires, req.last_error, times.last, times.next)) {
      return SendError(w, 400, *bad);
    }
    types::Certificate c;
    c.domain_id = domain_id;
    c.domain = domain;
    c.wildcard = req.wildcard;
    c.managed_by = managed;
    c.status = status;
    c.issuer = issuer;
    c.last_error = std::string(TrimSpace(req.last_error));
    c.issued_at = issued;
    c.last_renewal_at = times.last;
    c.next_renewal_at = times.next;
    c.expires_at = expires;
    // Has to come after the fields above are set, since it copies and compares them.
    MergeRuntimeObservation(c, prev, runtime_report, now);

    auto stored = env_->o.store->UpsertCertificate(c);
    if (!stored) {
      if (Is(stored.error(), ErrUnknownCertificateDomain)) {
        return SendError(w, 400, "domain_id does not name a publishing domain");
      }
      return env_->StoreFailure(w, "UpsertCertificate", stored.error());
    }
    std::string actor = env_->Actor(r);
    // Compares the record read before the write with the one the store returned, so a failed write
    // raises no events.
    for (const CertificateEvent& e : CertificateLifecycleEvents(prev, *stored)) {
      env_->Event(e.type, e.severity, actor, stored->id, e.detail);
    }
    SendJSON(w, 200, CertificateWithPolicy(*stored, now));
  }

  // An operator's post carries the last observation over, and the mismatch is worked out again
  // against the new values. A report overwrites the observation with the values about to be
  // stored; both sides are then equal and an earlier mismatch is cleared.
  static void MergeRuntimeObservation(types::Certificate& c, const types::Certificate* prev, bool runtime_report,
                                      Time now) {
    if (prev != nullptr) {
      c.runtime_observed_at = prev->runtime_observed_at;
      c.runtime_status = prev->runtime_status;
      c.runtime_issuer = prev->runtime_issuer;
      c.runtime_last_error = prev->runtime_last_error;
      c.runtime_issued_at = prev->runtime_issued_at;
      c.runtime_expires_at = prev->runtime_expires_at;
    }
    if (runtime_report) {
      c.runtime_observed_at = now;
      c.runtime_status = c.status;
      c.runtime_issuer = c.issuer;
      c.runtime_last_error = c.last_error;
      c.runtime_issued_at = c.issued_at;
      c.runtime_expires_at = c.expires_at;
    }
    Mismatch m = DetectCertificateRuntimeMismatch(c, now);
    c.runtime_mismatch = m.mismatch;
    c.runtime_mismatch_detail = m.detail;
  }

  std::shared_ptr<const Env> env_;
};

}  // namespace

// Both handlers capture the same shared_ptr, so the routes and their environment live as long as
// either handler does.
Handlers CertificateHandlers(std::shared_ptr<const Env> env) {
  auto routes = std::make_shared<CertificateRoutes>(std::move(env));
  Handlers h;
  h.Certificates = [routes](ResponseWriter& w, Request& r) { routes->Collection(w, r); };
  h.IngressCertificateReport = [routes](ResponseWriter& w, Request& r) { routes->Report(w, r); };
  return h;
}

}  // namespace velnor::ingress::internal
