// The API object: built once at start by NewHandlerWithOptions over the one
// store, it owns every sub-service of the API and the route table they are
// served from.
//
// Construction runs in a fixed order (NewHandlerWithOptions in
// handler.cc); the store-side needs of the areas arrive through
// HandlerServices (services.h), whose empty members are filled with the
// store's own services (store_services.h, agent_store_services.h).
//
// After construction the object is only read, from any number of request
// threads; sub-services guard their own state.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/dns_wiring.h"
#include "api/janitors.h"
#include "api/mesh_conn.h"
#include "api/relay_certs.h"
#include "api/rollouts_wiring.h"
#include "api/relay_store.h"
#include "relays/handlers.h"
#include "relays/health.h"
#include "ingress/handlers.h"
#include "agent/enroll.h"
#include "agent/heartbeat.h"
#include "api/agent_services.h"
#include "api/node_api.h"
#include "api/node_counts.h"
#include "api/policy_wiring.h"
#include "api/services.h"
#include "api/gateway_wiring.h"
#include "api/ingress_live_view.h"
#include "api/supervisor.h"
#include "auth/service.h"
#include "base/context.h"
#include "base/signal.h"
#include "base/time.h"
#include "core/health.h"
#include "core/http.h"
#include "core/log.h"
#include "core/mux.h"
#include "dns/handlers.h"
#include "gateways/handlers.h"
#include "meshca/handlers.h"
#include "meshca/service.h"
#include "metrics/common.h"
#include "metrics/host.h"
#include "metrics/observability.h"
#include "monitoring/handlers.h"
#include "policy/ban_manager.h"
#include "policy/firewall.h"
#include "policy/handlers.h"
#include "policy/quarantine.h"
#include "remotessh/api.h"
#include "remotessh/conn.h"
#include "remotessh/gateway.h"
#include "store/hybrid_store.h"
#include "sshca/service.h"
#include "system/handlers.h"
#include "store/metrics_history.h"
#include "threat/api.h"
#include "threat/incidents_api.h"
#include "threat/security_event.h"
#include "trust/service.h"
#include "types/agent.h"
#include "types/node.h"
#include "users/handlers.h"
#include "waf/engine.h"
#include "wafmgmt/api.h"
#include "wafmgmt/views.h"

