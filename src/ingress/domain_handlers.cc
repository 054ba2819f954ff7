// The domain routes: add, change, check, verify, read, delete and the
// readiness view.
#include "base/encoding.h"
#include "base/strings.h"
#include "core/crypto.h"
#include "ingress/certificates.h"
#include "ingress/handler_env.h"
#include "types/validation.h"

namespace velnor::ingress::internal {
namespace {

using core::http::Request;
using core::http::ResponseWriter;

struct DomainDNSCheckRequest {
  std::string base_domain;
};
VELNOR_JSON(DomainDNSCheckRequest, F("base_domain", &DomainDNSCheckRequest::base_domain))

struct DomainDNSCheckResponse {
  std::string base_domain;
  bool dns_ready = false;
  // The record the domain owner has to publish, such as "*.example.com". The probe host,
  // "_velnor-ingress-check.example.com", is a name beneath it, so the wildcard record also answers
  // for the probe.
  std::string wildcard_expected;
  std::string probe_host;
  // One entry per expected address, not per configured name: a host name that resolves to two new
  // addresses is listed twice.
  json::List<std::string> verification_source;
  json::List<std::string> resolved_addresses;
  Time last_validation_at;
  std::string validation_error;
};
VELNOR_JSON(DomainDNSCheckResponse,
            F("base_domain", &DomainDNSCheckResponse::base_domain),
            F("dns_ready", &DomainDNSCheckResponse::dns_ready),
            F("wildcard_expected", &DomainDNSCheckResponse::wildcard_expected),
            F("probe_host", &DomainDNSCheckResponse::probe_host),
            F("verification_source", &DomainDNSCheckResponse::verification_source, kOmitEmpty),
            F("resolved_addresses", &DomainDNSCheckResponse::resolved_addresses, kOmitEmpty),
            F("last_validation_at", &DomainDNSCheckResponse::last_validation_at),
            F("validation_error", &DomainDNSCheckResponse::validation_error, kOmitEmpty))

struct DomainReadinessResponse {
  std::string domain_id;
  std::string base_domain;
  // This flag and dns_ready are copied from the stored domain; the readiness view does not run the
  // wildcard test again.
  bool verified = false;
  bool dns_ready = false;
  bool certificate_ready = false;
  // Stays empty, and so is left out of the JSON, until the domain is both verified and DNS-ready.
  std::string certificate_status;
  Time certificate_expires_at;
  Time certificate_last_renewal_at;
  Time certificate_next_renewal_at;
  std::string wildcard_expected;
  std::string probe_host;
  Time last_validation_at;
  std::string validation_error;
  json::List<std::string> verification_source;
  std::string certificate_prerequisite;
};
VELNOR_JSON(DomainReadinessResponse,
            F("domain_id", &DomainReadinessResponse::domain_id),
            F("base_domain", &DomainReadinessResponse::base_domain),
            F("verified", &DomainReadinessResponse::verified),
            F("dns_ready", &DomainReadinessResponse::dns_ready),
            F("certificate_ready", &DomainReadinessResponse::certificate_ready),
            F("certificate_status", &DomainReadinessResponse::certificate_status, kOmitEmpty),
            F("certificate_expires_at", &DomainReadinessResponse::certificate_expires_at),
            F("certificate_last_renewal_at", &DomainReadinessResponse::certificate_last_renewal_at),
            F("certificate_next_renewal_at", &DomainReadinessResponse::certificate_next_renewal_at),
            F("wildcard_expected", &DomainReadinessResponse::wildcard_expected),
            F("probe_host", &DomainReadinessResponse::probe_host),
            F("last_validation_at", &DomainReadinessResponse::last_validation_at),
            F("validation_error", &DomainReadinessResponse::validation_error, kOmitEmpty),
            F("verification_source", &DomainReadinessResponse::verification_source, kOmitEmpty),
            F("certificate_prerequisite", &DomainReadinessResponse::certificate_prerequisite))

constexpr std::string_view kTakenText = "base domain is already used by another domain";

// Collection and Item pick the action by method and path; the private methods carry it out and
// send the answer. The shared Env is the only state. Check, Verify and Readiness finish inside a
// function given to WithLookups, which may run after the method has returned. Those functions
// therefore capture copies and a share of the Env, never the Request or this object.
class DomainRoutes {
 public:
  explicit DomainRoutes(std::shared_ptr<const Env> env) : env_(std::move(env)) {}

