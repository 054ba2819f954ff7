// What consoles and ingress agents send to the publishing handlers, cut
// from the fuzz data at NUL bytes: a method, a path and a body for the
// domain, certificate, service, configuration, status and protection-state
// routes over a small memory store, the DNS answer of the probe, and a
// settings value read as every ingress variable. Checks that no answer is a
// 5xx other than the store's 503.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "fuzz_http.h"
#include "base/strings.h"
#include "ingress/domains.h"
#include "ingress/handlers.h"
#include "ingress/settings.h"

namespace {

using namespace velnor;
using namespace velnor::ingress;

// Keeps domains, certificates, services, path rules, runtime states and failed-attempt counters in
// memory, so the handlers run without a database. One instance lives as long as the process,
// because the entry point builds the handlers once, so records made by one input are met by later
// ones. A size > 16 test before an insert holds growth down: the 17th record goes in and the 18th
// fails with ErrStoreUnavailable. Where a lookup returns an optional, a missing id is a successful
// result holding an empty one, which keeps not-found apart from an outage.
class MemoryStore : public Store {
 public:
  void AddEvent(std::string_view, std::string_view, std::string_view, std::string_view, std::string_view) override {}
  // The size test comes first, so a full store answers unavailable even for a base domain that is
  // already taken. The duplicate test walks the whole map because the key is the id, not the base
  // domain.
  Result<types::Domain> CreateDomain(const types::Domain& d) override {
    if (domains_.size() > 16) return Fail(WrapWith(ErrStoreUnavailable, "full"));
    for (const auto& [id, have] : domains_) {
      if (have.base_domain == d.base_domain) return Fail(ErrBaseDomainTaken);
    }
    types::Domain out = d;
    out.id = "domain-" + std::to_string(domains_.size() + 1);
    return domains_[out.id] = out;
  }
  Result<std::optional<types::Domain>> GetDomain(std::string_view id) override {
    auto it = domains_.find(std::string(id));
    if (it == domains_.end()) return std::optional<types::Domain>();
    return std::optional<types::Domain>(it->second);
  }
  Result<std::vector<types::Domain>> ListDomains() override {
    std::vector<types::Domain> out;
    for (const auto& [id, d] : domains_) out.push_back(d);
    return out;
  }
  // The stored verification token is copied out before the record is overwritten and put back
  // after, so an update cannot change it whatever d carries. The id argument likewise wins over
  // d.id, which keeps the record in step with its map key.
  Result<std::optional<types::Domain>> UpdateDomain(std::string_view id, const types::Domain& d) override {
    auto it = domains_.find(std::string(id));
    if (it == domains_.end()) return std::optional<types::Domain>();
    std::string token = it->second.verification_token;
    it->second = d;
    it->second.id = std::string(id);
    it->second.verification_token = token;
    return std::optional<types::Domain>(it->second);
  }
  Result<bool> DeleteDomain(std::string_view id) override { return domains_.erase(std::string(id)) > 0; }
  // Sets both flags without a lookup or a token comparison of its own, so any DNS check has to
  // come before this call.
  Result<std::optional<types::Domain>> VerifyDomain(std::string_view id) override {
    auto it = domains_.find(std::string(id));
    if (it == domains_.end()) return std::optional<types::Domain>();
    it->second.verified = it->second.dns_ready = true;
    return std::optional<types::Domain>(it->second);
  }
  Result<std::vector<types::Certificate>> ListCertificates() override { return certs_; }
  // Each call appends a record and nothing here removes one, so ids run from cert-1 to cert-17
  // before the store counts as full.
  Result<types::Certificate> UpsertCertificate(const types::Certificate& c) override {
    if (certs_.size() > 16) return Fail(WrapWith(ErrStoreUnavailable, "full"));
    types::Certificate out = c;
    out.id = "cert-" + std::to_string(certs_.size() + 1);
    certs_.push_back(out);
    return out;
  }