namespace velnor::api {

class IPRateLimiter;

// A stream to service_id on node through the mesh (api/mesh_conn.h);
// family is "auto", "4"/"ipv4" or "6"/"ipv6". Errors name every mesh
// address tried.
using RemoteSSHPeerDialer = std::function<Result<std::unique_ptr<MeshConn>>(
    const Context& ctx, const types::Node& node, std::string_view service_id, std::string_view family)>;

struct HandlerOptions {
  std::string host_firewall_mode;
  bool host_firewall_ready = false;
  std::string external_host_ban_mode;
  bool external_host_ban_ready = false;
  RemoteSSHPeerDialer remote_ssh_peer_dialer;  // may be empty
  bool remote_ssh_require_supervisor_approval = false;
  Duration node_token_rotation_interval;  // zero: the authentication defaults
  Duration node_token_grace_interval;
  bool require_ca_kek = false;  // "require-ca-kek": no CA key in the clear, the SSH CA's included
  // The approval key's seed when no API token is configured; empty: a
  // random one made at start (approval tokens then end with the process).
  std::string supervisor_approval_secret;
  // The release manifest the system update status compares with.
  std::string update_manifest_url;
};

// Services of other areas, and the seams tests use. Empty members get the
// production default.
struct HandlerServices {
  std::shared_ptr<UserDirectory> users;
  std::shared_ptr<APITokenStore> api_tokens;
  std::shared_ptr<NodeDirectory> nodes;
  std::shared_ptr<PressureDetector> pressure;
  // The WAF block path (empty: WAF management's, built with the handler).
  std::shared_ptr<WAFBlockSink> waf_blocks;
  std::shared_ptr<WAFAuditLog> waf_audit;
  // The detector the pressure views read and feed (null: the process-wide
  // one).
  waf::PressureDetector* waf_pressure = nullptr;
  // The engine that stored rules are loaded into (null: the process-wide
  // one) and how reloads are paced (empty: the production pacing).
  waf::Engine* waf_engine = nullptr;
  std::optional<wafmgmt::ReloadPacing> waf_reload_pacing;
  // The agent protocol's setup keys and API tokens, node operations of
  // other areas, and auth keys (empty: the store's).
  std::shared_ptr<AgentCredentials> agent_credentials;
  std::shared_ptr<AgentNodeOps> agent_node_ops;
  std::shared_ptr<auth::AuthKeyMinter> auth_keys;
  // The node-token secret source of enrolment (empty: the random one).
  std::function<Result<std::string>()> node_token_source;
  // The readiness behind "/readyz"; empty: always ready.
  core::http::ReadinessFunc readiness;
  // The default administrator whom the bootstrap token is prepared for.
  std::string bootstrap_admin_email = "admin@velnor.local";
  // Time rules, the login throttle, the hashing pool and the throttle's
  // timers (null or empty: the process-wide ones).
  const Clock* clock = nullptr;
  auth::LoginThrottle* throttle = nullptr;
  std::shared_ptr<auth::TaskRunner> hash_runner;
  auth::DelayScheduler delay_scheduler;
  // Password and PIN hashing of the users API and the supervisor parts
  // (empty: bcrypt at cost 10).
  users::HashFunc secret_hash;
  // The device-auth janitor's sweep (null: the authentication service's
  // device requests).
  std::shared_ptr<DeviceAuthorizations> device_auth;
  // Exit routes and the stored access rules.
  std::shared_ptr<ExitRoutePolicy> exit_routes;
  std::shared_ptr<AccessRules> access_rules;
  // The site gateways' LAN resources and router exit access, and the mesh
  // quarantine list, that access documents read.
  std::shared_ptr<SiteGatewayPolicy> site_gateways;
  std::shared_ptr<policy::Quarantine> quarantine;
  // The host ban sets (null: built over nft when host protection is
  // ready and nft is on PATH, else none; the ban routes then refuse
  // changes).
  std::shared_ptr<policy::BanManager> ban_manager;
  // The relay area's store (empty: the one store's relay tables).
  std::shared_ptr<RelayStore> relay_store;
  std::shared_ptr<DefaultGroups> default_groups;
  // The live view of the ingress.
  std::shared_ptr<IngressLiveView> ingress_live;
  // The publishing domains' DNS test: its lookups, the host's interface
  // addresses (which host bans refuse too) and the environment the ingress
  // settings are read from (empty: the system's and the process's).
  std::shared_ptr<ingress::Resolver> ingress_resolver;
  ingress::InterfaceLister ingress_interfaces;
  ingress::EnvLookup ingress_env;
  // Name resolution of relay certificates (empty: the system resolver).
  HostResolver resolver;
  // The release manifest's fetch (empty: HTTPS through libcurl) and the
  // update-event stream's ping period (zero: 15 seconds).
  rollouts::ManifestFetcher manifest_fetch;
  Duration update_stream_ping;
  // The janitors' and the relay health checker's pacing (empty: real
  // tickers).
  JanitorTickerFactory janitor_tickers;
  JanitorTickerFactory relay_health_tickers;
};

class Handler {
 public:
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // The router: "/healthz", "/readyz", "/info" and the route table
  // (routes.h), built with the API object. The start-up adds "/metrics".
  std::shared_ptr<core::http::Mux> Mux() const { return mux_; }

  // Whether every check of r on its route answers from memory this moment,
  // so that it may run on an I/O thread (core::http::ServerOptions::
  // run_inline): a poll whose route's handler answers from its kept view
  // and whose credential authentication knows from memory. r's context
  // then carries what they saw, so that the answer is the one decided
  // here; r is left as it was otherwise. Reads no store, waits for nothing.
  bool AnswersAtOnce(core::http::Request& r) const;