  void Collection(ResponseWriter& w, Request& r) const {
    if (r.method == "GET") {
      auto list = env_->o.store->ListDomains();
      if (!list) return env_->StoreFailure(w, "ListDomains", list.error());
      return SendJSON(w, 200, json::List<types::Domain>(std::move(*list)));
    }
    if (r.method == "POST") return Create(w, r);
    Empty(w, 405);
  }

  void Item(ResponseWriter& w, Request& r) const {
    std::string rest = core::httpjson::ItemID(r, "/v1/domains/");
    if (rest.empty()) return Empty(w, 404);
    // Tested before the plain id routes, so "check" is an action here and cannot address a domain
    // with that id.
    if (rest == "check") {
      if (r.method != "POST") return Empty(w, 405);
      return Check(w, r);
    }
    if (rest.ends_with("/verify")) {
      if (r.method != "POST") return Empty(w, 405);
      // Cuts the 7 characters of "/verify" off the end: "abc/verify" has 10 characters, which
      // leaves the id "abc". The readiness branch below does the same with the 10 characters of
      // "/readiness".
      return Verify(w, r, rest.substr(0, rest.size() - 7));
    }
    if (rest.ends_with("/readiness")) {
      if (r.method != "GET") return Empty(w, 405);
      return Readiness(w, r, rest.substr(0, rest.size() - 10));
    }
    if (r.method == "GET") {
      auto d = env_->o.store->GetDomain(rest);
      // Two levels of result: the outer one fails when the store does (503), the inner one is
      // empty when no such domain exists (404).
      if (!d) return env_->StoreFailure(w, "GetDomain", d.error());
      if (!*d) return Empty(w, 404);
      return SendJSON(w, 200, **d);
    }
    if (r.method == "PUT") return Update(w, r, rest);
    if (r.method == "DELETE") {
      auto gone = env_->o.store->DeleteDomain(rest);
      if (!gone) return env_->StoreFailure(w, "DeleteDomain", gone.error());
      return Empty(w, *gone ? 204 : 404);
    }
    Empty(w, 405);
  }

 private:
  void Create(ResponseWriter& w, Request& r) const {
    types::DomainRequest req;
    if (!DecodeBody(w, r, req)) return;
    if (auto errs = req.Validate()) return SendError(w, 400, errs->Error());
    // Normalising has to come before the name check, which refuses capitals and a trailing dot:
    // "Example.COM." becomes "example.com" and passes.
    std::string base = NormalizeDomain(req.base_domain);
    std::string type = AsciiLower(TrimSpace(req.type));
    if (!IsValidDomainName(base)) return SendError(w, 400, "base domain is invalid");
    auto all = env_->o.store->ListDomains();
    if (!all) return env_->StoreFailure(w, "ListDomains", all.error());
    for (const types::Domain& d : *all) {
      // Only the same name with the same type is refused here, with 400. The same name under
      // another type goes on to the store, whose ErrBaseDomainTaken becomes 409 below. That answer
      // also covers a domain added between this listing and the create.
      if (d.type == type && EqualFoldAscii(d.base_domain, base)) return SendError(w, 400, "domain already exists");
    }
    // 16 random bytes become a token of 32 hex characters. If none can be had, the request ends
    // before anything is stored.
    auto token = core::RandomBytes(16);
    if (!token) return SendError(w, 500, "token generation failed");
    types::Domain d;
    d.base_domain = base;
    d.type = type;
    d.verification_token = HexEncode(*token);
    auto stored = env_->o.store->CreateDomain(d);
    if (!stored) {
      if (Is(stored.error(), ErrBaseDomainTaken)) return SendError(w, 409, kTakenText);
      return env_->StoreFailure(w, "CreateDomain", stored.error());
    }
    // Uses the record the store returned, since the local d was never given an id. The event is
    // written only once the create has succeeded.
    env_->Event("domain.created", "info", env_->Actor(r), stored->id, stored->base_domain);
    SendJSON(w, 201, *stored);
  }

