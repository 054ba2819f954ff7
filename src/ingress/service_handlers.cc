// "/v1/ingress/services": the operators' published services (list, create,
// read, change, delete) with their protection and path rules.
#include <algorithm>
#include <map>

#include "base/strings.h"
#include "ingress/document.h"
#include "ingress/handler_env.h"
#include "ingress/services.h"

namespace velnor::ingress::internal {
namespace {

using core::http::Request;
using core::http::ResponseWriter;

constexpr std::string_view kItemPrefix = "/v1/ingress/services/";
constexpr std::string_view kPlatformText = "platform dashboard service is managed by the installer";

// True for "1", "true" or "yes" in any letter case and with surrounding spaces, so " YES " counts.
// A missing parameter or another word such as "on" keeps system services out of List and Read.
bool IncludeSystem(const Request& r) {
  std::string v = AsciiLower(TrimSpace(r.QueryValue("include_system")));
  return v == "1" || v == "true" || v == "yes";
}

// The certificates are read only when a view needs them, once.
class ViewBuilder {
 public:
  // Keeps a reference to env, so a builder must stay within the call that made it. Make one per
  // request, since certificates once read are kept for its lifetime and not read again.
  explicit ViewBuilder(const Env& env) : env_(env) {}

  // nullopt after a store failure has been answered.
  std::optional<types::Service> View(ResponseWriter& w, const types::ServiceRecord& r,
                                     const std::vector<types::PathProtectionRule>& rules, const types::Domain* d) {
    // Only a verified domain with ready DNS needs the certificates. With twenty services on such
    // domains the first call fills certs_ and the other nineteen reuse it. An empty result still
    // counts as read, because the test is on the optional and not on its contents.
    if (d != nullptr && d->verified && d->dns_ready && !certs_) {
      auto certs = env_.o.store->ListCertificates();
      if (!certs) {
        env_.StoreFailure(w, "ListCertificates", certs.error());
        return std::nullopt;
      }
      certs_ = std::move(*certs);
    }
    static const std::vector<types::Certificate> kNone;
    return BuildServiceResponse(r, rules, d, certs_ ? *certs_ : kNone, env_.Now());
  }

  // The view of one stored service, its rules and domain read now.
  std::optional<types::Service> ViewOne(ResponseWriter& w, const types::ServiceRecord& r) {
    auto rules = env_.o.store->ListServicePathRules(r.id);
    if (!rules) {
      env_.StoreFailure(w, "ListServicePathRules", rules.error());
      return std::nullopt;
    }
    std::optional<types::Domain> domain;
    // A service without a domain id, or whose domain the store does not have, is still shown: View
    // then gets a null domain.
    if (!r.domain_id.empty()) {
      auto d = env_.o.store->GetDomain(r.domain_id);
      if (!d) {
        env_.StoreFailure(w, "GetDomain", d.error());
        return std::nullopt;
      }
      domain = std::move(*d);
    }
    return View(w, r, *rules, domain ? &*domain : nullptr);
  }

 private:
  const Env& env_;
  std::optional<std::vector<types::Certificate>> certs_;
};

// Holds nothing but the shared env. Create and Update check the request, then hand FinishCreate or
// FinishUpdate to Write, which may run it on another thread.
class ServiceRoutes {
 public:
  explicit ServiceRoutes(std::shared_ptr<const Env> env) : env_(std::move(env)) {}

  void Collection(ResponseWriter& w, Request& r) const {
    if (r.method == "GET") return List(w, r);
    if (r.method == "POST") return Create(w, r);
    Empty(w, 405);
  }

  void Item(ResponseWriter& w, Request& r) const {
    std::string id = core::httpjson::ItemID(r, kItemPrefix);
    if (id.empty()) return Empty(w, 404);
    if (r.method == "GET") return Read(w, r, id);
    if (r.method == "PUT") return Update(w, r, id);
    if (r.method == "DELETE") return Delete(w, r, id);
    Empty(w, 405);
  }

 private:
  Store& store() const { return *env_->o.store; }
  ProtectionTools Tools() const { return ProtectionTools{env_->o.references.get(), &env_->o.hash}; }
  std::string RawActor(const Request& r) const { return env_->o.acting_identity ? env_->o.acting_identity(r) : ""; }