  // The acting identity of r (what auth::SessionUserID gives). Handed to
  // the sub-services that record who acted.
  std::string sessionUserID(const core::http::Request& r) const;
  // The error answer of the API handlers: {"error": message} and a line
  // feed, "application/json". A body that cannot be written is logged as
  // "error_response_encode_failed".
  void sendError(core::http::ResponseWriter& w, int status, std::string_view message) const;

  // Stores a block the WAF reported (the WAF management's block path).
  void HandleLocalWAFBlock(const BlockRecord& block);
  // A failed or refused login: fed to the WAF's pressure detector; a
  // "block" verdict turns the client into a local WAF block, at most once
  // per address every 10 minutes.
  void handleAuthSecuritySignal(const auth::AuthSecuritySignal& signal);
  // True when an escalation of client_ip is due at now (and records it).
  bool shouldEscalateAuthWAF(std::string_view client_ip, Time now);

  // The mesh certificate authority; null when its construction failed
  // ("mesh_ca_init_failed"), and every caller then acts as without one.
  const std::shared_ptr<meshca::MeshCAService>& meshCAService() const { return mesh_ca_service_; }
  // The "/v1/mesh-ca" handlers over it (answering 503 without it).
  const meshca::Handlers& meshCAHandlers() const { return *mesh_ca_handlers_; }
  std::shared_ptr<const meshca::Handlers> meshCAHandlersPtr() const { return mesh_ca_handlers_; }
  // The SSH certificate authority loaded or created at start (its ca is null
  // when there is none) and the rotation id of its key: what enrolment and
  // heartbeat replies carry as "sshca_pubkey" and "sshca_rotation_id".
  const sshca::SSHCAState& sshca() const { return sshca_; }
  // The trust-health registry with its refresh, built after the SSH CA;
  // the heartbeat path, the trust janitor and "/v1/security/trust-health"
  // use it.
  trust::TrustHealthService& trustHealth() const { return *trust_health_; }

  // The store-health endpoints, GET only (else 405 "Method not allowed").
  // Each reports what it finds in a 200 body, whatever the databases'
  // state. "/v1/database/metrics": pool figures and side-store counters.
  // "/v1/database/health": "ok", "error", "circuit_open" or "unavailable"
  // for each database, and the node-address check. "/v1/system/integrity":
  // the full node integrity report, or the "store_unavailable" one.
  void handleDatabaseMetrics(core::http::ResponseWriter& w, core::http::Request& r) const;
  void handleDatabaseHealth(core::http::ResponseWriter& w, core::http::Request& r) const;
  void handleSystemIntegrity(core::http::ResponseWriter& w, core::http::Request& r) const;

  void SetHybridStore(std::shared_ptr<store::HybridStore> s) { hybrid_store_ = std::move(s); }
  // The metric store of the export (null without PostgreSQL), the history
  // reader of the charts and live cards (null without history) and the
  // host collector. Set once by the start-up, before the first request;
  // every view reads them at each request.
  void SetObservabilityStorage(metrics::HistoryStorage* s) { observability_storage_ = s; }
  void SetMonitoringHistory(store::MetricsHistoryReader* reader) { metrics_history_ = reader; }
  void SetHostTelemetry(metrics::Collector* c) { host_telemetry_ = c; }

  // Host telemetry, GET only (else 405 without a body). "/v1/telemetry/host":
  // the collector's snapshot (501 without one). The two history routes:
  // the host charts (?hours= 1..8760, ?buckets= 3..180, ?interface=), the
  // unavailable document without history. "/v1/telemetry/export": every
  // stored metric row streamed as a JSON array (501 without PostgreSQL).
  void handleHostTelemetry(core::http::ResponseWriter& w, core::http::Request& r) const;
  void handleHostTelemetryHistory(core::http::ResponseWriter& w, core::http::Request& r) const;
  void handleHostNetworkHistory(core::http::ResponseWriter& w, core::http::Request& r) const;
  void handleTelemetryExport(core::http::ResponseWriter& w, core::http::Request& r) const;
  // "/v1/nodes/<id>/telemetry", GET only: the node's last heartbeat stats
  // and inventory; 404 for no such node, 503 without a store.
  void handlePeerTelemetry(core::http::ResponseWriter& w, core::http::Request& r) const;