  void Update(ResponseWriter& w, Request& r, const std::string& id) const {
    types::DomainRequest req;
    if (!DecodeBody(w, r, req)) return;
    std::string base = NormalizeDomain(req.base_domain);
    std::string type = AsciiLower(TrimSpace(req.type));
    if (!IsValidDomainName(base)) return SendError(w, 400, "base domain is invalid");
    if (type != "ns" && type != "cname" && type != "wildcard") return SendError(w, 400, "domain type is invalid");
    // Filled with the new name and type alone; nothing is read from the current record and carried
    // over.
    types::Domain d;
    d.base_domain = base;
    d.type = type;
    // Every change withdraws the verification.
    auto stored = env_->o.store->UpdateDomain(id, d);
    if (!stored) {
      if (Is(stored.error(), ErrBaseDomainTaken)) return SendError(w, 409, kTakenText);
      return env_->StoreFailure(w, "UpdateDomain", stored.error());
    }
    if (!*stored) return Empty(w, 404);
    env_->Event("domain.updated", "info", env_->Actor(r), (*stored)->id, (*stored)->base_domain);
    SendJSON(w, 200, **stored);
  }

  // The names one wildcard test looks up.
  std::vector<std::string> TestNames(std::string_view base, std::string_view setting) const {
    std::vector<std::string> names{ProbeName(base)};
    for (std::string& n : PublicAddressNames(setting)) names.push_back(std::move(n));
    return names;
  }

  void Check(ResponseWriter& w, Request& r) const {
    DomainDNSCheckRequest req;
    if (!DecodeBody(w, r, req)) return;
    std::string base = NormalizeDomain(req.base_domain);
    if (!IsValidDomainName(base)) return SendError(w, 400, "base domain is invalid");
    // Read once and captured, so that the names looked up and the later evaluation come from the
    // same value. A second read could bring in a name that has no answer.
    std::string setting = env_->Setting(kPublicAddressesSetting);
    auto env = env_;
    WithLookups(env_, w, TestNames(base, setting), [env, base, setting](ResponseWriter& w, const SyncLookup& lookup) {
      // Worked out apart from the test, which leaves its labels empty when it stops early, for
      // instance on a failed probe lookup. The answer can then still show which addresses were
      // expected.
      auto host = IngressHostIPs(setting, lookup, env->o.interfaces);
      WildcardDNSResult t = VerifyWildcardDNSReady(base, setting, lookup, env->o.interfaces);
      DomainDNSCheckResponse out;
      out.base_domain = base;
      // A failed test is still a successful check: the answer is 200 with dns_ready false and the
      // reason in validation_error. Nothing is stored.
      out.dns_ready = !t.error;
      out.wildcard_expected = "*." + base;
      out.probe_host = t.probe;
      out.verification_source = !t.labels.empty() ? t.labels : (host ? host->labels : std::vector<std::string>{});
      out.resolved_addresses = t.resolved;
      out.last_validation_at = env->Now();
      if (t.error) out.validation_error = t.error->message();
      SendJSON(w, 200, out);
    });
  }

  void Verify(ResponseWriter& w, Request& r, const std::string& id) const {
    std::string body = core::httpjson::ReadBodyPrefix(r.body.get(), kMaxBody);
    // The body is optional. A blank one is accepted, but anything else must decode, or the request
    // ends before the store is read.
    if (!TrimSpace(body).empty()) {
      // The token is not consulted: verification rests on DNS alone.
      types::DomainVerifyRequest req;
      if (!json::Decode(body, req)) return SendError(w, 400, "invalid json");
    }
    auto found = env_->o.store->GetDomain(id);
    if (!found) return env_->StoreFailure(w, "GetDomain", found.error());
    if (!*found) return Empty(w, 404);
    types::Domain d = **found;
    std::string setting = env_->Setting(kPublicAddressesSetting);
    // Taken now because the Request is not available to the function that runs after the lookups.
    std::string actor = env_->Actor(r);
    auto env = env_;
    WithLookups(env_, w, TestNames(d.base_domain, setting),
                [env, d, setting, actor](ResponseWriter& w, const SyncLookup& lookup) {
                  WildcardDNSResult t = VerifyWildcardDNSReady(d.base_domain, setting, lookup, env->o.interfaces);
                  if (t.error) return Failed(*env, w, d, t, actor);
                  // Reached only when the test gave no error. The domain may have been deleted
                  // while the lookups waited, hence the second 404 below.
                  auto stored = env->o.store->VerifyDomain(d.id);
                  if (!stored) return env->StoreFailure(w, "VerifyDomain", stored.error());
                  if (!*stored) return Empty(w, 404);
                  std::string detail = t.probe + " -> " + Join(t.resolved, ",");
                  env->Event("domain.validation_succeeded", "info", actor, d.id, detail);
                  env->Event("domain.verified", "info", actor, d.id, detail);
                  SendJSON(w, 200, **stored);
                });
  }

