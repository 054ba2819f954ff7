// Construction steps of the API object that build the node and monitoring
// handler sets, seed the access policy's defaults and prepare the firewall,
// the event recording, and the node figures of the monitoring summary.
#include "api/handler.h"
#include "api/host_bans.h"
#include "api/ingress_status.h"
#include "api/ingress_store_adapter.h"
#include "api/monitoring_store_adapter.h"
#include "api/node_store.h"
#include "api/relay_store_adapter.h"
#include "api/telemetry.h"
#include "api/user_store_adapter.h"
#include "auth/identity.h"
#include "auth/middleware.h"
#include "auth/password.h"
#include "auth/task_runner.h"
#include "hostfw/runner.h"
#include "store/parts/monitoring_ops.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/store_outage.h"
#include "types/store_error.h"

namespace velnor::api {

// InitPolicy is the step that assigns access_documents_, so it has to run before this one for the
// node API to be built with those documents.
void Handler::InitNodes() { node_api_ = NewNodeAPI(store_, metrics_, stop_, access_documents_); }

// Builds the monitoring handlers in two passes over one shared adapter, then the telemetry
// settings handler. With no store nothing is built, and the members assigned here keep their
// earlier values.
void Handler::InitMonitoring() {
  if (!store_) return;
  auto adapter = std::make_shared<MonitoringStoreAdapter>(store_);
  monitoring::HandlerOptions o;
  o.store = adapter;
  o.acting_identity = [](const core::http::Request& r) { return auth::SessionUserID(r); };
  o.clock = services_.clock;
  monitoring_handlers_ = monitoring::NewHandlers(std::move(o));

  live_provider_ = std::make_shared<MonitoringLiveProvider>(*this);
  // An injected live source stays in place for ingressStatus, which reads services_.ingress_live.
  // The dashboard below is given live_provider_ either way, so the two can draw on different
  // sources.
  if (!services_.ingress_live) services_.ingress_live = live_provider_;
  monitoring::DashboardOptions d;
  d.store = adapter;
  d.registry = metrics_ != nullptr ? metrics_->Registry : nullptr;
  // Bound to this and evaluated when called, so each summary gets fresh figures from nodeCounts.
  // The Handler must outlive the dashboard handlers.
  d.counts = [this] { return nodeCounts(); };
  // Asked at each request: the history is attached after construction.
  d.history = [this]() -> std::shared_ptr<monitoring::HistoryReader> {
    if (metrics_history_ == nullptr) return nullptr;
    return std::make_shared<MonitoringHistoryReader>(metrics_history_);
  };
  d.live = live_provider_;
  d.clock = services_.clock;
  monitoring::DashboardHandlers dash = monitoring::NewDashboardHandlers(std::move(d));
  // These six moves fill members of the set that NewHandlers returned above. They have to follow
  // that assignment, which replaces the whole struct and would wipe them.
  monitoring_handlers_.Summary = std::move(dash.Summary);
  monitoring_handlers_.Series = std::move(dash.Series);
  monitoring_handlers_.ServerLive = std::move(dash.ServerLive);
  monitoring_handlers_.CoordinatorLive = std::move(dash.CoordinatorLive);
  monitoring_handlers_.IngressLive = std::move(dash.IngressLive);
  monitoring_handlers_.RelayLive = std::move(dash.RelayLive);

  monitoring::TelemetrySettingsOptions t;
  t.store = adapter;
  // The metric history is set after construction: it is looked up at each
  // change. Without PostgreSQL there is none.
  if (store_->HasPostgreSQL()) {
    t.apply_history_retention = [this](int64_t days) -> Status {
      auto* history = dynamic_cast<store::PostgresStorage*>(observability_storage_);
      // The cast yields null both when no storage is attached and when it is of another type.
      // Either way there is no history to trim, so the change of days counts as a success.
      if (history == nullptr) return Ok();
      Status st = history->UpdateRetentionDays(days);
      if (!st) return Fail(store::MarkOutage(st.error()));
      return st;
    };
  }
  t.sweeps = RetentionSweeps(store_);
  t.clock = services_.clock;
  t.logger = logger_;
  telemetry_settings_ = monitoring::NewTelemetrySettingsHandler(std::move(t));
}

// Without a store the event is dropped silently.
void Handler::recordEvent(const types::MonitoringEvent& e) const {
  if (store_) store::AddEvent(*store_, e);
}

// Returns true only when a group id came back. An empty id means no group could be made, and the
// default policy is then skipped because it needs an id to refer to. Construction runs this step
// twice, so both calls on the service are repeated with the same id and must tolerate that.
bool Handler::InitDefaultGroups() {
  if (!services_.default_groups) return false;
  std::string id = services_.default_groups->EnsureAllGroup();
  if (id.empty()) return false;
  services_.default_groups->EnsureDefaultPolicy(id);
  return true;
}

// Creates access_documents_ and policy_store_, which other steps pick up: InitNodes takes the
// former and InitFirewall the latter. The documents object comes first because the policy store
// adapter is constructed with it.
void Handler::InitPolicy() {
  if (!store_) return;
  access_documents_ = std::make_shared<AccessDocuments>(store_, services_.site_gateways, services_.quarantine);
  policy_store_ = std::make_shared<PolicyStoreAdapter>(store_, services_.site_gateways, access_documents_);
  const Clock* clock = services_.clock != nullptr ? services_.clock : &SystemClock();
  auto service = std::make_shared<policy::Service>(policy_store_, clock);
  policy_handlers_ = policy::NewHandlers(std::move(service), logger_);
}

// Picks the ban manager, then builds the firewall service around it. An injected manager wins and
// skips the selection and its log lines. Where no manager results, the service is still created
// with an empty one, so policy_store_ should already have been set by InitPolicy.
void Handler::InitFirewall() {
  std::shared_ptr<policy::BanManager> bans = services_.ban_manager;
  if (!bans) {
    // Direct enforcement is tested before the external one. With both flags true and nft missing
    // from PATH, the outcome is the warning with reason nftables_unavailable_after_bootstrap and
    // no manager; the external branch is not consulted.
    if (host_firewall_ready_) {
      // The start installed the sets; the bans go there through nft.
      if (hostfw::LookPath("nft")) {
        bans = NewNftablesBanManager(logger_);
      } else {
        logger_->Warn("firewall_ban_manager_disabled",
                      {{"reason", "nftables_unavailable_after_bootstrap"}, {"mode", host_firewall_mode_}});
      }
    } else if (external_host_ban_ready_) {
      logger_->Info("firewall_ban_manager_external", {{"reason", "host_firewall_enforced_by_external_service"},
                                                      {"external_mode", external_host_ban_mode_},
                                                      {"direct_mode", host_firewall_mode_}});
    } else {
      logger_->Info("firewall_ban_manager_disabled",
                    {{"reason", "host_firewall_enforcement_not_ready"}, {"mode", host_firewall_mode_}});
    }
  }
  policy::FirewallServiceOptions o;
  o.store = policy_store_;
  o.bans = std::move(bans);
  o.quarantine = services_.quarantine;
  o.events = events_;
  o.logger = logger_;
  if (store_) {
    // Captures its own copy of store_ instead of this, so node lookups do not go through the
    // Handler.
    o.nodes = [s = store_](std::string_view id) { return store::GetNode(*s, id); };
  }
  o.host_addresses = services_.ingress_interfaces ? services_.ingress_interfaces : ingress::SystemInterfaces();
  o.clock = services_.clock != nullptr ? services_.clock : &SystemClock();
  auto service = policy::FirewallService::New(std::move(o));
  // A failed build is logged and construction carries on. firewall_service_ and firewall_handlers_
  // are not assigned, and executeRemediation turns the empty service into an error.
  if (!service) {
    logger_->Error("firewall_service_init_failed", {{"error", service.error()}});
    return;
  }
  firewall_service_ = std::move(*service);
  firewall_handlers_ = policy::NewFirewallHandlers(
      firewall_service_, [](const core::http::Request& r) { return auth::SessionUserID(r); });
}

Status Handler::executeRemediation(const types::RemediationRequest& req, std::string_view actor) const {
  if (!firewall_service_) return Fail("firewall service is not available");
  return firewall_service_->ExecuteRemediation(req, actor);
}

// One IngressPublishingStore serves as both the record store and the reference source. It is kept
// in ingress_store_ because nodeCounts later lists the services through it.
void Handler::InitResources() {
  ingress_store_ = std::make_shared<IngressPublishingStore>(store_, events_);
  ingress::HandlerOptions o;
  o.store = ingress_store_;
  o.references = ingress_store_;
  o.acting_identity = [](const core::http::Request& r) { return auth::SessionUserID(r); };
  o.resolver = services_.ingress_resolver;
  o.interfaces = services_.ingress_interfaces;
  o.env = services_.ingress_env;
  o.clock = services_.clock;
  // Aliasing constructor with an empty owner: the result points at logger_ but owns nothing and
  // never deletes it. The logger must therefore outlive the ingress handlers.
  o.logger = std::shared_ptr<core::StructuredLogger>(std::shared_ptr<void>(), logger_);
  o.hash = services_.secret_hash ? ingress::SecretHash(services_.secret_hash)
                                 : ingress::SecretHash([](std::string_view s) { return auth::HashPassword(s); });
  std::shared_ptr<auth::TaskRunner> runner = services_.hash_runner ? services_.hash_runner : auth::DefaultHashRunner();
  // The runner is captured by value, so the shared pointer keeps it alive after this function's
  // local is gone.
  o.run_slow = [runner](std::function<void()> task) { return runner->Submit(std::move(task)); };
  o.has_scope = [this](const core::http::Request& r, std::string_view scope) { return ingressHasScope(r, scope); };
  o.node_caller = [](const core::http::Request& r) {
    auth::NodeIdentity n = auth::NodeIDFromContext(r.context());
    return ingress::NodeCaller{n.node_id, n.present, n.valid};
  };
  o.status_provider = [this](const Context& ctx) -> Result<ingress::IngressStatusSnapshot> { return ingressStatus(ctx); };
  ingress_handlers_ = ingress::NewHandlers(std::move(o));
}

// Answers false when there is no auth service or it has no token auth, so a missing configuration
// denies the scope. Otherwise the request's auth header text is checked against this single scope.
bool Handler::ingressHasScope(const core::http::Request& r, std::string_view scope) const {
  const auth::TokenAuth* tokens = auth_service_ ? auth_service_->token_auth() : nullptr;
  if (tokens == nullptr) return false;
  return tokens->Allow(auth::AuthMiddleware::RequestAuthHeader(r).text, {std::string(scope)});
}

// With no live source the map stays empty and the status is built from the rest. metrics_history_
// is read at each call, so a history attached after construction is picked up.
Result<ingress::IngressStatusSnapshot> Handler::ingressStatus(const Context& ctx) const {
  std::map<std::string, double> live;
  if (services_.ingress_live) live = services_.ingress_live->IngressDetails(ctx);
  const Clock* clock = services_.clock != nullptr ? services_.clock : &SystemClock();
  return IngressStatus(ctx, live, metrics_history_, clock->Now().UTC());
}

// An injected relay store takes precedence over the adapter on store_. With neither, the step ends
// early and no rebalancer, checker, handlers or health janitor are made.
void Handler::InitRelays() {
  relay_store_ = services_.relay_store;
  if (!relay_store_ && store_) relay_store_ = std::make_shared<RelayStoreAdapter>(store_, events_);
  if (!relay_store_) return;
  if (store_) relay_auth_keys_ = NewStoreRelayAuthKeys(store_);
  relay_rebalancer_ = std::make_shared<relays::Rebalancer>(relay_store_, logger_, services_.clock);
  // The checker is handed the rebalancer, so that has to exist first.
  relay_checker_ = std::make_shared<relays::HealthChecker>(relay_store_, logger_, relay_rebalancer_, services_.clock);

  relays::HandlerOptions o;
  o.store = relay_store_;
  o.rebalancer = relay_rebalancer_;
  o.issue_cert = [this](std::string_view id) { return issueRelayCert(id); };
  o.current_ca_cert = [this] { return getCurrentMeshCACert(); };
  o.acting_identity = [](const core::http::Request& r) { return auth::SessionUserID(r); };
  // Asked at each request: the history is attached after construction.
  o.history = [this]() -> std::shared_ptr<relays::HistoryReader> {
    if (metrics_history_ == nullptr) return nullptr;
    return std::make_shared<RelayHistoryReader>(metrics_history_);
  };
  o.logger = logger_;
  o.clock = services_.clock;
  relay_handlers_ = relays::NewHandlers(o);
  // The enrolment exchange needs the auth keys, which exist only with store_. It reuses the same
  // options, which is why they were not moved into NewHandlers above.
  if (store_) relay_handlers_.EnrollExchange = relays::NewEnrollExchangeHandler(relay_auth_keys_, o);

  // The periodic task holds its own reference to the checker, so it stays valid whatever happens
  // to relay_checker_.
  std::shared_ptr<relays::HealthChecker> check = relay_checker_;
  relay_health_ = std::make_unique<Janitor>(
      "relay_health", Duration::Seconds(30), [check] { check->CheckHealth(); }, stop_,
      services_.relay_health_tickers, logger_);
}

// Gathers the figures from several stores and gives up at the first failed read, so a caller never
// sees partly filled counts. Without a store it returns default counts as a success. For example,
// three access rules and two service records give acls 3 and services 2.
Result<NodeCounts> Handler::nodeCounts() const {
  if (!store_) return NodeCounts{};
  auto unreadable = [](const Error& err) { return Fail(types::StoreUnavailable(err)); };
  NodeStore nodes(store_);
  auto peers = nodes.ListPeers();
  if (!peers) return unreadable(peers.error());
  auto all = nodes.ListNodes();
  if (!all) return unreadable(all.error());
  NodeCounts c = CountNodes(*peers, *all);
  if (services_.access_rules) {
    std::optional<std::vector<types::ACLRule>> rules = services_.access_rules->ListACLs();
    // An empty optional means the read failed, unlike an empty list, which counts as 0. It carries
    // no error of its own, hence the fixed message.
    if (!rules) return unreadable(Error("access rules cannot be read"));
    c.acls = static_cast<int64_t>(rules->size());
  }
  if (ingress_store_) {
    auto services = ingress_store_->ListServices();
    if (!services) return unreadable(services.error());
    c.services = static_cast<int64_t>(services->size());
  }
  UserStoreAdapter users(store_);
  auto listed_users = users.ListUsers();
  if (!listed_users) return unreadable(listed_users.error());
  c.users = static_cast<int64_t>(listed_users->size());
  auto listed_teams = users.ListTeams();
  if (!listed_teams) return unreadable(listed_teams.error());
  c.teams = static_cast<int64_t>(listed_teams->size());
  return c;
}

}  // namespace velnor::api