  // Users, roles and approvals: the built-in roles and session scopes, the
  // supervisor PIN and the approval gate, and the users API handlers.
  SupervisorService& supervisor() const { return *supervisor_; }
  const users::Handlers& userHandlers() const { return user_handlers_; }
  // Setup keys, API tokens and snapshots: the handlers of their routes.
  const system::Handlers& systemHandlers() const { return system_handlers_; }
  // The node area's handlers (administration, peers, install sessions).
  const NodeAPI& nodeAPI() const { return *node_api_; }
  // Rollouts and auto-update: the group and rollout API, the nodes'
  // auto-update handlers with the update-event stream, and the system
  // update status.
  const RolloutHandlers& rollouts() const { return *rollouts_; }
  // next behind supervisor approval for action (and its aliases), as the
  // route table puts it in front of unsafe methods.
  core::http::Handler requireSupervisorApproval(std::string action, core::http::Handler next) const {
    return supervisor_->requireSupervisorApproval(std::move(action), std::move(next));
  }
  core::http::Handler requireSupervisorApprovalWithAliases(std::string primary, std::vector<std::string> aliases,
                                                           core::http::Handler next) const {
    return supervisor_->requireSupervisorApprovalWithAliases(std::move(primary), std::move(aliases), std::move(next));
  }

  // The per-client limiter behind every rate-limited route (10 requests a
  // second, bursts of 20), one for the API object's lifetime.
  IPRateLimiter& adminRateLimiter() const { return *admin_rate_limiter_; }

  // The agent protocol's handlers: "/v1/enroll" and "/v1/heartbeat".
  const std::shared_ptr<agent::EnrollHandler>& enrollHandler() const { return enroll_handler_; }
  const std::shared_ptr<agent::HeartbeatHandler>& heartbeatHandler() const { return heartbeat_handler_; }
  // "/v1/auth/device/auth-key": POST only (405 "method not allowed"); reads
  // at most 16 KiB of body and mints behind the supervisor approval for
  // "add_relay:start" (alias "system:write") when the purpose is
  // "add_relay", directly otherwise.
  void authAuthKeyMint(core::http::ResponseWriter& w, core::http::Request& r) const;


  // A relay's mesh certificate for the public IP of its stored public
  // address (relay_certs.h has the rules and errors), and the current CA
  // certificate ("" without a mesh authority).
  Result<types::RelayRenewCertResponse> issueRelayCert(std::string_view relay_id) const;
  std::string getCurrentMeshCACert() const { return CurrentMeshCACert(mesh_ca_service_.get()); }
  // The relay area's store over the one store, and the auth keys of its
  // enrolment exchange (null without a store); built by the relay step.
  const std::shared_ptr<RelayStore>& relayStore() const { return relay_store_; }
  const std::shared_ptr<RelayAuthKeyMinter>& relayAuthKeys() const { return relay_auth_keys_; }
  // The relay handler set (EnrollExchange only with a store), the
  // rebalancer of the manual route and the health checker.
  const relays::Handlers& relayHandlers() const { return relay_handlers_; }
  const std::shared_ptr<relays::Rebalancer>& relayRebalancer() const { return relay_rebalancer_; }
  const std::shared_ptr<relays::HealthChecker>& relayHealthChecker() const { return relay_checker_; }