  // Ends a verification whose DNS test failed: records the reason and time on the domain through
  // UpdateDomain, the same call a change uses, and answers 400 with the same text.
  static void Failed(const Env& env, ResponseWriter& w, const types::Domain& d, const WildcardDNSResult& t,
                     const std::string& actor) {
    std::string detail = t.error->message();
    if (!t.resolved.empty() || !t.labels.empty()) {
      detail += " (probe=" + t.probe + ", resolved=" + Join(t.resolved, ",") + ", expected=" + Join(t.labels, ",") +
                ")";
    }
    types::Domain unverified;
    unverified.base_domain = d.base_domain;
    unverified.type = d.type;
    unverified.last_validation_at = env.Now();
    unverified.validation_error = detail;
    auto stored = env.o.store->UpdateDomain(d.id, unverified);
    // The answer does not depend on the write; only its event does.
    if (stored && *stored) env.Event("domain.validation_failed", "warn", actor, d.id, detail);
    SendError(w, 400, detail);
  }

  void Readiness(ResponseWriter& w, Request&, const std::string& id) const {
    auto found = env_->o.store->GetDomain(id);
    if (!found) return env_->StoreFailure(w, "GetDomain", found.error());
    if (!*found) return Empty(w, 404);
    types::Domain d = **found;
    std::string setting = env_->Setting(kPublicAddressesSetting);
    auto env = env_;
    // Only the configured host names are looked up, not the probe name, so the DNS state reported
    // below is that of the last stored validation.
    WithLookups(env_, w, PublicAddressNames(setting), [env, d, setting](ResponseWriter& w, const SyncLookup& lookup) {
      DomainReadinessResponse out;
      // A failure to find the host's addresses does not fail the view; verification_source just
      // stays empty and is omitted.
      if (auto host = IngressHostIPs(setting, lookup, env->o.interfaces)) out.verification_source = host->labels;
      out.domain_id = d.id;
      out.base_domain = d.base_domain;
      out.verified = d.verified;
      out.dns_ready = d.dns_ready;
      out.last_validation_at = d.last_validation_at;
      out.validation_error = std::string(TrimSpace(d.validation_error));
      std::string base = NormalizeDomain(d.base_domain);
      out.wildcard_expected = "*." + base;
      out.probe_host = ProbeName(base);
      out.certificate_prerequisite = "valid TLS certificate required before HTTPS publication is fully active";
      // Certificates are read only for a domain that could publish. A store failure here discards
      // the answer built so far and sends 503 instead.
      if (d.verified && d.dns_ready) {
        auto certs = env->o.store->ListCertificates();
        if (!certs) return env->StoreFailure(w, "ListCertificates", certs.error());
        EffectiveCertificate e = EffectiveDomainCertificate(*certs, d, env->Now());
        // Copied whether or not a certificate was found, so the status can be given while
        // certificate_ready is false. The times need an actual certificate.
        out.certificate_status = e.word;
        if (e.cert) {
          out.certificate_ready = true;
          out.certificate_expires_at = e.cert->expires_at;
          out.certificate_last_renewal_at = e.cert->last_renewal_at;
          out.certificate_next_renewal_at = e.cert->next_renewal_at;
        }
      }
      SendJSON(w, 200, out);
    });
  }

  std::shared_ptr<const Env> env_;
};

}  // namespace

Handlers DomainHandlers(std::shared_ptr<const Env> env) {
  // Both handlers hold a share of one DomainRoutes, which lives as long as either of them. Only
  // the two domain entries of Handlers are set here.
  auto routes = std::make_shared<DomainRoutes>(std::move(env));
  Handlers h;
  h.Domains = [routes](ResponseWriter& w, Request& r) { routes->Collection(w, r); };
  h.DomainItem = [routes](ResponseWriter& w, Request& r) { routes->Item(w, r); };
  return h;
}

}  // namespace velnor::ingress::internal