  // The key is both arguments joined by a bar, so "a" and "b" give "a|b". The methods that read,
  // delete and record attempts must build it the same way to meet the same entry.
  Result<std::optional<types::IngressProtectionAttempt>> GetIngressProtectionAttempt(std::string_view t,
                                                                                     std::string_view c) override {
    auto it = attempts_.find(std::string(t) + "|" + std::string(c));
    if (it == attempts_.end()) return std::optional<types::IngressProtectionAttempt>();
    return std::optional<types::IngressProtectionAttempt>(it->second);
  }
  Status DeleteIngressProtectionAttempt(std::string_view t, std::string_view c) override {
    attempts_.erase(std::string(t) + "|" + std::string(c));
    return Ok();
  }
  // Once the count reaches 5, each failure sets the block to 300 seconds after now: a fifth at
  // 12:00:00 blocks until 12:05:00, and a sixth at 12:01:00 moves that to 12:06:00. Time alone
  // never lowers the count; deleting the entry does.
  Result<types::IngressProtectionAttempt> RecordIngressProtectionFailure(std::string_view t, std::string_view c,
                                                                         Time now) override {
    if (attempts_.size() > 16) return Fail(WrapWith(ErrStoreUnavailable, "full"));
    auto& a = attempts_[std::string(t) + "|" + std::string(c)];
    a.failures++;
    a.last_failure = now;
    if (a.failures >= 5) a.blocked_until = now.Add(Duration::Seconds(300));
    return a;
  }

  Result<std::vector<types::ServiceRecord>> ListServices() override {
    std::vector<types::ServiceRecord> out;
    for (const auto& [id, s] : services_) out.push_back(s);
    return out;
  }
  Result<std::vector<types::ServiceRecord>> ListServicesForPeer(std::string_view peer) override {
    std::vector<types::ServiceRecord> out;
    for (const auto& [id, s] : services_) {
      if (s.target_peer_id == peer) out.push_back(s);
    }
    return out;
  }
  Result<std::optional<types::ServiceRecord>> GetService(std::string_view id) override {
    auto it = services_.find(std::string(id));
    if (it == services_.end()) return std::optional<types::ServiceRecord>();
    return std::optional<types::ServiceRecord>(it->second);
  }
  // An unknown service gives an empty list, the same answer as a service without rules.
  Result<std::vector<types::PathProtectionRule>> ListServicePathRules(std::string_view id) override {
    auto it = rules_.find(std::string(id));
    if (it == rules_.end()) return std::vector<types::PathProtectionRule>{};
    return it->second;
  }
  Result<std::map<std::string, std::vector<types::PathProtectionRule>>> ListAllServicePathRules() override {
    return rules_;
  }
  // Service and rules go in under the same new id, which is what lets a later listing or deletion
  // find both.
  Result<types::ServiceRecord> CreateServiceWithPathRules(const types::ServiceRecord& r,
                                                          const std::vector<types::PathProtectionRule>& rules) override {
    if (services_.size() > 16) return Fail(WrapWith(ErrStoreUnavailable, "full"));
    types::ServiceRecord out = r;
    out.id = "resource-" + std::to_string(services_.size() + 1);
    rules_[out.id] = rules;
    return services_[out.id] = out;
  }
  // The id argument replaces whatever r holds, and the rule list is replaced whole, not merged:
  // three old rules updated with one new rule leave one.
  Result<types::ServiceRecord> UpdateServiceWithPathRules(std::string_view id, const types::ServiceRecord& r,
                                                          const std::vector<types::PathProtectionRule>& rules) override {
    types::ServiceRecord out = r;
    out.id = std::string(id);
    rules_[out.id] = rules;
    return services_[out.id] = out;
  }
  Result<bool> DeleteService(std::string_view id) override {
    rules_.erase(std::string(id));
    return services_.erase(std::string(id)) > 0;
  }
  Result<std::optional<types::ServiceRecord>> UpdateServiceStatus(std::string_view id, std::string_view status,
                                                                 std::string_view message, Time checked) override {
    auto it = services_.find(std::string(id));
    if (it == services_.end()) return std::optional<types::ServiceRecord>();
    it->second.status = std::string(status);
    it->second.status_message = std::string(message);
    it->second.status_checked = checked;
    return std::optional<types::ServiceRecord>(it->second);
  }
  Result<std::optional<types::IngressRuntimeEventState>> GetIngressRuntimeEventState(std::string_view id) override {
    auto it = states_.find(std::string(id));
    if (it == states_.end()) return std::optional<types::IngressRuntimeEventState>();
    return std::optional<types::IngressRuntimeEventState>(it->second);
  }
  // A later state replaces the earlier one for the same resource_id. The size test runs before the
  // key is looked up, so with 17 states held even a replacement fails.
  Status UpsertIngressRuntimeEventState(const types::IngressRuntimeEventState& s) override {
    if (states_.size() > 16) return Fail(WrapWith(ErrStoreUnavailable, "full"));
    states_[s.resource_id] = s;
    return Ok();
  }
  Result<std::vector<types::Node>> ListNodes() override {
    types::Node n;
    n.id = "node-1";
    n.mesh_ip = "100.64.0.1";
    return std::vector<types::Node>{n};
  }