  // A refusal answers 400 with its text, a store failure 503.
  void Refused(ResponseWriter& w, std::string_view op, const Error& err) const {
    if (Is(err, ErrStoreUnavailable) || types::IsUnstorableValue(err)) return env_->StoreFailure(w, op, err);
    SendError(w, 400, err.message());
  }

  // Reads services, path rules and domains once each and joins them in memory, so these reads do
  // not multiply with the number of services. The list is sent only when each view is built; if
  // one fails, View has already answered and List must return without writing again.
  void List(ResponseWriter& w, Request& r) const {
    auto list = store().ListServices();
    if (!list) return env_->StoreFailure(w, "ListServices", list.error());
    auto rules = store().ListAllServicePathRules();
    if (!rules) return env_->StoreFailure(w, "ListAllServicePathRules", rules.error());
    auto domains = store().ListDomains();
    if (!domains) return env_->StoreFailure(w, "ListDomains", domains.error());
    std::map<std::string, types::Domain, std::less<>> by_id;
    // The key is copied from d.id before d is moved from, because a map entry initialises its key
    // ahead of its value.
    for (types::Domain& d : *domains) by_id.emplace(d.id, std::move(d));
    bool system = IncludeSystem(r);
    ViewBuilder views(*env_);
    auto out = json::List<types::Service>::Empty();
    static const std::vector<types::PathProtectionRule> kNoRules;
    for (const types::ServiceRecord& s : *list) {
      if (!system && IsSystemIngressService(s)) continue;
      auto rit = rules->find(s.id);
      auto dit = s.domain_id.empty() ? by_id.end() : by_id.find(s.domain_id);
      auto v = views.View(w, s, rit == rules->end() ? kNoRules : rit->second,
                          dit == by_id.end() ? nullptr : &dit->second);
      if (!v) return;
      out.push_back(std::move(*v));
    }
    SendJSON(w, 200, out);
  }

  void Read(ResponseWriter& w, Request& r, const std::string& id) const {
    auto found = store().GetService(id);
    if (!found) return env_->StoreFailure(w, "GetService", found.error());
    if (!*found || (IsSystemIngressService(**found) && !IncludeSystem(r))) return Empty(w, 404);
    ViewBuilder views(*env_);
    if (auto v = views.ViewOne(w, **found)) SendJSON(w, 200, *v);
  }

  // Runs the rest of a write where hashing may happen: off the request
  // threads when the request carries a secret.
  void Write(ResponseWriter& w, const types::ServiceRequest& req,
             std::function<void(ResponseWriter&)> rest) const {
    if (RequestHasSecrets(req)) return OnSlowPool(env_, w, std::move(rest));
    rest(w);
  }

  void Create(ResponseWriter& w, Request& r) const {
    std::string actor = RawActor(r);
    if (actor.empty()) return SendError(w, 401, "unauthorized");
    types::ServiceRequest req;
    if (!DecodeStoredBody(w, r, req)) return;
    if (auto errs = req.Validate()) return SendError(w, 400, errs->Error());
    // The continuation may outlive this call, so it captures req and actor by value, plus a shared
    // object that keeps env alive. Nothing in it may refer to r.
    auto self = std::make_shared<ServiceRoutes>(env_);
    Write(w, req, [self, req, actor](ResponseWriter& w) { self->FinishCreate(w, req, actor); });
  }

  // There is no existing record and there are no stored rules to fall back on, so a pin or
  // password mode must bring its secret, and rule ids sent by the client are dropped.
  void FinishCreate(ResponseWriter& w, const types::ServiceRequest& req, const std::string& actor) const {
    ProtectionTools tools = Tools();
    auto record = BuildServiceRecord(store(), tools, nullptr, req, env_->Now());
    if (!record) return Refused(w, "BuildServiceRecord", record.error());
    auto rules = NormalizePathRules(tools, req.path_rules, {});
    if (!rules) return Refused(w, "NormalizePathRules", rules.error());
    // Service and rules go to the store in one call, after both were checked. The events come
    // later because they need stored->id, which the built record lacks, and must not announce a
    // service that failed to store.
    auto stored = store().CreateServiceWithPathRules(*record, *rules);
    if (!stored) return env_->StoreFailure(w, "CreateServiceWithPathRules", stored.error());
    env_->Event("service.created", "info", actor, stored->id, stored->name);
    env_->Event("service.protection.configured", "info", actor, stored->id, ProtectionSummary(*rules, *stored));
    ViewBuilder views(*env_);
    if (auto v = views.ViewOne(w, *stored)) SendJSON(w, 201, *v);
  }