  // What the enrolment and heartbeat handlers are handed. Each reads the
  // API object's fields at every call.
  //
  // The node's exposure mode for its agent ("normal" for an unknown or
  // empty mode), stamped now; nullopt for an unknown node or a failed
  // lookup.
  std::optional<types::PeerExposureAgentConfig> exposureConfigForNode(std::string_view node_id) const;
  types::PeerExposureAgentConfig exposureConfigFor(const types::Node& node) const;
  // After a heartbeat was recorded: each of its "direct" mesh routes (exact
  // text) to a named peer is checked against the access rules; a pair no
  // rule explains records "mesh.direct_pair_no_policy" (once per pair in
  // six hours). Null stats do nothing.
  void observeHeartbeatRoutes(std::string_view node_id, const types::NodeStats* stats) const;
  // The SSH CA's authorized-keys line, "" without one.
  std::string sshcaPubkey() const { return sshca_.PublicKeyLine(); }
  // The SSH CA rotation id, the mesh CA rotation sequence and whether the
  // trust-remediation window is open; 0, 0 and false without CA records.
  int64_t sshcaRotationID() const;
  int64_t currentCARotationSeq() const;
  bool trustRemediationActive() const;

  // Ingress publishing's store over the one store (also its user and team
  // references); built by the resources step.
  const std::shared_ptr<class IngressPublishingStore>& ingressStore() const { return ingress_store_; }
  // The publishing handler set, built by the resources step.
  const ingress::Handlers& ingressHandlers() const { return ingress_handlers_; }
  // Whether the request's credential (its Authorization header, else the
  // session cookie as a bearer value) is a configured static token allowed
  // scope.
  bool ingressHasScope(const core::http::Request& r, std::string_view scope) const;
  // The ingress status view: live counters and the last ten minutes' byte
  // totals from the metric history read now (IngressStatus). Never fails.
  Result<ingress::IngressStatusSnapshot> ingressStatus(const Context& ctx) const;

  // Access policy: the ACL and team handlers, the access documents shared
  // by "/v1/acls/sync" and the node-token peer list, and the firewall
  // service with its handlers (null when its construction failed:
  // "firewall_service_init_failed", and its routes are then not served).
  const policy::Handlers& policyHandlers() const { return policy_handlers_; }
  const std::shared_ptr<AccessDocuments>& accessDocuments() const { return access_documents_; }
  const std::shared_ptr<policy::FirewallService>& firewallService() const { return firewall_service_; }
  const policy::FirewallHandlers* firewallHandlers() const {
    return firewall_handlers_ ? &*firewall_handlers_ : nullptr;
  }
  // A remediation order of another area through the firewall service;
  // "firewall service is not available" without one.
  Status executeRemediation(const types::RemediationRequest& req, std::string_view actor) const;
  // executeRemediation, with a failure logged ("security_remediation_failed")
  // and recorded as a "remediation_failed" security event before it is
  // returned unchanged.
  Status executeRemediationWithAudit(const types::RemediationRequest& req, std::string_view actor) const;
  // Stores e as a monitoring event (security_event.h); nothing without a
  // store, and a lost event is not reported.
  void recordSecurityEvent(const threat::SecurityEvent& e, std::string_view actor) const;
  // Mesh threat detection: the observation and remediation-policy handlers
  // with their detector, limiter and policy cache (built by InitThreat).
  const std::shared_ptr<threat::ObservationAPI>& threatAPI() const { return threat_api_; }
  // WAF management: the rules API with the engine reload, and block
  // ingestion with its escalation (built by InitWAF).
  const std::shared_ptr<wafmgmt::WAFManagement>& wafManagement() const { return waf_mgmt_; }
  // The WAF's blocks, bans, pressure, audit and ASN views (built by InitWAF).
  const std::shared_ptr<wafmgmt::WAFViews>& wafViews() const { return waf_views_; }
  // The mesh firewall's events, incidents and quarantine views and actions
  // (built by InitThreat).
  const std::shared_ptr<threat::IncidentsAPI>& incidentsAPI() const { return incidents_api_; }
  threat::MeshThreatDetector& meshThreatDetector() const { return *mesh_detector_; }

