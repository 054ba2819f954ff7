/*
 * Builds the API object step by step and ties authentication, the store, the certificate
 * authorities and the web firewall together through callbacks. NewHandlerWithOptions sets the
 * shared fields first, then runs the Init steps, whose order matters because later steps read what
 * earlier ones left in the object; the routes are registered last, over the finished object. Login
 * abuse travels from the authentication service through a locked SignalTarget to the pressure
 * detector, and from there to the block path. The destructor undoes the wiring while the fields
 * are still alive: it cuts the signal path, raises the stop signal, then ends the background work.
 */
#include "api/handler.h"

#include "threat/quarantine_store.h"

#include "api/rate_limiter.h"
#include "api/routes.h"
#include "api/agent_store_services.h"
#include "api/agent_wiring.h"
#include "api/scope_cache.h"
#include "api/session_rows.h"
#include "api/node_store.h"
#include "api/store_services.h"
#include "api/user_store_adapter.h"
#include "api/waf_pressure.h"
#include "auth/handlers.h"
#include "auth/middleware.h"
#include "base/hostport.h"
#include "auth/password.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "core/crypto.h"
#include "meshca/ca_records.h"
#include "store/parts/credentials_ops.h"
#include "store/parts/monitoring_ops.h"
#include "store/parts/nodes_ops.h"
#include "types/ip.h"

namespace velnor::api {

const Error ErrMeshConnTimeout("i/o timeout");

namespace {

// The authentication code's log. Each call keeps its event name (the
// "security_event" lines that fail2ban reads are event names); warnings are
// written at the info level.
class AuthLoggerAdapter : public auth::Logger {
 public:
  // The log is borrowed, so it must outlive this adapter; with a null log each call does nothing.
  explicit AuthLoggerAdapter(core::StructuredLogger* log) : log_(log) {}
  void Error(std::string_view event, core::LogFields fields) override {
    if (log_) log_->Error(event, fields);
  }
  void Info(std::string_view event, core::LogFields fields) override {
    if (log_) log_->Info(event, fields);
  }
  void Warn(std::string_view event, core::LogFields fields) override {
    if (log_) log_->Info(event, fields);
  }