  void Update(ResponseWriter& w, Request& r, const std::string& id) const {
    types::ServiceRequest req;
    if (!DecodeStoredBody(w, r, req)) return;
    if (auto errs = req.Validate()) return SendError(w, 400, errs->Error());
    std::string actor = RawActor(r);
    auto self = std::make_shared<ServiceRoutes>(env_);
    Write(w, req, [self, req, actor, id](ResponseWriter& w) { self->FinishUpdate(w, req, actor, id); });
  }

  // The service is read here and not in Update, so a write that waited for the slow pool starts
  // from the record as it is when the work runs.
  void FinishUpdate(ResponseWriter& w, const types::ServiceRequest& req, const std::string& actor,
                    const std::string& id) const {
    auto found = store().GetService(id);
    if (!found) return env_->StoreFailure(w, "GetService", found.error());
    if (!*found) return Empty(w, 404);
    const types::ServiceRecord& existing = **found;
    // An actor whose trimmed name starts with "api_token:" may change a system service; "alice" or
    // an empty actor gets 403. The test looks at the stored record, not at the request, and comes
    // before any hashing.
    if (IsSystemIngressService(existing) && !TrimSpace(actor).starts_with("api_token:")) {
      return SendError(w, 403, kPlatformText);
    }
    ProtectionTools tools = Tools();
    auto record = BuildServiceRecord(store(), tools, &existing, req, env_->Now());
    if (!record) return Refused(w, "BuildServiceRecord", record.error());
    // Needed twice: NormalizePathRules takes the hashes of rules that keep their id from here, and
    // the "before" summary is built from it. It has to be read before the update replaces the
    // rules.
    auto stored_rules = store().ListServicePathRules(id);
    if (!stored_rules) return env_->StoreFailure(w, "ListServicePathRules", stored_rules.error());
    auto rules = NormalizePathRules(tools, req.path_rules, *stored_rules);
    if (!rules) return Refused(w, "NormalizePathRules", rules.error());
    auto stored = store().UpdateServiceWithPathRules(id, *record, *rules);
    if (!stored) return env_->StoreFailure(w, "UpdateServiceWithPathRules", stored.error());
    std::string who = actor.empty() ? "system" : actor;
    env_->Event("service.updated", "info", who, id, stored->name);
    std::string before = ProtectionSummary(*stored_rules, existing);
    std::string after = ProtectionSummary(*rules, *stored);
    if (before != after) env_->Event("service.protection.updated", "warning", who, id, before + " -> " + after);
    ViewBuilder views(*env_);
    if (auto v = views.ViewOne(w, *stored)) SendJSON(w, 200, *v);
  }

  // System services are refused whoever asks; the "api_token:" exception of FinishUpdate does not
  // apply here.
  void Delete(ResponseWriter& w, Request& r, const std::string& id) const {
    auto found = store().GetService(id);
    if (!found) return env_->StoreFailure(w, "GetService", found.error());
    if (!*found) return Empty(w, 404);
    if (IsSystemIngressService(**found)) return SendError(w, 403, kPlatformText);
    auto gone = store().DeleteService(id);
    if (!gone) return env_->StoreFailure(w, "DeleteService", gone.error());
    // The service can vanish between GetService and DeleteService, for instance through a second
    // delete request. The later request then gets 404 and records no event.
    if (!*gone) return Empty(w, 404);
    env_->Event("service.deleted", "warning", env_->Actor(r), id, "");
    Empty(w, 204);
  }

  std::shared_ptr<const Env> env_;
};

}  // namespace

Handlers ServiceHandlers(std::shared_ptr<const Env> env) {
  auto routes = std::make_shared<ServiceRoutes>(std::move(env));
  Handlers h;
  h.Services = [routes](ResponseWriter& w, Request& r) { routes->Collection(w, r); };
  h.ServiceItem = [routes](ResponseWriter& w, Request& r) { routes->Item(w, r); };
  return h;
}

}  // namespace velnor::ingress::internal