  // The event function handed to sub-services: each call stores one event
  // built with types::NewMonitoringEvent (store::AddEvent).
  const types::EventFunc& eventFunc() const { return events_; }
  // The monitoring handler set (events, acknowledgements, intelligence
  // views) and the "/v1/settings/telemetry" handler, built by
  // initMonitoring.
  const monitoring::Handlers& monitoringHandlers() const { return monitoring_handlers_; }
  // Mesh DNS administration and sync, and the default exit route.
  const dns::Handlers& dnsHandlers() const { return dns_handlers_; }
  // Router site gateways: pairing, gateway management, inventory reports,
  // the gateway policy and its apply reports.
  const gateways::Handlers& gatewayHandlers() const { return gateway_handlers_; }
  // The default exit route's service (never null after construction).
  const std::shared_ptr<ExitRouteService>& exitRouteService() const { return exit_route_service_; }
  const core::http::Handler& telemetrySettingsHandler() const { return telemetry_settings_; }

  // The monitoring summary's node figures, read from the store now: peers
  // and nodes as CountNodes counts them, then the numbers of access rules,
  // published services, users and teams. A read that fails fails the count
  // (marked types::ErrStoreUnavailable): no figure is shown as a zero that
  // could not be read.
  Result<NodeCounts> nodeCounts() const;

  // The steps of construction in the order they ran, each with whether its
  // sub-service is present afterwards.
  struct ConstructionStep {
    std::string name;
    bool present = false;
    bool operator==(const ConstructionStep&) const = default;
  };
  const std::vector<ConstructionStep>& construction() const { return construction_; }

  // Raises the stop signal of the background tasks: every janitor and the
  // relay health checker end, having run their task at most once more.
  void Close();
  // Whether an enabled access rule relates the two nodes through their
  // teams (any action; the reverse direction only for bidirectional
  // rules). True without a store or a rule store: a pair that cannot be
  // tested counts as related.
  bool trustPairHasPolicyRelationship(std::string_view a, std::string_view b) const;

  // For tests and the wiring of later areas.
  auth::AuthService& auth_service() const { return *auth_service_; }
  const std::shared_ptr<store::HybridStore>& store() const { return store_; }
  const std::shared_ptr<store::HybridStore>& hybrid_store() const { return hybrid_store_; }
  const HandlerServices& services() const { return services_; }
  const std::vector<std::string>& relays() const { return relays_; }
  const std::string& primary_token() const { return primary_token_; }
  const std::string& host_firewall_mode() const { return host_firewall_mode_; }
  bool host_firewall_ready() const { return host_firewall_ready_; }
  const std::string& external_host_ban_mode() const { return external_host_ban_mode_; }
  bool external_host_ban_ready() const { return external_host_ban_ready_; }
  bool remote_ssh_require_supervisor_approval() const { return remote_ssh_require_supervisor_approval_; }
  // The browser SSH gateway; null when its key could neither be loaded nor
  // made ("remote_ssh_gateway_disabled"), and remote SSH is then
  // unavailable.
  const std::shared_ptr<remotessh::RemoteSSHGateway>& remoteSSHGateway() const { return remote_ssh_gateway_; }
  // The "/v1/remote-access/ssh/" handlers over the gateway (which may be
  // null) and the store.
  const remotessh::RemoteSSHAPI& remoteSSHAPI() const { return *remote_ssh_api_; }
  core::StructuredLogger& logger() const { return *logger_; }
  metrics::Metrics* metrics() const { return metrics_; }
  store::MetricsHistoryReader* metrics_history() const { return metrics_history_; }
  metrics::Collector* host_telemetry() const { return host_telemetry_; }
  metrics::HistoryStorage* observability_storage() const { return observability_storage_; }
  const std::shared_ptr<StopSignal>& stop() const { return stop_; }

