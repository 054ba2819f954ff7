// The pure parts of ingress publishing: settings, the wildcard DNS test
// over injected answers, and the certificate lifecycle and choice tables.
#include <gtest/gtest.h>

#include <map>

#include "ingress/certificates.h"
#include "ingress/domains.h"
#include "ingress/metrics.h"
#include "ingress/settings.h"

namespace velnor::ingress {
namespace {

// Stands in for the process environment, so the tests depend on no real variables. The lambda owns
// a copy of the map, and a missing name gives nullopt, which keeps "unset" distinct from "set to
// an empty value".
EnvLookup MapEnv(std::map<std::string, std::string> m) {
  return [m](std::string_view name) -> std::optional<std::string> {
    auto it = m.find(std::string(name));
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

// An empty environment must load without a single warning: a missing variable is normal, and only
// a value that is present and unusable is worth reporting.
TEST(IngressSettingsTest, DefaultsWithoutVariables) {
  IngressConfig c = LoadIngressConfig(MapEnv({}));
  EXPECT_TRUE(c.config_warnings.empty());
  EXPECT_EQ(c.default_dial_timeout, Duration::Seconds(30));
  // 100 MiB in bytes: 100 * 1024 * 1024.
  EXPECT_EQ(c.default_max_request_body_size, 104857600);
  EXPECT_TRUE(c.http2_enabled);
  EXPECT_EQ(c.acme_challenge_type, "tls-alpn-01");
  EXPECT_EQ(c.session_idle_timeout, Duration::Seconds(300));
  EXPECT_EQ(c.cert_watch_interval, Duration());
}

TEST(IngressSettingsTest, UnusableValuesKeepDefaultsAndWarn) {
  // One environment, the exact warnings it must give, in order, and an optional look at the loaded
  // value. A null check means that the warning text, which already quotes the default, is the
  // whole expectation.
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> warnings;
    std::function<void(const IngressConfig&)> check;
  };
  // The two switches parse differently, and the rows pin that down: "yes" turns HTTP/2 off without
  // a warning although its default is on, while the same word for ACME staging warns and keeps
  // false. The challenge type is trimmed and lower-cased before it is judged, so "DNS-01" is
  // quoted as "dns-01" in its warning. The proxy protocol row expects two warnings, because
  // skipping its only CIDR leaves the trusted list empty, yet the switch itself stays on.
  const Case cases[] = {
      {{{"VELNOR_INGRESS_DEFAULT_DIAL_TIMEOUT", "10"}},
       {"VELNOR_INGRESS_DEFAULT_DIAL_TIMEOUT=\"10\": time: missing unit in duration \"10\" (using default 30s)"},
       [](const IngressConfig& c) { EXPECT_EQ(c.default_dial_timeout, Duration::Seconds(30)); }},
      {{{"VELNOR_INGRESS_SESSION_IDLE_TIMEOUT", "1m30s"}}, {},
       [](const IngressConfig& c) { EXPECT_EQ(c.session_idle_timeout, Duration::Seconds(90)); }},
      {{{"VELNOR_INGRESS_MAX_REQUEST_BODY_SIZE", "1MB"}},
       {"VELNOR_INGRESS_MAX_REQUEST_BODY_SIZE=\"1MB\": strconv.ParseInt: parsing \"1MB\": invalid syntax (using "
        "default 104857600)"},
       nullptr},
      {{{"VELNOR_INGRESS_HTTP2_ENABLED", "yes"}}, {}, [](const IngressConfig& c) { EXPECT_FALSE(c.http2_enabled); }},
      {{{"VELNOR_INGRESS_HTTP2_ENABLED", "TRUE"}}, {}, [](const IngressConfig& c) { EXPECT_TRUE(c.http2_enabled); }},
      {{{"VELNOR_INGRESS_HTTP2_ENABLED", "2"}}, {}, [](const IngressConfig& c) { EXPECT_FALSE(c.http2_enabled); }},
      {{{"VELNOR_INGRESS_ACME_CHALLENGE_TYPE", "DNS-01"}},
       {"VELNOR_INGRESS_ACME_CHALLENGE_TYPE=\"dns-01\": invalid, using \"tls-alpn-01\""},
       [](const IngressConfig& c) { EXPECT_EQ(c.acme_challenge_type, "tls-alpn-01"); }},
      {{{"VELNOR_INGRESS_ACME_CHALLENGE_TYPE", " HTTP-01 "}}, {},
       [](const IngressConfig& c) { EXPECT_EQ(c.acme_challenge_type, "http-01"); }},
      {{{"VELNOR_INGRESS_ACME_STAGING", "yes"}},
       {"VELNOR_INGRESS_ACME_STAGING=\"yes\": invalid bool, using false"},
       [](const IngressConfig& c) { EXPECT_FALSE(c.acme_staging); }},
      {{{"VELNOR_INGRESS_ACME_STAGING", " true "}}, {}, [](const IngressConfig& c) { EXPECT_TRUE(c.acme_staging); }},
      {{{"VELNOR_INGRESS_TRUSTED_PROXIES", "10.1.2.3/8, nope"}},
       {"VELNOR_INGRESS_TRUSTED_PROXIES: invalid CIDR \"nope\" skipped"},
       [](const IngressConfig& c) {
         ASSERT_EQ(c.trusted_proxies.size(), 1u);
         EXPECT_EQ(c.trusted_proxies[0].String(), "10.0.0.0/8");
       }},
      {{{"VELNOR_INGRESS_PROXY_PROTOCOL", "true"}, {"VELNOR_INGRESS_PROXY_PROTOCOL_ALLOWED_CIDRS", "bad/99"}},
       {"VELNOR_INGRESS_PROXY_PROTOCOL_ALLOWED_CIDRS: invalid CIDR \"bad/99\" skipped",
        "VELNOR_INGRESS_PROXY_PROTOCOL enabled without trusted CIDRs; PROXY headers will be ignored"},
       [](const IngressConfig& c) { EXPECT_TRUE(c.proxy_protocol_enabled); }},
      {{{"VELNOR_INGRESS_CERT_WATCH_INTERVAL", "soon"}},
       {"VELNOR_INGRESS_CERT_WATCH_INTERVAL=\"soon\": time: invalid duration \"soon\" (using default 0s)"},
       nullptr},
  };
  for (const Case& c : cases) {
    // Names the case by its first variable in map order, so each case needs at least one entry:
    // begin() of an empty map must not be dereferenced.
    SCOPED_TRACE(c.env.begin()->first + "=" + c.env.begin()->second);
    IngressConfig got = LoadIngressConfig(MapEnv(c.env));
    EXPECT_EQ(got.config_warnings, c.warnings);
    if (c.check) c.check(got);
  }
}

// Repeats the call with one config: the second must stay silent, so what was logged is remembered
// between calls. The value "maybe-once" is used by no other test here, which keeps its warning
// text new when this test starts.
TEST(IngressSettingsTest, EachDistinctWarningIsLoggedOnce) {
  IngressConfig c = LoadIngressConfig(MapEnv({{"VELNOR_INGRESS_ACME_STAGING", "maybe-once"}}));
  std::vector<std::string> logged;
  auto log = [&](const std::string& w) { logged.push_back(w); };
  LogIngressConfigWarningsOnce(c, log);
  LogIngressConfigWarningsOnce(c, log);
  EXPECT_EQ(logged.size(), 1u);
}

// An entry may be written as a URL, a host with a port or a bare address. Scheme, port, path,
// brackets and outer spaces go, and letters become lower case, leaving a host that can be compared
// or looked up.
TEST(PublicAddressTest, EntriesReduceToHosts) {
  EXPECT_EQ(NormalizeIngressPublicAddress(" HTTPS://Ingress.Example.Test:8443/path/x "), "ingress.example.test");
  EXPECT_EQ(NormalizeIngressPublicAddress("[2001:db8::1]:443"), "2001:db8::1");
  EXPECT_EQ(NormalizeIngressPublicAddress("198.51.100.7/"), "198.51.100.7");
  // The setting is a comma-separated list. The blank middle entry is dropped instead of becoming
  // an empty host, so three entries give two.
  auto shown = IngressPublicAddressesForResponse("http://a.example.test:80/x, ,b.example.test");
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, (std::vector<std::string>{"a.example.test", "b.example.test"}));
  // A list of nothing but blanks gives no value at all, not an empty list.
  EXPECT_FALSE(IngressPublicAddressesForResponse(" , "));
}

// For literals known to parse: the result is dereferenced unchecked, so a mistyped address in a
// table is undefined behaviour, not a test failure.
types::IP IP(std::string_view s) { return *types::IP::Parse(s); }

TEST(WildcardDNSTest, Table) {
  // The name the check looks up to test the wildcard record: a fixed label in front of the
  // normalized domain. The answer tables below are keyed by it, so a change to the label must be
  // made here too.
  const std::string probe = "_velnor-ingress-check.example.test";
  // setting is the configured public address; when it is empty, the host's addresses come from
  // interfaces. resolved is what the probe name answered, and labels is what the host side offered
  // for comparison.
  struct Case {
    std::string name;
    std::string setting;
    LookupAnswers answers;
    std::vector<std::string> interfaces;
    std::string error;  // "" for success
    std::vector<std::string> resolved;
    std::vector<std::string> labels;
  };
  std::vector<Case> cases = {
      {"match", "", {{probe, std::vector{IP("203.0.113.5")}}}, {"127.0.0.1", "203.0.113.5"}, "", {"203.0.113.5"},
       {"203.0.113.5"}},
      {"one of two", "", {{probe, std::vector{IP("198.51.100.1"), IP("203.0.113.5")}}}, {"203.0.113.5"}, "",
       {"198.51.100.1", "203.0.113.5"}, {"203.0.113.5"}},
      {"mapped answer", "", {{probe, std::vector{IP("::ffff:203.0.113.5")}}}, {"203.0.113.5"}, "", {"203.0.113.5"},
       {"203.0.113.5"}},
      {"no match", "", {{probe, std::vector{IP("198.51.100.1")}}}, {"203.0.113.5"},
       "wildcard dns for *.example.test does not resolve to this ingress host", {"198.51.100.1"}, {"203.0.113.5"}},
      {"lookup fails", "", {{probe, Fail("lookup " + probe + ": Name or service not known")}}, {"203.0.113.5"},
       "dns lookup failed for " + probe + ": lookup " + probe + ": Name or service not known", {}, {}},
      {"empty answer", "", {{probe, std::vector<types::IP>{}}}, {"203.0.113.5"},
       probe + " did not resolve to any ip address", {}, {"203.0.113.5"}},
      {"only loopback and link-local", "", {{probe, std::vector{IP("203.0.113.5")}}}, {"127.0.0.1", "fe80::1"},
       "unable to determine ingress host ip addresses", {}, {}},
      {"configured name", "https://ingress.example.test:8443/x",
       {{probe, std::vector{IP("203.0.113.9")}},
        {"ingress.example.test", std::vector{IP("203.0.113.9"), IP("2001:db8::9")}}},
       {}, "", {"203.0.113.9"}, {"ingress.example.test", "ingress.example.test"}},
      {"configured name does not resolve", "ingress.example.test",
       {{probe, std::vector{IP("203.0.113.9")}}, {"ingress.example.test", Fail("lookup ingress.example.test: nxdomain")}},
       {"203.0.113.9"},
       "failed to inspect ingress host interfaces: VELNOR_INGRESS_PUBLIC_ADDRESSES contains \"ingress.example.test\" "
       "which could not be resolved: lookup ingress.example.test: nxdomain",
       {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<types::IP> ifs;
    for (const std::string& s : c.interfaces) ifs.push_back(IP(s));
    // Captures the addresses by value, so the lister does not depend on the loop's vector.
    InterfaceLister lister = [ifs]() -> Result<std::vector<types::IP>> { return ifs; };
    // The spaces, capitals and trailing dot are deliberate: the probe compared below comes out
    // right only if the domain is normalized first.
    WildcardDNSResult r = VerifyWildcardDNSReady(" Example.TEST. ", c.setting, AnswersLookup(c.answers), lister);
    EXPECT_EQ(r.probe, probe);
    // Success leaves error empty, which the table writes as "", so passing and failing rows share
    // one comparison.
    EXPECT_EQ(r.error ? r.error->message() : "", c.error);
    EXPECT_EQ(r.resolved, c.resolved);
    EXPECT_EQ(r.labels, c.labels);
  }
}

TEST(DomainNameTest, Rules) {
  EXPECT_EQ(NormalizeDomain("  Example.TEST. "), "example.test");
  // Two labels are the least that passes here, and digits may appear in either, as in "x1.y2".
  for (std::string_view ok : {"example.test", "a-b.example.test", "x1.y2"}) EXPECT_TRUE(IsValidDomainName(ok)) << ok;
  // In turn: a single label, an underscore, a leading hyphen, an empty label, a wildcard and an
  // empty name.
  for (std::string_view bad : {"example", "a_b.example.test", "-a.example.test", "a..test", "*.example.test", ""}) {
    EXPECT_FALSE(IsValidDomainName(bad)) << bad;
  }
  // The flags of d are raised one at a time to fix the order of the checks: with neither set, the
  // approval text comes first, and the DNS text shows only once verified is true. With false as
  // the first argument, even this unapproved domain passes.
  types::Domain d;
  EXPECT_FALSE(EnsureDomainCanPublish(false, d));
  EXPECT_EQ(EnsureDomainCanPublish(true, d).value_or(""), "domain is not approved for publishing yet");
  d.verified = true;
  EXPECT_EQ(EnsureDomainCanPublish(true, d).value_or(""), "domain wildcard DNS is not ready for publishing");
  d.dns_ready = true;
  EXPECT_FALSE(EnsureDomainCanPublish(true, d));
}

// The fixed "now" handed to the functions under test, so expiry and freshness never depend on the
// real clock.
const Time kNow = Time::Date(2026, 3, 1, 12, 0, 0);

TEST(CertificateLifecycleTest, StatusRenewalAndValidation) {
  struct Derive {
    std::string status, last_error;
    Time issued, expires;
    std::string want;
  };
  // A given status is trimmed, lower-cased and used as it is. Without one, the other fields
  // decide: an error means failed, an expiry means expired or issued, an issue time alone means
  // issued, and nothing at all means pending. An expiry exactly at kNow already counts as expired;
  // one hour later does not.
  const Derive derive[] = {
      {" Issued ", "", {}, {}, "issued"},      {"", "boom", {}, {}, "failed"},
      {"", "", {}, kNow, "expired"},           {"", "", {}, kNow.Add(Duration::Hours(1)), "issued"},
      {"", "", kNow, {}, "issued"},            {"", "", {}, {}, "pending"},
  };
  for (const Derive& d : derive) {
    EXPECT_EQ(DeriveCertificateLifecycleStatus(d.status, d.issued, d.expires, d.last_error, kNow), d.want);
  }
  // 90 days out, far enough that renewal is not yet due.
  Time far = kNow.Add(Duration::Hours(24 * 90));
  EXPECT_EQ(RecommendedCertificateRenewalTime(far, kNow), far.Add(-kRenewalLead));
  // With 24 hours left the lead time reaches back before kNow, so the answer is kNow itself, not a
  // moment in the past.
  EXPECT_EQ(RecommendedCertificateRenewalTime(kNow.Add(Duration::Hours(24)), kNow), kNow);

  struct Validate {
    std::string managed, status, last_error;
    Time expires, last, next;
    std::string want;
  };
  // Each row breaks one rule, except the first, which also lacks an expiry and so shows that the
  // status word is checked first. A last_error of one space counts as missing. The renewal row
  // puts next one second before last. The final row shows that an externally managed record needs
  // no renewal times.
  const Validate validate[] = {
      {"acme", "bogus", "", {}, {}, {}, "certificate status must be pending, issued, renewing, failed, or expired"},
      {"acme", "issued", "", {}, {}, {}, "expires_at is required for issued or expired certificates"},
      {"acme", "failed", " ", {}, {}, {}, "last_error is required for failed certificates"},
      {"manual", "renewing", "", far, {}, {}, "renewing status is only valid for acme-managed certificates"},
      {"acme", "issued", "", far, kNow, kNow.Add(-Duration::Seconds(1)),
       "next_renewal_at must not be before last_renewal_at"},
      {"external", "issued", "", far, {}, {}, ""},
  };
  for (const Validate& v : validate) {
    EXPECT_EQ(ValidateCertificateLifecycle(v.managed, v.status, v.expires, v.last_error, v.last, v.next).value_or(""),
              v.want);
  }
  EXPECT_EQ(NormalizeCertificateManagedBy(" MANUAL "), "manual");
  // An unknown manager falls back to "acme" and is not rejected.
  EXPECT_EQ(NormalizeCertificateManagedBy("vault"), "acme");
}

// Builds a record with only the fields the policy tests need. It is acme-managed with no error,
// renewal time or runtime observation; tests set those on the copy they get back.
types::Certificate Cert(std::string id, std::string domain, std::string status, Time expires, bool wildcard = false) {
  types::Certificate c;
  c.id = std::move(id);
  c.domain = std::move(domain);
  c.status = std::move(status);
  c.expires_at = expires;
  c.wildcard = wildcard;
  c.managed_by = "acme";
  return c;
}

TEST(CertificateLifecycleTest, OperatorActions) {
  Time far = kNow.Add(Duration::Hours(24 * 90));
  Time soon = kNow.Add(Duration::Hours(24 * 10));
  struct Case {
    types::Certificate c;
    std::string status;
    bool required;
    std::string label;
  };
  types::Certificate manual_failed = Cert("c", "a.test", "failed", {});
  manual_failed.managed_by = "manual";
  manual_failed.last_error = "x";
  // Its expiry is 90 days away, so only the renewal time, one second in the past, can make it read
  // as renewing.
  types::Certificate past_renewal = Cert("c", "a.test", "issued", far);
  past_renewal.next_renewal_at = kNow.Add(-Duration::Seconds(1));
  types::Certificate external = Cert("c", "a.test", "issued", far);
  external.managed_by = "external";
  // The runtime disagreed with the record 30 seconds ago, which is recent enough for the runtime
  // advice to win over the usual advice for a failed record.
  types::Certificate mismatch = Cert("c", "a.test", "failed", far);
  mismatch.last_error = "x";
  mismatch.runtime_observed_at = kNow.Add(-Duration::Seconds(30));
  mismatch.runtime_mismatch = true;
  mismatch.runtime_mismatch_detail = "runtime TLS status is issued while certificate record is failed";
  types::Certificate stale_mismatch = mismatch;
  // The same disagreement seen 121 seconds ago is too old to count, so the label falls back to
  // "Retry after fixing".
  stale_mismatch.runtime_observed_at = kNow.Add(-Duration::Seconds(121));
  // Fields are the record, the status shown, whether an operator must act, and the advice. The
  // stored status is only a starting point: "issued" reads as renewing with 10 days left and as
  // expired one second after its end. A failed record gets different advice by manager, because a
  // manual certificate has to be imported again.
  const Case cases[] = {
      {manual_failed, "failed", true, "Import updated certificate"},
      {Cert("c", "a.test", "issued", far), "issued", false, "Automatic renewal monitored"},
      {Cert("c", "a.test", "issued", soon), "renewing", false, "Automatic renewal in progress"},
      {past_renewal, "renewing", false, "Automatic renewal in progress"},
      {Cert("c", "a.test", "issued", kNow.Add(-Duration::Seconds(1))), "expired", true, "Check renewal"},
      {external, "issued", false, "Externally managed"},
      {Cert("c", "a.test", "pending", {}), "pending", true, "Check ACME"},
      {mismatch, "failed", true, "Check runtime TLS"},
      {stale_mismatch, "failed", true, "Retry after fixing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    types::Certificate v = CertificateWithPolicy(c.c, kNow);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.action_required, c.required);
    EXPECT_EQ(v.action_label, c.label);
  }
  // The past renewal shows as the last one when none was set.
  EXPECT_EQ(CertificateWithPolicy(past_renewal, kNow).last_renewal_at, past_renewal.next_renewal_at);
}

TEST(EffectiveCertificateTest, ChoiceTable) {
  Time far = kNow.Add(Duration::Hours(24 * 90));
  types::Domain d;
  d.id = "domain-1";
  d.base_domain = "example.test";
  // Sets the update time, which decides between records that are equally usable.
  auto at = [](types::Certificate c, Time updated) {
    c.updated_at = updated;
    return c;
  };
  types::Certificate failed = Cert("cert-3", "example.test", "failed", {});
  failed.last_error = "x";
  // The record itself says issued, but an observation made at kNow says failed, and the fresh
  // observation must win.
  types::Certificate runtime_failed = Cert("cert-4", "example.test", "issued", far);
  runtime_failed.runtime_observed_at = kNow;
  runtime_failed.runtime_status = "failed";
  struct Case {
    std::string name;
    std::vector<types::Certificate> certs;
    std::string domain_word;
    std::string domain_id;  // the chosen record
  };
  // A record is chosen only when the word is "ready"; the other rows expect none. Of two ready
  // records the later update wins, and on a tie the first in the list stays. With nothing ready,
  // expired ranks above failed although neither can be used, while between failed and pending the
  // first listed decides.
  const Case cases[] = {
      {"none", {}, "missing", ""},
      {"latest update wins", {at(Cert("cert-1", "example.test", "issued", far), kNow),
                              at(Cert("cert-2", "example.test", "issued", far), kNow.Add(Duration::Seconds(1)))},
       "ready", "cert-2"},
      {"tie keeps id order", {at(Cert("cert-1", "example.test", "issued", far), kNow),
                              at(Cert("cert-2", "example.test", "issued", far), kNow)},
       "ready", "cert-1"},
      {"expired beats failed", {Cert("cert-1", "example.test", "expired", kNow), failed}, "expired", ""},
      {"first of failed and pending", {failed, Cert("cert-5", "example.test", "pending", {})}, "failed", ""},
      {"fresh runtime failure", {runtime_failed}, "failed", ""},
      {"by domain id", {[] {
         // The name does not match example.test, so only domain_id can link this record to the
         // domain. It also has no expiry and is still ready.
         types::Certificate c = Cert("cert-6", "other.test", "issued", {});
         c.domain_id = "domain-1";
         return c;
       }()},
       "ready", "cert-6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectiveCertificate e = EffectiveDomainCertificate(c.certs, d, kNow);
    EXPECT_EQ(e.word, c.domain_word);
    EXPECT_EQ(e.cert ? e.cert->id : "", c.domain_id);
  }
  // Wildcards: "*." covers names below the base; without it the base too.
  types::Certificate star = Cert("c1", "*.example.test", "issued", far, true);
  types::Certificate bare = Cert("c2", "example.test", "issued", far, true);
  // The wildcard reaches names more than one label below the base, unlike the usual TLS rule of a
  // single label.
  EXPECT_TRUE(CertificateMatchesHost("a.b.example.test", star));
  EXPECT_FALSE(CertificateMatchesHost("example.test", star));
  EXPECT_TRUE(CertificateMatchesHost("example.test", bare));
  // Without the wildcard flag a record matches its own name only.
  EXPECT_FALSE(CertificateMatchesHost("a.example.test", Cert("c3", "example.test", "issued", far)));
  // A host also reads "renewing" when another matching record renews.
  types::Certificate renewing = Cert("c4", "app.example.test", "renewing", far);
  std::vector<types::Certificate> both{star, renewing};
  // The ready wildcard covers this host as well, yet the word is "renewing".
  EXPECT_EQ(EffectiveHostCertificate(both, "app.example.test", kNow).word, "renewing");
  // The domain now has the same name as that host, and a ready and a renewing record both match
  // it. For a domain the ready one decides, so the two functions differ on purpose in this table.
  d.base_domain = "app.example.test";
  d.id = "domain-2";
  EXPECT_EQ(EffectiveDomainCertificate({Cert("c5", "app.example.test", "issued", far), renewing}, d, kNow).word,
            "ready");
}

TEST(CertificateEventsTest, CreatedUpdatedAndMismatch) {
  Time far = kNow.Add(Duration::Hours(24 * 90));
  types::Certificate first = Cert("cert-1", "a.test", "issued", far);
  // A null previous record means creation, which gives two events: the creation itself and one for
  // the status it starts in.
  auto created = CertificateLifecycleEvents(nullptr, first);
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].type, "certificate.created");
  EXPECT_EQ(created[1].type, "certificate.issued");
  // 90 days after noon on 1 March 2026 is noon on 30 May: 30 days reach 31 March, 60 reach 30
  // April.
  EXPECT_EQ(created[0].detail, "a.test, status=issued, managed_by=acme, expires_at=2026-05-30T12:00:00Z");
  types::Certificate failed = first;
  failed.status = "failed";
  failed.last_error = "boom";
  failed.runtime_mismatch = true;
  failed.runtime_mismatch_detail = "d";
  auto changed = CertificateLifecycleEvents(&first, failed);
  // One change gives up to three events in a fixed order: the update, the new status, then the
  // runtime mismatch. The assertion protects the indexes below.
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_EQ(changed[0].type, "certificate.updated");
  EXPECT_EQ(changed[0].severity, "warn");
  EXPECT_TRUE(changed[0].detail.starts_with("issued -> failed, a.test, status=failed")) << changed[0].detail;
  EXPECT_EQ(changed[1].type, "certificate.failed");
  EXPECT_EQ(changed[2].type, "certificate.runtime_mismatch");
  // Swapping the arguments plays the recovery: the mismatch flag goes from true to false, and the
  // reconciled event comes last.
  auto back = CertificateLifecycleEvents(&failed, first);
  EXPECT_EQ(back.back().type, "certificate.runtime_reconciled");
  // Comparing a record with itself gives no events, so saving without a change adds nothing to the
  // history.
  EXPECT_TRUE(CertificateLifecycleEvents(&first, first).empty());
}

// The families the coordinator's views read back from metric history by
// name, and the shapes of the rest: built once, empty, nothing recorded.
TEST(IngressMetricsTest, BuiltOnceUnrecorded) {
  const IngressMetrics& m = Metrics();
  // Equal addresses prove that both calls return the same object, so the families are built once.
  EXPECT_EQ(&m, &Metrics());
  const struct {
    const std::string& name;
    metrics::MetricType type;
    std::string want;
  } read_back[] = {
      {m.CPUUsagePercent->Name(), m.CPUUsagePercent->Type(), "velnor_ingress_cpu_usage_percent"},
      {m.MemoryUsagePercent->Name(), m.MemoryUsagePercent->Type(), "velnor_ingress_memory_usage_percent"},
      {m.RequestsPerSecond->Name(), m.RequestsPerSecond->Type(), "velnor_ingress_requests_per_second"},
      {m.BackendsActive->Name(), m.BackendsActive->Type(), "velnor_ingress_backends_active"},
      {m.BackendsUnhealthy->Name(), m.BackendsUnhealthy->Type(), "velnor_ingress_backends_unhealthy"},
      {m.ActiveConnections->Name(), m.ActiveConnections->Type(), "velnor_ingress_active_connections"},
  };
  // Both name and type are checked, since a family that kept its name but stopped being a gauge
  // would change what its history means.
  for (const auto& c : read_back) {
    EXPECT_EQ(c.name, c.want);
    EXPECT_EQ(c.type, metrics::MetricType::kGauge) << c.want;
  }
  EXPECT_EQ(m.BandwidthInBytes->Name(), "velnor_ingress_bandwidth_in_bytes_total");
  EXPECT_EQ(m.BandwidthOutBytes->Name(), "velnor_ingress_bandwidth_out_bytes_total");
  EXPECT_EQ(m.BandwidthInBytes->Get(), 0u);
  EXPECT_TRUE(metrics::ValidateMetricName(m.GoroutinesCount->Name()).has_value());
  // The order counts as well as the names, because the vectors are compared element by element.
  EXPECT_EQ(m.IngressInfo->LabelNames(),
            (std::vector<std::string>{"ingress_id", "version", "region", "zone", "hostname"}));
  // A labelled family starts with no series at all, not with a zero-valued one.
  EXPECT_EQ(m.IngressInfo->SeriesCount(), 0u);
  EXPECT_EQ(m.HealthCheckResultsTotal->LabelNames(), (std::vector<std::string>{"backend_id", "result"}));
  EXPECT_EQ(m.SSEConnectionsActive->Help(), "Current active SSE (Server-Sent Events) connections");
  // Seven bounds plus the infinite bucket, all empty.
  metrics::HistogramSnapshot size = m.ResponseSizeBytes->GetSnapshot();
  // Must hold before Buckets[6] is read. Indexes 0 to 6 are the finite bounds, so 6 is the
  // largest, and 7 is the infinite bucket.
  ASSERT_EQ(size.Buckets.size(), 8u);
  EXPECT_EQ(size.Buckets[6].Bound, 100000000);
  EXPECT_EQ(size.Count, 0u);
  EXPECT_EQ(m.TLSHandshakeDuration->layout().bounds(), (std::vector<double>{0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5}));
  EXPECT_EQ(m.BackendResponseTime->layout().bounds().back(), 10);
  EXPECT_EQ(m.BackendResponseTime->LabelNames(), std::vector<std::string>{"backend_id"});
}

}  // namespace
}  // namespace velnor::ingress
