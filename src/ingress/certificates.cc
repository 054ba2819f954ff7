/*
 * Works out what state a certificate is in at a given moment, which record covers a domain or
 * host, what an operator should do about it and which events a change raises.
 * CertificateWithRuntimeState is the common step: it normalises the manager, derives a blank
 * status, fills renewal times and lets time move ACME records on. CertificateWithPolicy adds
 * advice to that result, while the effective-certificate lookups first lay a fresh runtime
 * observation over each record and then choose one. No state is kept and no clock is read: where
 * time matters the caller passes now.
 */
#include "ingress/certificates.h"

#include "base/strings.h"
#include "ingress/domains.h"

namespace velnor::ingress {
namespace {

std::string Lower(std::string_view s) { return AsciiLower(TrimSpace(s)); }
bool Blank(std::string_view s) { return TrimSpace(s).empty(); }
bool SameText(std::string_view a, std::string_view b) { return EqualFoldAscii(TrimSpace(a), TrimSpace(b)); }
std::string Stamp(Time t) { return t.UTC().FormatRFC3339(); }

// An expiry already in the past counts as soon, because the difference is negative. An unknown
// expiry does not.
bool ExpiresSoon(const types::Certificate& c, Time now) {
  return !c.expires_at.IsZero() && c.expires_at.Sub(now) <= kRenewalLead;
}

struct Action {
  bool required;
  std::string label;
  std::string detail;
};

// Expects a record that has been through CertificateWithRuntimeState, so an ACME certificate past
// its end arrives as "expired". Only two cases need no action: issued with time to spare, and an
// ACME renewal with no error. A status outside the known words falls through to the general advice
// at the end.
Action LifecyclePolicy(const types::Certificate& c, Time now) {
  std::string managed = NormalizeCertificateManagedBy(c.managed_by);
  std::string status = Lower(c.status);
  bool acme = managed == "acme";
  if (status == "failed") {
    if (!acme) {
      return {true, "Import updated certificate",
              "Replace the failed record with a new certificate and update the lifecycle."};
    }
    return {true, "Retry after fixing", "Fix the ACME failure cause and repeat the lifecycle update."};
  }
  if (status == "issued") {
    if (ExpiresSoon(c, now)) {
      if (!acme) {
        return {true, "Prepare renewal",
                "The certificate will expire soon; prepare an updated certificate in advance."};
      }
      // next_renewal_at is set and still ahead here: the earlier step fills it for an issued ACME
      // record with an expiry, and turns a record whose time has come into "renewing".
      return {true, "Monitor renewal",
              "The certificate will expire soon; expected automatic renewal window: " + Stamp(c.next_renewal_at) +
                  "."};
    }
    if (managed == "external") {
      return {false, "Externally managed",
              "The certificate is managed by an external source; track renewal outside Velnor."};
    }
    if (managed == "manual") {
      return {false, "Manual renewal control", "The certificate is active, but renewal remains a manual operation."};
    }
    return {false, "Automatic renewal monitored", "Velnor tracks the lifecycle record; monitor renewal success."};
  }
  if (status == "expired") {
    if (!acme) return {true, "Import renewed certificate", "Update the certificate manually or through an external source."};
    return {true, "Check renewal", "Automatic renewal did not run or did not complete in time."};
  }
  if (status == "pending") {
    if (!acme) return {true, "Upload certificate", "Complete issuance and update the certificate lifecycle record."};
    return {true, "Check ACME", "Check DNS readiness and ACME issuance for this domain."};
  }
  if (status == "renewing") {
    if (!acme) return {true, "Check lifecycle", "The renewing state is expected only for ACME-managed certificates."};
    std::string err(TrimSpace(c.last_error));
    // An error during renewal does not end the certificate's use, so the status stays "renewing",
    // but the operator is asked to act.
    if (!err.empty()) {
      std::string d = "The platform is still serving the current certificate, but automatic renewal failed: " + err;
      if (!c.next_renewal_at.IsZero()) d += ". Next control window: " + Stamp(c.next_renewal_at);
      return {true, "Check renewal", d + "."};
    }
    if (c.next_renewal_at.IsZero()) {
      return {false, "Automatic renewal in progress",
              "Velnor is renewing the certificate automatically; monitor completion without manual intervention."};
    }
    return {false, "Automatic renewal in progress",
            "Velnor is renewing the certificate automatically; next control point: " + Stamp(c.next_renewal_at) + "."};
  }
  return {true, "Check lifecycle", "Check the management source and certificate state."};
}

// The record with a fresh runtime observation overriding its own values.
types::Certificate ForRuntimeEvaluation(Time now, types::Certificate c) {
  // An old observation says nothing about what is loaded now, so the record is then judged on its
  // own values. Otherwise each field is replaced separately, and a blank or zero one keeps the
  // record's value.
  if (!CertificateRuntimeObservationFresh(c.runtime_observed_at, now)) return c;
  if (!Blank(c.runtime_status)) c.status = c.runtime_status;
  if (!Blank(c.runtime_issuer)) c.issuer = c.runtime_issuer;
  if (!Blank(c.runtime_last_error)) c.last_error = c.runtime_last_error;
  if (!c.runtime_issued_at.IsZero()) c.issued_at = c.runtime_issued_at;
  if (!c.runtime_expires_at.IsZero()) c.expires_at = c.runtime_expires_at;
  return c;
}

// Goes by expiry as well as status, unlike CertificateStatusUsable. A zero expiry counts as no
// known end, and an expiry equal to now is already too late.
bool Usable(Time now, const types::Certificate& c) {
  std::string s = Lower(c.status);
  if (s == "failed" || s == "expired" || s == "pending") return false;
  return c.expires_at.IsZero() || c.expires_at.After(now);
}

// Among the usable matches the latest updated_at wins, and on a tie the one listed first. With
// none usable, the word is "expired" if a match has run out, otherwise the first failed or pending
// status, otherwise "missing"; cert is left unfilled in those cases. A pending record beside an
// expired one therefore gives "expired". With host_variant set, the word is "renewing" when any
// match is renewing, even if another one was chosen.
template <typename Match>
EffectiveCertificate Choose(const std::vector<types::Certificate>& all, Time now, bool host_variant, Match match) {
  std::vector<types::Certificate> evaluated;
  evaluated.reserve(all.size());
  for (const types::Certificate& c : all) {
    // The observation goes on first, so that the expiry seen at runtime drives the time rules.
    if (match(c)) evaluated.push_back(CertificateWithRuntimeState(now, ForRuntimeEvaluation(now, c)));
  }
  // Points into evaluated, which must not grow from here on.
  const types::Certificate* chosen = nullptr;
  bool expired_match = false;
  bool any_renewing = false;
  for (const types::Certificate& c : evaluated) {
    std::string s = Lower(c.status);
    // Skipped for now; these decide the word only when nothing better matches.
    if (s == "pending" || s == "failed") continue;
    if (s == "renewing") any_renewing = true;
    if (!Usable(now, c)) {
      expired_match = true;
      continue;
    }
    if (chosen == nullptr || c.updated_at.After(chosen->updated_at)) chosen = &c;
  }
  EffectiveCertificate out;
  if (chosen != nullptr) {
    out.cert = *chosen;
    bool renewing = Lower(chosen->status) == "renewing" || (host_variant && any_renewing);
    out.word = renewing ? "renewing" : "ready";
    return out;
  }
  if (expired_match) {
    out.word = "expired";
    return out;
  }
  for (const types::Certificate& c : evaluated) {
    std::string s = Lower(c.status);
    if (s == "failed" || s == "pending") {
      out.word = s;
      return out;
    }
  }
  out.word = "missing";
  return out;
}

}  // namespace

// Blank and unknown values become "acme", so such records get the automatic renewal rules.
std::string NormalizeCertificateManagedBy(std::string_view managed_by) {
  std::string m = Lower(managed_by);
  if (m == "manual" || m == "external") return m;
  return "acme";
}

// Looks at the word alone. "issued" and "renewing" count alike because a certificate stays in use
// while its successor is fetched.
bool CertificateStatusUsable(std::string_view status) {
  std::string s = Lower(status);
  return s == "issued" || s == "renewing";
}

// A given status wins over everything and is only trimmed and lower-cased, so unknown words come
// through for ValidateCertificateLifecycle to refuse. With a blank status, an error outranks the
// dates: an error plus a future expiry gives "failed". Without an error, an expiry at or before
// now gives "expired", any other known date "issued", and no dates at all "pending".
std::string DeriveCertificateLifecycleStatus(std::string_view status, Time issued_at, Time expires_at,
                                             std::string_view last_error, Time now) {
  if (!Blank(status)) return Lower(status);
  if (!Blank(last_error)) return "failed";
  if (!expires_at.IsZero() && !expires_at.After(now)) return "expired";
  if (!issued_at.IsZero() || !expires_at.IsZero()) return "issued";
  return "pending";
}

// Never lies in the past: if only half the lead time is left, the computed moment is half a lead
// ago and now is returned instead. A zero expiry gives a zero time.
Time RecommendedCertificateRenewalTime(Time expires_at, Time now) {
  if (expires_at.IsZero()) return Time();
  Time t = expires_at.Add(-kRenewalLead);
  return t.Before(now) ? now : t;
}

// Times from the caller come first, then those of the previous record, and only then computed
// ones. managed_by and status are compared exactly, so both must already be normalised. For manual
// and external certificates nothing is computed. The ACME statuses "failed" and "pending" also
// keep the times as they are.
RenewalTimes ApplyCertificateRenewalPolicy(std::string_view managed_by, std::string_view status, Time expires_at,
                                           const types::Certificate* previous, Time last, Time next, Time now) {
  RenewalTimes r{last, next};
  if (previous != nullptr) {
    if (r.last.IsZero()) r.last = previous->last_renewal_at;
    if (r.next.IsZero()) r.next = previous->next_renewal_at;
  }
  if (managed_by != "acme") return r;
  if (status == "expired") {
    // Clears even a supplied time, as no renewal is scheduled for an expired certificate.
    r.next = Time();
  } else if (status == "renewing") {
    if (r.last.IsZero()) r.last = now;
    if (!expires_at.IsZero() && r.next.IsZero()) r.next = RecommendedCertificateRenewalTime(expires_at, now);
  } else if (status == "issued") {
    if (r.next.IsZero() && !expires_at.IsZero()) r.next = RecommendedCertificateRenewalTime(expires_at, now);
  }
  return r;
}

// Returns the text of the first broken rule, or nullopt when all hold. Words are compared exactly,
// so status and managed_by must be normalised first. Equal renewal times are accepted, and a zero
// time is not compared.
std::optional<std::string> ValidateCertificateLifecycle(std::string_view managed_by, std::string_view status,
                                                        Time expires_at, std::string_view last_error, Time last,
                                                        Time next) {
  if (status != "pending" && status != "issued" && status != "renewing" && status != "failed" && status != "expired") {
    return "certificate status must be pending, issued, renewing, failed, or expired";
  }
  if ((status == "issued" || status == "expired") && expires_at.IsZero()) {
    return "expires_at is required for issued or expired certificates";
  }
  if (status == "failed" && Blank(last_error)) return "last_error is required for failed certificates";
  if (status == "renewing" && managed_by != "acme") return "renewing status is only valid for acme-managed certificates";
  if (!last.IsZero() && !next.IsZero() && next.Before(last)) return "next_renewal_at must not be before last_renewal_at";
  return std::nullopt;
}

// An age of exactly kRuntimeFreshness is still fresh, and a zero time means nothing was ever
// observed.
bool CertificateRuntimeObservationFresh(Time observed_at, Time now) {
  if (observed_at.IsZero()) return false;
  return now.Sub(observed_at) <= kRuntimeFreshness;
}

// Reports the first difference only, in the order usability, expiry, issuer, error. "issued"
// against "renewing" is no mismatch, since both are usable, while "issued" against "failed" is.
// Blank issuers and zero expiries on either side are not compared, so an agent that leaves them
// out causes no alarm. Without a fresh observation there is nothing to compare.
Mismatch DetectCertificateRuntimeMismatch(const types::Certificate& c, Time now) {
  if (!CertificateRuntimeObservationFresh(c.runtime_observed_at, now)) return {};
  std::string record = Lower(c.status);
  std::string runtime = Blank(c.runtime_status) ? record : Lower(c.runtime_status);
  if (CertificateStatusUsable(record) != CertificateStatusUsable(runtime)) {
    return {true, "runtime TLS status is " + runtime + " while certificate record is " + record};
  }
  if (!c.runtime_expires_at.IsZero() && !c.expires_at.IsZero() && !c.runtime_expires_at.Equal(c.expires_at)) {
    return {true, "runtime TLS expires at " + Stamp(c.runtime_expires_at) + " while certificate record says " +
                      Stamp(c.expires_at)};
  }
  std::string ri(TrimSpace(c.runtime_issuer));
  std::string i(TrimSpace(c.issuer));
  if (!ri.empty() && !i.empty() && ri != i) {
    return {true, "runtime TLS issuer is " + ri + " while certificate record says " + i};
  }
  std::string re(TrimSpace(c.runtime_last_error));
  if (!re.empty() && re != TrimSpace(c.last_error)) {
    return {true, "runtime TLS reported " + re + " while certificate record has different error state"};
  }
  return {};
}

// Returns a changed copy; callers that want the result kept must store it. No previous record is
// passed on, because the record's own times are all there is to inherit.
types::Certificate CertificateWithRuntimeState(Time now, types::Certificate c) {
  c.managed_by = NormalizeCertificateManagedBy(c.managed_by);
  c.status = DeriveCertificateLifecycleStatus(c.status, c.issued_at, c.expires_at, c.last_error, now);
  RenewalTimes r =
      ApplyCertificateRenewalPolicy(c.managed_by, c.status, c.expires_at, nullptr, c.last_renewal_at, c.next_renewal_at, now);
  c.last_renewal_at = r.last;
  c.next_renewal_at = r.next;
  // Only ACME records move on with time, and this must follow the policy call that fills
  // next_renewal_at. Take an issued record with no next time whose expiry is within the lead: the
  // policy sets next to now, which is not after now, so the record turns "renewing" at once and a
  // blank last_renewal_at becomes that same time.
  if (c.managed_by == "acme") {
    // Tested before the renewal time and whatever the status was, so a failed or pending record
    // past its expiry also reads "expired".
    if (!c.expires_at.IsZero() && !c.expires_at.After(now)) {
      c.status = "expired";
      c.next_renewal_at = Time();
    } else if (c.status == "issued" && !c.next_renewal_at.IsZero() && !c.next_renewal_at.After(now)) {
      c.status = "renewing";
      if (c.last_renewal_at.IsZero()) c.last_renewal_at = c.next_renewal_at;
    }
  }
  return c;
}

types::Certificate CertificateWithPolicy(types::Certificate c, Time now) {
  c = CertificateWithRuntimeState(now, std::move(c));
  // The stored flag describes an observation, so it is dropped from this copy once that
  // observation is stale.
  if (!CertificateRuntimeObservationFresh(c.runtime_observed_at, now)) {
    c.runtime_mismatch = false;
    c.runtime_mismatch_detail.clear();
  }
  // A live mismatch outranks the lifecycle advice: what the record says matters less while ingress
  // holds something else.
  if (c.runtime_mismatch) {
    c.action_required = true;
    c.action_label = "Check runtime TLS";
    c.action_detail = Blank(c.runtime_mismatch_detail)
                          ? "The TLS material loaded in ingress differs from the certificate record."
                          : c.runtime_mismatch_detail;
    return c;
  }
  Action a = LifecyclePolicy(c, now);
  c.action_required = a.required;
  c.action_label = a.label;
  c.action_detail = a.detail;
  return c;
}

// Returns the first record in list order that matches by id or by name, or null. The pointer is
// into all and lasts only as long as that vector. domain is compared as given, so the caller
// normalises it. The wildcard flag must agree, which keeps a wildcard certificate and a plain one
// for the same name as separate records.
const types::Certificate* FindExistingCertificate(const std::vector<types::Certificate>& all,
                                                  std::string_view domain_id, std::string_view domain, bool wildcard) {
  std::string_view id = TrimSpace(domain_id);
  for (const types::Certificate& c : all) {
    if (c.wildcard != wildcard) continue;
    if (!id.empty() && TrimSpace(c.domain_id) == id) return &c;
    if (EqualFoldAscii(NormalizeDomain(c.domain), domain)) return &c;
  }
  return nullptr;
}

std::string InferCertificateDomainID(const std::vector<types::Domain>& domains, std::string_view host) {
  std::string h = NormalizeDomain(host);
  if (h.empty()) return "";
  const types::Domain* best = nullptr;
  size_t best_len = 0;
  for (const types::Domain& d : domains) {
    std::string base = NormalizeDomain(d.base_domain);
    if (base.empty()) continue;
    // The added dot makes the match stop at a label border: with base example.com,
    // shop.example.com fits and myexample.com does not.
    if (base != h && !h.ends_with("." + base)) continue;
    // The longest base wins. For a.shop.example.com, shop.example.com is preferred to example.com,
    // whatever their order in the list.
    if (best == nullptr || base.size() > best_len) {
      best = &d;
      best_len = base.size();
    }
  }
  return best != nullptr ? std::string(TrimSpace(best->id)) : "";
}

// An equal id is enough, whatever the names say. Otherwise the names decide, and a wildcard record
// for *.example.com belongs to the domain example.com.
bool CertificateMatchesDomain(const types::Certificate& c, const types::Domain& d) {
  if (!Blank(c.domain_id) && TrimSpace(c.domain_id) == TrimSpace(d.id)) return true;
  std::string name = NormalizeDomain(c.domain);
  std::string base = NormalizeDomain(d.base_domain);
  if (name.empty() || base.empty()) return false;
  if (name == base) return true;
  return c.wildcard && name.starts_with("*.") && name.substr(2) == base;
}

// The name *.example.com covers shop.example.com but not example.com itself. A record stored as
// example.com with the wildcard flag covers both, the bare name through the equality test above
// the wildcard part.
bool CertificateMatchesHost(std::string_view host, const types::Certificate& c) {
  std::string h = NormalizeDomain(host);
  std::string name = NormalizeDomain(c.domain);
  if (h.empty() || name.empty()) return false;
  if (h == name) return true;
  if (!c.wildcard) return false;
  std::string rest = name.starts_with("*.") ? name.substr(2) : name;
  return !rest.empty() && rest != h && h.ends_with("." + rest);
}

EffectiveCertificate EffectiveDomainCertificate(const std::vector<types::Certificate>& all, const types::Domain& d,
                                                Time now) {
  return Choose(all, now, false, [&](const types::Certificate& c) { return CertificateMatchesDomain(c, d); });
}

EffectiveCertificate EffectiveHostCertificate(const std::vector<types::Certificate>& all, std::string_view host,
                                              Time now) {
  return Choose(all, now, true, [&](const types::Certificate& c) { return CertificateMatchesHost(host, c); });
}

namespace {

// A renewal with an error is already a warning, though the certificate is still in use.
std::string Severity(const types::Certificate& c) {
  std::string s = Lower(c.status);
  if (s == "failed" || s == "expired") return "warn";
  if (s == "renewing" && !Blank(c.last_error)) return "warn";
  return "info";
}

std::string EventDetail(const types::Certificate& c) {
  std::vector<std::string> parts{c.domain, "status=" + std::string(TrimSpace(c.status)),
                                 "managed_by=" + NormalizeCertificateManagedBy(c.managed_by)};
  if (!Blank(c.issuer)) parts.push_back("issuer=" + std::string(TrimSpace(c.issuer)));
  if (!c.expires_at.IsZero()) parts.push_back("expires_at=" + Stamp(c.expires_at));
  if (!c.last_renewal_at.IsZero()) parts.push_back("last_renewal_at=" + Stamp(c.last_renewal_at));
  if (!c.next_renewal_at.IsZero()) parts.push_back("next_renewal_at=" + Stamp(c.next_renewal_at));
  if (!Blank(c.last_error)) parts.push_back("error=" + std::string(TrimSpace(c.last_error)));
  if (c.runtime_mismatch) {
    parts.push_back("runtime_mismatch=true");
    if (!Blank(c.runtime_mismatch_detail)) {
      parts.push_back("runtime_detail=" + std::string(TrimSpace(c.runtime_mismatch_detail)));
    }
  }
  return Join(parts, ", ");
}

// Here now is the stored record, not a time. A change of status puts "issued -> renewing, " before
// the detail; a change of case or outer blanks alone does not.
std::string TransitionDetail(const types::Certificate& prev, const types::Certificate& now) {
  if (SameText(prev.status, now.status)) return EventDetail(now);
  return std::string(TrimSpace(prev.status)) + " -> " + std::string(TrimSpace(now.status)) + ", " + EventDetail(now);
}

// Text is compared without case and outer blanks. Fields such as updated_at are left out, so
// saving the same values again is no change. runtime_observed_at is included, so a report with a
// new observation time counts as one even if nothing else differs.
bool Changed(const types::Certificate& a, const types::Certificate& b) {
  return !SameText(a.managed_by, b.managed_by) || !SameText(a.status, b.status) || !SameText(a.issuer, b.issuer) ||
         !SameText(a.last_error, b.last_error) || !a.issued_at.Equal(b.issued_at) ||
         !a.last_renewal_at.Equal(b.last_renewal_at) || !a.next_renewal_at.Equal(b.next_renewal_at) ||
         !a.expires_at.Equal(b.expires_at) || !a.runtime_observed_at.Equal(b.runtime_observed_at) ||
         !SameText(a.runtime_status, b.runtime_status) || !SameText(a.runtime_issuer, b.runtime_issuer) ||
         !SameText(a.runtime_last_error, b.runtime_last_error) || !a.runtime_issued_at.Equal(b.runtime_issued_at) ||
         !a.runtime_expires_at.Equal(b.runtime_expires_at) || a.runtime_mismatch != b.runtime_mismatch ||
         !SameText(a.runtime_mismatch_detail, b.runtime_mismatch_detail);
}

}  // namespace

// One write can raise several events. A first save as issued gives certificate.created and
// certificate.issued; a move from issued to failed gives certificate.updated and
// certificate.failed. The status event follows only a change of status, so later edits do not
// repeat it.
std::vector<CertificateEvent> CertificateLifecycleEvents(const types::Certificate* previous,
                                                         const types::Certificate& stored) {
  std::vector<CertificateEvent> out;
  if (previous == nullptr) {
    out.push_back({"certificate.created", Severity(stored), EventDetail(stored)});
  } else if (Changed(*previous, stored)) {
    out.push_back({"certificate.updated", Severity(stored), TransitionDetail(*previous, stored)});
  }
  std::string status = Lower(stored.status);
  if (!status.empty() && (previous == nullptr || Lower(previous->status) != status)) {
    out.push_back({"certificate." + status, Severity(stored), EventDetail(stored)});
  }
  // Raised when a mismatch appears or its text changes, so an unchanged one is not announced on
  // every write.
  if (stored.runtime_mismatch &&
      (previous == nullptr || !previous->runtime_mismatch ||
       previous->runtime_mismatch_detail != stored.runtime_mismatch_detail)) {
    out.push_back({"certificate.runtime_mismatch", "warning", stored.runtime_mismatch_detail});
  }
  if (previous != nullptr && previous->runtime_mismatch && !stored.runtime_mismatch) {
    out.push_back({"certificate.runtime_reconciled", "info", "runtime TLS material matches certificate record again"});
  }
  return out;
}

}  // namespace velnor::ingress