 private:
  friend std::unique_ptr<Handler> NewHandlerWithOptions(std::shared_ptr<store::HybridStore>, std::string_view,
                                                        std::string_view, std::vector<std::string>,
                                                        metrics::Metrics*, core::Logger*, Duration,
                                                        HandlerOptions, HandlerServices);
  Handler() = default;
  void InitAuthService(std::string_view api_token, std::string_view api_tokens, Duration bootstrap_token_ttl,
                       const HandlerOptions& opts);
  void InitBootstrapToken();
  void InitMeshCA();
  void InitSSHCA(const HandlerOptions& opts);
  void InitUsers(const HandlerOptions& opts);
  void InitTrustHealth();
  void InitSystem();
  void StartBackgroundJanitors();
  void Step(std::string_view name, bool present) { construction_.push_back({std::string(name), present}); }
  // Stores an event built elsewhere (store::AddEvent); a lost event is not
  // reported.
  void recordEvent(const types::MonitoringEvent& e) const;
  void InitPeers();
  // The gateway over the store, with the event recorder and the mesh
  // dialer of the options.
  void InitRemoteSSHGateway(const HandlerOptions& opts);
  // The remote SSH handlers; the gateway's validator is theirs.
  void InitRemoteSSHAPI();
  void InitNodes();
  void InitRollouts(const HandlerOptions& opts);
  void InitMonitoring();
  void InitDNS();
  void InitGateways();
  // Ensures the "All" group and its default rule; true when the group is
  // there.
  bool InitDefaultGroups();
  void InitPolicy();
  void InitFirewall();
  void InitThreat();
  // WAF management over the store, the firewall service and the policy
  // cache; its first engine reload is asked for at the end of construction.
  void InitWAF();
  void InitResources();
  // The relay store and minter, the handler set, the rebalancer and the
  // relay health checker: a check every 30 seconds, the first 30 seconds
  // after start, until the stop signal.
  void InitRelays();