 private:
  core::StructuredLogger* log_;
};

// Copies field by field, so a field added to both user types keeps its default on the
// authentication side until it is copied here too. The login lookups and the scope computation
// both see users through this copy.
auth::User ToAuthUser(const types::User& u) {
  auth::User a;
  a.id = u.id;
  a.email = u.email;
  a.name = u.name;
  a.permissions.assign(u.permissions.begin(), u.permissions.end());
  a.approval_required.assign(u.approval_required.begin(), u.approval_required.end());
  a.role_ids.assign(u.role_ids.begin(), u.role_ids.end());
  a.team_ids.assign(u.team_ids.begin(), u.team_ids.end());
  a.disabled = u.disabled;
  a.password = u.password;
  a.must_change_password = u.must_change_password;
  a.supervisor_pin_hash = u.supervisor_pin_hash;
  a.supervisor_pin_at = u.supervisor_pin_at;
  a.last_login = u.last_login;
  a.created_at = u.created_at;
  a.updated_at = u.updated_at;
  return a;
}

// Keeps "no such user" as nullopt, so the lookup callbacks can hand a directory's answer straight
// on.
std::optional<auth::User> ToAuthUser(const std::optional<types::User>& u) {
  if (!u) return std::nullopt;
  return ToAuthUser(*u);
}

// The peer's address without its port: "host:8080" gives "host". Text that does not split into
// host and port comes back whole, trimmed. Forwarding headers are not read, so behind a proxy this
// is the proxy's address.
std::string RemoteHost(const core::http::Request& r) {
  std::string_view t = TrimSpace(r.remote_addr);
  auto hp = SplitHostPort(t);
  return hp ? hp->host : std::string(t);
}

// Turns blank text into nullopt, so that an audit event's optional fields read as absent and not
// as empty strings.
std::optional<std::string> NonEmpty(std::string_view s) {
  std::string_view t = TrimSpace(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The forget time must not drop below the cooldown, or an entry would be erased while it still has
// to hold back a second escalation. With an escalation at minute 0, a call at minute 9 is refused,
// a call at exactly minute 10 passes, and a call after minute 20 finds the entry erased.
constexpr Duration kAuthWAFEscalationCooldown = Duration::Minutes(10);
constexpr Duration kAuthWAFForgetAfter = Duration::Minutes(20);

}  // namespace

// A peer address that does not parse as an IP counts as not loopback, so its anomalies are still
// recorded.
bool ShouldSkipSessionAnomalyForLoopback(const core::http::Request& r) {
  auto ip = types::IP::Parse(RemoteHost(r));
  return ip && ip->IsLoopback();
}

// Fills a member only when it is empty, so whatever the caller supplied stays. exit_routes is not
// filled here: its service needs the event function, which NewHandlerWithOptions makes after this
// call.
HandlerServices DefaultServices(std::shared_ptr<store::HybridStore> store, HandlerServices s) {
  if (!s.users) s.users = std::make_shared<UserDirectoryAdapter>(store);
  if (!s.api_tokens) s.api_tokens = std::make_shared<StoreAPITokens>(store);
  if (!s.nodes) s.nodes = std::make_shared<NodeStore>(store);
  if (!s.pressure) s.pressure = std::make_shared<WAFPressure>(waf::GetPressureDetector());
  if (!s.waf_audit) s.waf_audit = std::make_shared<StoreWAFAudit>(store);
  if (!s.access_rules) s.access_rules = std::make_shared<StoreAccessRules>(store);
  if (!s.site_gateways) s.site_gateways = std::make_shared<StoreSiteGateways>(store);
  if (!s.quarantine) {
    // The store's own quarantine when it carries one; else one of this
    // handler's, keeping its rows in the same store.
    auto q = store ? std::dynamic_pointer_cast<threat::MeshQuarantine>(store->hooks().mesh_threat) : nullptr;
    // q is null without a store, without a hook, or when the hook is of another type; each case
    // gets a new quarantine on the caller's clock, or on the system clock when there is none.
    if (!q) {
      q = std::make_shared<threat::MeshQuarantine>(std::make_unique<threat::QuarantineRegistry>(),
                                                   s.clock != nullptr ? s.clock : &SystemClock());
      if (store) q->Attach(store);
    }
    s.quarantine = std::move(q);
  }
  if (!s.default_groups) s.default_groups = std::make_shared<StoreDefaultGroups>(store);
  if (!s.agent_credentials) s.agent_credentials = std::make_shared<StoreAgentCredentials>(store);
  if (!s.agent_node_ops) s.agent_node_ops = std::make_shared<StoreAgentNodeOps>(store);
  if (!s.auth_keys) s.auth_keys = std::make_shared<StoreAuthKeys>(store);
  return s;
}

Handler::~Handler() {
  {
    // The authentication service's signal callback shares this target and may run after the
    // Handler is gone. Taking the lock waits for a signal that is being handled right now; once
    // the pointer is null, later signals do nothing. The block ends here so that the lock is not
    // held during the rest of the teardown.
    std::lock_guard lock(signal_target_->mu);
    signal_target_->handler = nullptr;
  }
  // The stop signal comes before the janitors are dropped, so that they are already told to end.
  Close();
  // Its background work calls into this object.
  if (waf_mgmt_) waf_mgmt_->Shutdown();
  // Members are destroyed in reverse order of declaration, so without these two lines the janitors
  // and the relay health task would outlive services_, supervisor_ and the other fields declared
  // after them. Dropping them in the destructor's body ends them while the fields they use still
  // exist.
  janitors_.clear();
  relay_health_.reset();
}

// A caller may close the object before the destructor closes it again, so firing the signal twice
// has to be harmless.
void Handler::Close() { stop_->Fire(); }

std::string Handler::sessionUserID(const core::http::Request& r) const { return auth::SessionUserID(r); }

// The message is written as a quoted JSON string, so quotes in it cannot break the body: "not
// found" gives {"error":"not found"} and a line feed. When a short write shows, the status has
// already been written, so the failure can only be logged.
void Handler::sendError(core::http::ResponseWriter& w, int status, std::string_view message) const {
  std::string body = "{\"error\":";
  json::AppendQuoted(body, message);
  body += "}\n";
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (w.Write(body) != body.size()) {
    logger_->Error("error_response_encode_failed", {{"error", "short write"}});
  }
}

// Without a store or a block sink the block is dropped silently.
void Handler::HandleLocalWAFBlock(const BlockRecord& block) {
  if (!store_ || !services_.waf_blocks) return;
  services_.waf_blocks->HandleLocalWAFBlock(block);
}

// The check and the new time stamp share one lock, so of two simultaneous signals for the same
// address only one gets true. A refusal leaves the stamp alone and does not prolong the cooldown.
// Each call first walks the whole map to drop old entries, which keeps it to recently escalated
// addresses.
bool Handler::shouldEscalateAuthWAF(std::string_view client_ip, Time now) {
  std::lock_guard lock(correlator_mu_);
  std::erase_if(last_escalated_, [&](const auto& kv) { return now.Sub(kv.second) > kAuthWAFForgetAfter; });
  auto it = last_escalated_.find(std::string(client_ip));
  if (it != last_escalated_.end() && !it->second.IsZero() && now.Sub(it->second) < kAuthWAFEscalationCooldown) {
    return false;
  }
  last_escalated_[std::string(client_ip)] = now;
  return true;
}

// The signal callback calls this with the SignalTarget's lock held, so such signals are handled
// one at a time. Nothing called from here may raise another signal on the same thread or destroy
// the Handler, since either would wait for that lock forever.
void Handler::handleAuthSecuritySignal(const auth::AuthSecuritySignal& signal) {
  std::string ip(TrimSpace(signal.client_ip));
  if (ip.empty()) return;
  // Other kinds of signal are left out before the detector sees them, so they add no pressure to
  // the address.
  if (signal.kind != auth::kSignalLoginFailure && signal.kind != auth::kSignalConcurrentLoginBlocked) return;
  if (!services_.pressure) return;
  AuthSignalResult verdict = services_.pressure->RecordAuthSignal(ip, signal.user_agent, signal.kind);
  if (verdict.action != "block") return;
  // Asked only after a "block" verdict, because a true answer records the time: asked earlier, it
  // would use up the address's ten minutes without a block. Signals during the cooldown still
  // reach the detector.
  if (!shouldEscalateAuthWAF(ip, auth_service_->clock().Now().UTC())) return;
  BlockRecord b;
  b.client_ip = ip;
  b.rule.id = "velnor-auth-abuse-pressure";
  b.rule.name = "Auth-Abuse-Pressure";
  b.rule.category = "abuse";
  b.rule.description = "Correlated authentication abuse pressure";
  b.rule.severity = 9;
  b.rule.action = "block";
  b.rule.priority = 0;
  // The URI and method are fixed text and not taken from the signal, so each of these blocks names
  // the login route.
  b.request_uri = "/v1/auth/login";
  b.request_method = "POST";
  b.user_agent = std::string(TrimSpace(signal.user_agent));
  HandleLocalWAFBlock(b);
}

// Fills the configuration, makes the service, then sets the callbacks that need the finished
// service. The callbacks capture shared pointers to the directories and not this, because a login
// on the hashing pool can finish after the Handler is gone.
void Handler::InitAuthService(std::string_view api_token, std::string_view api_tokens,
                              Duration bootstrap_token_ttl, const HandlerOptions& opts) {
  auth::AuthServiceConfig cfg;
  // Without PostgreSQL no session rows are given. InitBootstrapToken and the session-ending
  // callback of InitUsers both allow for a null session store.
  if (store_->HasPostgreSQL()) cfg.db = NewPgSessionRows(store_->DB());
  cfg.api_token = std::string(TrimSpace(api_token));
  cfg.api_tokens = std::string(api_tokens);
  cfg.bootstrap_token_ttl = bootstrap_token_ttl;
  cfg.node_token_rotation_interval = opts.node_token_rotation_interval;
  cfg.node_token_grace_interval = opts.node_token_grace_interval;
  if (metrics_ != nullptr) {
    // The recorder keeps the address of a counter inside the metrics object, which must therefore
    // outlive the authentication service.
    metrics::CounterVec* failures = &metrics_->AuthFailuresTotal;
    cfg.metrics_recorder = [failures](std::string_view reason) { failures->WithLabelValues({reason}).Inc(); };
  }
  cfg.logger = std::make_shared<AuthLoggerAdapter>(logger_);
  std::shared_ptr<UserDirectory> users = services_.users;
  cfg.user_scopes_func = [users](const auth::User& u) { return users->ComputeUserScopes(u.role_ids, u.permissions); };
  cfg.clock = services_.clock;
  cfg.throttle = services_.throttle;
  cfg.hash_runner = services_.hash_runner;
  cfg.delay_scheduler = services_.delay_scheduler;
  auto svc = auth::NewAuthService(std::move(cfg));
  // Relies on Fatal ending the process, since the next line dereferences the result without
  // another check.
  if (!svc) logger_->Fatal("auth_service_init_error", {{"error", svc.error().message()}});
  auth_service_ = std::move(*svc);
  // A plain pointer on purpose: the service's middleware holds the scope cache, and the cache's
  // function uses the service. A shared pointer there would form a cycle that is never freed.
  auth::AuthService* a = auth_service_.get();
  if (auth::IsDevAuthBypassEnabled()) {
    // Read again on every request, so it can be switched on later too; the
    // warning marks a start in which it already is.
    logger_->Warn("dev_auth_bypass_enabled", {{"variable", "VELNOR_DEV_AUTH_BYPASS"},
                                              {"effect", "loopback requests act as dev-admin without credentials"}});
  }

  // Scopes are resolved on every session request; the cache keeps that to
  // one user read per store change.
  std::shared_ptr<store::HybridStore> st = store_;
  // The first function gives the store's change count, which tells the cache when its scopes are
  // out of date; the second works out one user's scopes again from the directory.
  scope_cache_ = std::make_shared<ScopeCache>(
      [st] { return st->snapshot_book().changes.load(std::memory_order_acquire); },
      [users, a](std::string_view id) -> Scopes {
        std::optional<types::User> u = users->GetUser(id);
        // A deleted or disabled user resolves to no scopes, so a session that is still open loses
        // its rights at the next resolve, without having to be ended first.
        if (!u || u->disabled) return {};
        return a->compute_user_scopes(ToAuthUser(*u));
      });
  auth::AuthMiddleware& mw = a->middleware();
  std::shared_ptr<ScopeCache> cache = scope_cache_;
  mw.SetSessionScopeResolver([cache](std::string_view id) { return cache->Get(id); });
  std::shared_ptr<WAFAuditLog> audit = services_.waf_audit;
  core::StructuredLogger* log = logger_;
  mw.SetSessionAnomalyFunc([audit, log](const auth::Session& s, const core::http::Request& r, std::string_view why) {
    if (!audit || ShouldSkipSessionAnomalyForLoopback(r)) return;
    std::string ip = RemoteHost(r);
    store::WAFAuditEvent e;
    e.event_at = SystemClock().Now().UTC();
    e.action = "session_anomaly";
    e.host = NonEmpty(r.host);
    e.client_ip = NonEmpty(ip);
    e.method = NonEmpty(r.method);
    e.path = NonEmpty(r.path);
    e.user_agent = NonEmpty(r.header.Get("User-Agent"));
    e.rule_id = "velnor.auth.session_anomaly";
    e.rule_name = "SessionAnomaly";
    e.reason = NonEmpty(why);
    e.host_ban = false;
    // A failed insert is logged and goes no further: the callback returns nothing, so the request
    // does not depend on the audit row.
    Status st = audit->InsertWAFAuditEvent(e);
    if (!st) {
      log->Warn("session_anomaly_insert_failed",
                {{"user_id", s.user_id}, {"reason", why}, {"client_ip", ip}, {"error", st.error().message()}});
    }
  });
  a->SetAPIValidator(AuthTokenValidator(services_.api_tokens), KeptAuthTokenLookup(services_.api_tokens));
  a->get_user = [users](std::string_view email) { return ToAuthUser(users->GetUserByEmail(email)); };
  a->get_user_by_id = [users](std::string_view id) { return ToAuthUser(users->GetUser(id)); };
  a->set_user_last_login = [users](std::string_view id, Time t) { return ToAuthUser(users->SetUserLastLogin(id, t)); };
  std::shared_ptr<NodeDirectory> nodes = services_.nodes;
  a->get_node = [nodes](std::string_view id) { return nodes->NodeExists(id); };
  a->add_event = events_;
  // A login finishing on the hashing pool may outlive this object.
  std::shared_ptr<SignalTarget> target = signal_target_;
  a->auth_security_signal = [target](const auth::AuthSecuritySignal& s) {
    std::lock_guard lock(target->mu);
    if (target->handler != nullptr) target->handler->handleAuthSecuritySignal(s);
  };
  // Has to stay last: a callback set below this line would still be missing when the check runs,
  // and a failed check ends the start.
  if (Status st = a->ValidateCallbacks(); !st) logger_->Fatal("auth_service_error", {{"error", st.error().message()}});
}

// Needs the authentication service, whose sessions the users handlers end, so it has to run after
// InitAuthService.
void Handler::InitUsers(const HandlerOptions& opts) {
  SupervisorOptions o;
  o.store = std::make_shared<UserStoreAdapter>(store_);
  o.logger = logger_;
  o.events = events_;
  o.hash = services_.secret_hash;
  if (!o.hash) o.hash = [](std::string_view s) { return auth::HashPassword(s, auth::kBcryptCost); };
  if (services_.clock != nullptr) o.clock = services_.clock;
  o.delay = services_.delay_scheduler;
  // Never a key built into the program: without a configured secret the
  // seed is random, and approval tokens end with the process.
  std::string fallback(TrimSpace(opts.supervisor_approval_secret));
  if (fallback.empty()) {
    auto seed = core::RandomBytes(32);
    if (seed) fallback = HexEncode(*seed);
    else logger_->Error("supervisor_approval_seed_failed", {{"error", seed.error().message()}});
  }
  // Picks the first seed that is not empty: the configured token, the store's internal token, then
  // the fallback. An empty configured token and an internal token of only spaces give the
  // fallback. The internal token is read from the store at each call, so the answer can change
  // while the process runs.
  o.approval_seed = [st = store_, primary = primary_token_, fallback] {
    if (!primary.empty()) return primary;
    std::string internal(TrimSpace(st->GetInternalAPIToken()));
    return internal.empty() ? fallback : internal;
  };
  o.token_creator = [st = store_](std::string_view id) -> std::optional<std::string> {
    std::optional<types::APIToken> t = store::GetAPIToken(*st, id);
    if (!t) return std::nullopt;
    return t->created_by;
  };
  supervisor_ = std::make_shared<SupervisorService>(o);
  supervisor_->initDefaultRoles();
  supervisor_->initSupervisorBootstrap();
  auth::AuthService* a = auth_service_.get();
  core::StructuredLogger* log = logger_;
  // Ends the sessions of user id after a password change. A user who changes their own password
  // keeps the session that sent the request, because its token is passed as the one to spare. When
  // someone else makes the change, keep stays empty and no session is spared.
  auto end_sessions = [a, log](std::string_view id, const core::http::Request& r) {
    auth::SessionStore* sessions = a->sessions();
    if (sessions == nullptr) return;
    std::string keep;
    if (auth::SessionUserID(r) == id) keep = auth::BearerToken(auth::AuthMiddleware::RequestAuthHeader(r).text);
    if (!sessions->DeleteUserSessions(id, keep)) log->Error("password_change_sessions_not_ended", {{"user_id", id}});
  };
  user_handlers_ = users::NewHandlers(o.store, o.hash, o.clock, end_sessions);
}

// Prepares a token only when there is a session store, no token exists yet, the lifetime is above
// zero, and the administrator is found, has an id and is not disabled. Otherwise it returns
// without an error, and the "bootstrap_token" step records that no token is there.
void Handler::InitBootstrapToken() {
  if (!auth_service_ || auth_service_->sessions() == nullptr) return;
  auth::BootstrapTokenState state = auth_service_->bootstrap().State();
  if (!state.token.empty() || state.ttl <= Duration()) return;
  std::optional<types::User> admin = services_.users->GetUserByEmail(services_.bootstrap_admin_email);
  if (!admin || admin->id.empty() || admin->disabled) return;
  auth_service_->InitializeBootstrapToken(admin->id);
}

// On either failure the service stays null and mesh_ca_handlers_ keeps the handlers that its
// member initialiser built over no service, so meshCAHandlers() can still be dereferenced.
void Handler::InitMeshCA() {
  // The store's CA hook holds the mesh CA row's key cache.
  auto records = store_ ? std::dynamic_pointer_cast<meshca::CARecords>(store_->hooks().ca) : nullptr;
  if (!records) {
    logger_->Error("mesh_ca_init_failed", {{"error", "the store has no certificate-authority records"}});
    return;
  }
  meshca::MeshCAServiceOptions o;
  // A shared pointer with an empty owner: it points to the logger but never deletes it, because
  // the logger belongs to the caller or to own_logger_. The logger must therefore outlive the
  // service.
  o.logger = std::shared_ptr<core::StructuredLogger>(std::shared_ptr<void>(), logger_);
  if (services_.clock != nullptr) o.clock = services_.clock;
  auto svc = meshca::MeshCAService::New(std::make_shared<meshca::HybridCAStore>(store_, records), o);
  if (!svc) {
    logger_->Error("mesh_ca_init_failed", {{"error", svc.error()}});
    return;
  }
  mesh_ca_service_ = std::move(*svc);
  mesh_ca_handlers_ = std::make_shared<meshca::Handlers>(mesh_ca_service_);
}

// Without a store, sshca_ keeps its default state, and InitTrustHealth still asks that state for
// its key id.
void Handler::InitSSHCA(const HandlerOptions& opts) {
  if (!store_) return;
  sshca::InitOptions o;
  o.sqlite_path = store_->sqlite_path();
  o.kek = store_->ca_kek();
  o.require_kek = opts.require_ca_kek;
  o.rotation_record = [s = store_] { return sshca::ReadRotationRecord(*s); };
  o.logger = std::shared_ptr<core::StructuredLogger>(std::shared_ptr<void>(), logger_);
  if (services_.clock != nullptr) o.clock = services_.clock;
  sshca_ = sshca::InitSSHCA(o);
}

// Copies the mesh CA service and the SSH CA's key id as they are now, so both authorities must be
// set up first; a later change of sshca_ would not reach the registry.
void Handler::InitTrustHealth() {
  trust::TrustInputs in;
  in.mesh_ca = mesh_ca_service_;
  in.store = store_;
  if (store_) {
    in.records = std::dynamic_pointer_cast<meshca::CARecords>(store_->hooks().ca);
    // A failed lookup reads as no node: the registry keeps the names it had.
    in.node_lookup = [s = store_](std::string_view id) -> std::optional<types::Node> {
      auto node = store::GetNode(*s, id);
      return node ? *node : std::nullopt;
    };
    // A failed read gives nullopt and not an empty list, so the registry can tell "could not be
    // read" from "there are no setup keys".
    in.setup_keys = [s = store_]() -> std::optional<std::vector<types::SetupKey>> {
      auto keys = store::ListSetupKeys(*s);
      if (!keys) return std::nullopt;
      return std::move(*keys);
    };
  }
  in.sshca_key_id = sshca_.KeyID();
  in.logger = logger_;
  // This one captures the Handler itself, unlike the store lookups above, so the trust service
  // must not call it once the Handler is gone.
  in.related = [this](std::string_view a, std::string_view b) { return trustPairHasPolicyRelationship(a, b); };
  trust_health_ = std::make_shared<trust::TrustHealthService>(std::move(in), services_.clock);
}

std::unique_ptr<Handler> NewHandlerWithOptions(std::shared_ptr<store::HybridStore> store, std::string_view api_token,
                                               std::string_view api_tokens, std::vector<std::string> relays,
                                               metrics::Metrics* metrics, core::Logger* logger,
                                               Duration bootstrap_token_ttl, HandlerOptions opts,
                                               HandlerServices services) {
  // The constructor is private and this function is its friend, so std::make_unique could not be
  // used. The object also has to stay at one address, because callbacks and the signal target keep
  // pointers to it.
  std::unique_ptr<Handler> h(new Handler());
  // Comes before the steps, which log through logger_ without a null check.
  if (logger == nullptr) {
    h->own_logger_ = std::make_unique<core::Logger>("coordinator");
    logger = h->own_logger_.get();
  }
  h->logger_ = logger;
  for (const auto& r : relays) {
    std::string_view t = TrimSpace(r);
    if (!t.empty()) h->relays_.emplace_back(t);
  }
  h->primary_token_ = std::string(TrimSpace(api_token));
  // Trimmed and lower-cased once here, so that later comparisons can be exact: " Enforce " is kept
  // as "enforce".
  h->host_firewall_mode_ = AsciiLower(TrimSpace(opts.host_firewall_mode));
  h->external_host_ban_mode_ = AsciiLower(TrimSpace(opts.external_host_ban_mode));
  h->host_firewall_ready_ = opts.host_firewall_ready;
  h->external_host_ban_ready_ = opts.external_host_ban_ready;
  h->remote_ssh_require_supervisor_approval_ = opts.remote_ssh_require_supervisor_approval;
  h->remote_ssh_peer_dialer_ = opts.remote_ssh_peer_dialer;
  h->store_ = store;
  // Both pointers start out equal. SetHybridStore replaces only this one; store_, and the
  // callbacks that captured it, stay with the first store.
  h->hybrid_store_ = store;
  h->metrics_ = metrics;
  h->services_ = DefaultServices(store, std::move(services));
  // Must come before the steps: the exit-route service, the authentication service and the
  // supervisor each take a copy of the event function as it is at that moment.
  h->events_ = store::NewEventFunc(store);
  h->exit_route_service_ = std::make_shared<ExitRouteService>(store, h->events_);
  // The built-in service is made even when the caller brings its own policy, so exitRouteService()
  // is not null; the caller's policy still stays in services_.
  if (!h->services_.exit_routes) h->services_.exit_routes = h->exit_route_service_;
  h->mux_ = core::http::NewMuxWithReady("coordinator", h->services_.readiness);
  // Ten tokens a second with room for twenty: a client that was idle can send 20 requests at once,
  // the 21st is refused, and a tenth of a second later one more passes.
  h->admin_rate_limiter_ = std::make_shared<IPRateLimiter>(
      10, 20, h->services_.clock != nullptr ? h->services_.clock : &SystemClock());

  // The construction order; each step records whether its sub-service was
  // made.
  h->InitRemoteSSHGateway(opts);
  h->Step("remote_ssh_gateway", h->remote_ssh_gateway_ != nullptr);
  h->InitAuthService(api_token, api_tokens, bootstrap_token_ttl, opts);
  h->Step("auth_service", h->auth_service_ != nullptr);
  h->InitMeshCA();
  h->Step("mesh_ca", h->mesh_ca_service_ != nullptr);
  h->InitSSHCA(opts);
  h->Step("sshca", h->sshca_.ca != nullptr);
  h->InitTrustHealth();  // the registry and its first refresh
  h->Step("trust_health", h->trust_health_ != nullptr);
  h->Step("default_groups", h->InitDefaultGroups());
  h->InitPolicy();
  h->Step("policy", h->policy_handlers_.ACLs != nullptr);
  h->InitFirewall();
  h->Step("firewall", h->firewall_service_ != nullptr);
  h->InitThreat();
  h->Step("threat", h->threat_api_ != nullptr);
  h->InitWAF();
  h->InitPeers();  // the enrolment and heartbeat handlers, node tokens, the device flow
  h->Step("peers", h->enroll_handler_ != nullptr);
  h->InitNodes();
  h->InitRollouts(opts);  // the nodes' auto-update handlers belong to the node set
  h->Step("nodes", h->node_api_ != nullptr);
  // The heartbeat's callbacks are set with its handler (InitPeers).
  h->Step("agent_callbacks", h->heartbeat_handler_ && h->heartbeat_handler_->update_heartbeat_wrapper);
  h->InitMonitoring();
  h->Step("monitoring", static_cast<bool>(h->monitoring_handlers_.Events));
  h->InitDNS();
  h->InitGateways();
  h->InitUsers(opts);  // the built-in roles, the supervisor bootstrap, the users handlers
  h->Step("users", h->supervisor_ != nullptr);
  h->InitResources();
  h->Step("resources", false);  // the publishing handlers come with their area
  h->InitSystem();  // the setup-key, API-token and snapshot handlers
  h->Step("system", true);
  h->InitRelays();
  h->Step("relays", static_cast<bool>(h->relay_handlers_.Register));
  h->Step("relay_health", h->relay_health_ != nullptr);
  h->InitBootstrapToken();
  // False is a normal outcome here, for example with a zero lifetime or without an administrator.
  h->Step("bootstrap_token", !h->auth_service_->bootstrap().State().token.empty());
  // The second run of this step, so construction() lists "default_groups" twice. The step has to
  // be repeatable and must not add the group again.
  h->Step("default_groups", h->InitDefaultGroups());
  h->StartBackgroundJanitors();
  h->Step("janitors", !h->janitors_.empty());
  h->waf_mgmt_->RequestReload();
  h->Step("waf_reload", true);

  h->InitRemoteSSHAPI();
  RouteConditions conditions;
  conditions.firewall_handlers = h->firewall_handlers_.has_value();
  // Comes after the Init steps because the table is built from the handlers they leave in the
  // object, and the condition above is read from the firewall step's result.
  RegisterRoutes(*h, *h->mux_, conditions);
  return h;
}

// Matches three polling paths by exact text, so "/v1/dns/sync/" with a trailing slash gets false.
// The route's kept view is asked first, and authentication only when the view can answer; both
// must agree.
bool Handler::AnswersAtOnce(core::http::Request& r) const {
  using AtOnce = std::function<bool(const core::http::Request&, Context&)>;
  const AtOnce* view = nullptr;
  if (r.path == "/v1/dns/sync") view = &dns_handlers_.SyncAtOnce;
  else if (r.path == "/v1/agent/ingress-services") view = &ingress_handlers_.AgentIngressServicesAtOnce;
  else if (r.path == "/v1/ingress/config") view = &ingress_handlers_.IngressConfigAtOnce;
  if (view == nullptr || !*view) return false;
  // Both checks write what they saw into this copy. It replaces the request's context only after
  // both said yes, so a false answer leaves r untouched for the ordinary path.
  Context ctx = r.context();
  if (!(*view)(r, ctx) || !auth_service_->middleware().AnswersAtOnce(r, ctx)) return false;
  r.ctx = std::move(ctx);
  return true;
}

}  // namespace velnor::api