 private:
  std::map<std::string, types::ServiceRecord> services_;
  // Keyed by service id like services_; a change to one map has to be matched in the other, or
  // rules outlive their service.
  std::map<std::string, std::vector<types::PathProtectionRule>> rules_;
  std::map<std::string, types::IngressRuntimeEventState> states_;
  std::map<std::string, types::IngressProtectionAttempt> attempts_;
  std::map<std::string, types::Domain> domains_;
  std::vector<types::Certificate> certs_;
};

// Answers every lookup at once with the addresses written in the text.
class TextResolver : public Resolver {
 public:
  void LookupIP(std::string host, std::function<void(LookupResult)> done) override {
    std::vector<types::IP> out;
    for (const std::string& part : Split(answer, ",")) {
      if (auto ip = types::IP::Parse(part)) out.push_back(*ip);
    }
    if (answer == "fail") return done(Fail("lookup " + host + ": no such host"));
    done(std::move(out));
  }
  std::string answer;
};

}  // namespace

// Runs one request per input against handlers that are shared by all inputs, so the outcome can
// depend on what earlier inputs stored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> p = fuzz::Fields(std::string_view(reinterpret_cast<const char*>(data), size), 5);
  // The statics are heap objects that are never deleted, so no destructor runs at exit. The
  // resolver and the setting must come before the handlers, whose options use them.
  static auto* resolver = new std::shared_ptr<TextResolver>(std::make_shared<TextResolver>());
  static auto* setting = new std::string();
  static auto* handlers = [] {
    HandlerOptions o;
    o.store = std::make_shared<MemoryStore>();
    o.resolver = *resolver;
    o.interfaces = []() -> Result<std::vector<types::IP>> { return std::vector<types::IP>{*types::IP::Parse("10.0.0.1")}; };
    // Reads the setting at the time of the call, whatever the variable's name. During the first
    // construction it is still empty, because p[4] is stored only afterwards.
    o.env = [](std::string_view) -> std::optional<std::string> { return *setting; };
    o.hash = [](std::string_view secret) -> Result<std::string> { return "h:" + std::string(secret); };
    o.acting_identity = [](const core::http::Request&) { return std::string("api_token:static"); };
    // Lets the input choose between the permitted and the refused paths: a query of "admin=1"
    // grants every scope, and without a value for admin none is granted.
    o.has_scope = [](const core::http::Request& r, std::string_view) { return !r.QueryValue("admin").empty(); };
    return new Handlers(NewHandlers(std::move(o)));
  }();
  (*resolver)->answer = p[3];
  *setting = p[4];
  // Both results are dropped; these direct calls read the text as settings even when the chosen
  // route reads none.
  LoadIngressConfig([&](std::string_view) -> std::optional<std::string> { return p[4]; });
  NormalizeIngressPublicAddress(p[4]);

  core::http::Request r;
  r.method = p[0];
  r.path = "/" + p[1];
  // "v1/domains?admin=1" becomes path "/v1/domains" and query "admin=1". The query must be copied
  // before the resize, since afterwards q + 1 would lie past the end and substr would throw.
  if (size_t q = r.path.find('?'); q != std::string::npos) {
    r.raw_query = r.path.substr(q + 1);
    r.path.resize(q);
  }
  r.body = std::make_shared<fuzz::StringBody>(p[2]);
  fuzz::StatusRecorder w;
  // The first matching prefix wins, so longer prefixes stand before the shorter ones they contain;
  // otherwise "/v1/ingress/services/x" would go to Services. A path that matches nothing goes to
  // the certificate report.
  if (r.path.starts_with("/v1/ingress/services/")) handlers->ServiceItem(w, r);
  else if (r.path.starts_with("/v1/ingress/services")) handlers->Services(w, r);
  else if (r.path.starts_with("/v1/ingress/config/summary")) handlers->IngressConfigSummary(w, r);
  else if (r.path.starts_with("/v1/ingress/config")) handlers->IngressConfig(w, r);
  else if (r.path.starts_with("/v1/ingress/status")) handlers->IngressStatus(w, r);
  else if (r.path.starts_with("/v1/agent/")) handlers->AgentIngressServices(w, r);
  else if (r.path.starts_with("/v1/domains/")) handlers->DomainItem(w, r);
  else if (r.path.starts_with("/v1/domains")) handlers->Domains(w, r);
  else if (r.path.starts_with("/v1/certificates")) handlers->Certificates(w, r);
  else if (r.path.starts_with("/v1/ingress/protection")) handlers->IngressProtectionState(w, r);
  else handlers->IngressCertificateReport(w, r);
  // An outage is the one 5xx (503); input never is.
  if (w.code >= 500 && w.code != 503) std::abort();
  return 0;
}