  std::shared_ptr<store::HybridStore> store_;
  std::shared_ptr<store::HybridStore> hybrid_store_;
  types::EventFunc events_;
  monitoring::Handlers monitoring_handlers_;
  dns::Handlers dns_handlers_;
  gateways::Handlers gateway_handlers_;
  std::shared_ptr<ExitRouteService> exit_route_service_;
  core::http::Handler telemetry_settings_;
  std::shared_ptr<auth::AuthService> auth_service_;
  std::shared_ptr<meshca::MeshCAService> mesh_ca_service_;
  std::shared_ptr<meshca::Handlers> mesh_ca_handlers_ = std::make_shared<meshca::Handlers>(nullptr);
  sshca::SSHCAState sshca_;
  std::shared_ptr<trust::TrustHealthService> trust_health_;
  // The device-authorisation sweep (5 minutes), the exit-route reconcile
  // and the trust janitor (30 seconds each), until stop_ fires.
  std::vector<std::unique_ptr<Janitor>> janitors_;
  std::shared_ptr<RelayStore> relay_store_;
  std::shared_ptr<RelayAuthKeyMinter> relay_auth_keys_;
  relays::Handlers relay_handlers_;
  std::shared_ptr<relays::Rebalancer> relay_rebalancer_;
  std::shared_ptr<relays::HealthChecker> relay_checker_;
  std::unique_ptr<Janitor> relay_health_;
  std::shared_ptr<class IngressPublishingStore> ingress_store_;
  ingress::Handlers ingress_handlers_;
  std::shared_ptr<AccessDocuments> access_documents_;
  std::shared_ptr<PolicyStoreAdapter> policy_store_;
  policy::Handlers policy_handlers_;
  std::shared_ptr<policy::FirewallService> firewall_service_;
  std::optional<policy::FirewallHandlers> firewall_handlers_;
  std::shared_ptr<threat::MeshThreatDetector> mesh_detector_;
  std::shared_ptr<threat::ObserveRateLimiter> observe_limiter_;
  std::shared_ptr<threat::RemediationPolicyCache> remediation_policy_;
  std::shared_ptr<threat::ObservationAPI> threat_api_;
  std::shared_ptr<wafmgmt::WAFManagement> waf_mgmt_;
  std::shared_ptr<wafmgmt::WAFViews> waf_views_;
  std::shared_ptr<threat::IncidentsAPI> incidents_api_;
  std::vector<ConstructionStep> construction_;
  std::shared_ptr<class EnrollmentTransaction> enrollment_;
  std::shared_ptr<agent::EnrollHandler> enroll_handler_;
  std::shared_ptr<agent::HeartbeatHandler> heartbeat_handler_;
  metrics::Metrics* metrics_ = nullptr;
  store::MetricsHistoryReader* metrics_history_ = nullptr;
  metrics::Collector* host_telemetry_ = nullptr;
  metrics::HistoryStorage* observability_storage_ = nullptr;
  std::shared_ptr<class MonitoringLiveProvider> live_provider_;
  std::vector<std::string> relays_;
  std::unique_ptr<core::Logger> own_logger_;
  core::StructuredLogger* logger_ = nullptr;
  std::string primary_token_;
  // When each client address was last escalated to the WAF.
  std::mutex correlator_mu_;
  std::map<std::string, Time> last_escalated_;
  std::string host_firewall_mode_;
  bool host_firewall_ready_ = false;
  std::string external_host_ban_mode_;
  bool external_host_ban_ready_ = false;
  bool remote_ssh_require_supervisor_approval_ = false;
  RemoteSSHPeerDialer remote_ssh_peer_dialer_;
  std::shared_ptr<remotessh::Store> remote_ssh_store_;
  std::shared_ptr<remotessh::RemoteSSHGateway> remote_ssh_gateway_;
  std::shared_ptr<remotessh::RemoteSSHAPI> remote_ssh_api_;
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
  HandlerServices services_;
  std::shared_ptr<SupervisorService> supervisor_;
  users::Handlers user_handlers_;
  system::Handlers system_handlers_;
  std::shared_ptr<const NodeAPI> node_api_;
  std::shared_ptr<const RolloutHandlers> rollouts_;
  std::shared_ptr<core::http::Mux> mux_;
  std::shared_ptr<IPRateLimiter> admin_rate_limiter_;
  std::shared_ptr<class ScopeCache> scope_cache_;
  struct SignalTarget {
    explicit SignalTarget(Handler* h) : handler(h) {}
    std::mutex mu;
    Handler* handler;
  };
  std::shared_ptr<SignalTarget> signal_target_ = std::make_shared<SignalTarget>(this);
};

// Builds the Handler over store (required). api_token is trimmed;
// api_tokens is passed on as given; relay entries are trimmed and blank ones
// dropped. metrics may be null (nothing is counted); a null logger gets a
// "coordinator" logger on standard output. A failing authentication service
// ends the process ("auth_service_init_error", "auth_service_error").
std::unique_ptr<Handler> NewHandlerWithOptions(std::shared_ptr<store::HybridStore> store, std::string_view api_token,
                                               std::string_view api_tokens, std::vector<std::string> relays,
                                               metrics::Metrics* metrics, core::Logger* logger,
                                               Duration bootstrap_token_ttl, HandlerOptions opts,
                                               HandlerServices services = {});

// Fills the empty members of services with the store's own services.
HandlerServices DefaultServices(std::shared_ptr<store::HybridStore> store, HandlerServices services);

// The guard of the session and logout routes: a live session is required
// (else 401 with the code "UNAUTHORIZED") and its user becomes the acting
// identity. Without an authentication service nobody passes.
core::http::Handler RequireSession(auth::AuthService* svc, core::http::Handler next);


// True when r's socket peer is a loopback address (the coordinator's own
// host); such requests record no session anomaly.
bool ShouldSkipSessionAnomalyForLoopback(const core::http::Request& r);

}  // namespace velnor::api
