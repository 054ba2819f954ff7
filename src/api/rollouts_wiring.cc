/*
 * Connects the rollout handlers to the API object. InitRollouts wraps the store in one adapter
 * shared by the operator routes and the node routes, and builds the update-status handler beside
 * them. Requests reach those handlers with their caller described by RolloutCaller, and release
 * manifests are fetched through CurlManifestFetcher unless another fetcher was supplied.
 * AgentAutoUpdateConfig turns a stored node into the settings its agent is given.
 */
#include "api/rollouts_wiring.h"

#include "api/handler.h"
#include "api/rollout_store_adapter.h"
#include "auth/identity.h"
#include "metrics/http_client.h"
#include "store/parts/rollouts_ops.h"

namespace velnor::api {

rollouts::Caller RolloutCaller(const core::http::Request& r) {
  rollouts::Caller c;
  c.actor = auth::SessionUserID(r);
  auth::NodeIdentity node = auth::NodeIDFromContext(r.context());
  c.node_token = node.present;
  c.node_id = node.node_id;
  c.address = auth::ClientKey(r);
  // An empty client key is replaced, so the address is never blank.
  if (c.address.empty()) c.address = "unknown";
  return c;
}

rollouts::ManifestFetcher CurlManifestFetcher(std::string ca_file) {
  struct Lazy {
    std::once_flag once;
    std::unique_ptr<metrics::AsyncHttpClient> client;
    std::string ca_file;
  };
  // Every copy of the returned function shares this state and so one client. The client is made on
  // the first fetch, and call_once keeps two simultaneous first fetches from making two.
  auto lazy = std::make_shared<Lazy>();
  lazy->ca_file = std::move(ca_file);
  return [lazy](const std::string& url, Duration timeout, size_t max_body,
                std::function<void(Result<rollouts::FetchedBody>)> done) {
    std::call_once(lazy->once, [&] { lazy->client = std::make_unique<metrics::AsyncHttpClient>(lazy->ca_file); });
    lazy->client->Get(Context::Background(), url, {"Accept: application/json"}, timeout, max_body,
                      [done = std::move(done)](Result<metrics::HttpResponse> r) {
                        // Only a failed transfer is an error here. An answer such as 503 is passed
                        // on with its status for the receiver to judge.
                        if (!r) return done(Fail(r.error()));
                        done(rollouts::FetchedBody{r->status, std::move(r->body)});
                      });
  };
}

// A null node gives the default settings and leaves the version and rollout fields as constructed.
agent::AutoUpdateAgentConfig AgentAutoUpdateConfig(const types::Node* node) {
  agent::AutoUpdateAgentConfig c;
  store::NodeAutoUpdateConfig settings = node ? store::AutoUpdateConfigOf(*node) : store::NodeAutoUpdateConfig{};
  c.enabled = settings.enabled;
  c.strategy = settings.strategy;
  c.window = settings.window;
  c.pinned_version = settings.pinned_version;
  c.last_update_status = settings.last_update_status;
  if (settings.last_update_at) c.last_update_at = settings.last_update_at->UTC().FormatRFC3339();
  if (node != nullptr) {
    c.current_version = node->agent_version;
    c.current_rollout_id = node->current_rollout_id;
    c.current_rollout_status = node->current_rollout_status;
    c.rollout_target_version = node->rollout_target_version;
    c.rollout_dry_run = node->rollout_dry_run;
  }
  return c;
}

void Handler::InitRollouts(const HandlerOptions& opts) {
  auto store = std::make_shared<RolloutStoreAdapter>(store_);
  auto handlers = std::make_shared<RolloutHandlers>();
  handlers->api = std::make_shared<rollouts::RolloutAPI>(store, [](const core::http::Request& r) {
    rollouts::Caller c = RolloutCaller(r);
    return rollouts::Actor{c.actor, c.address};
  });
  rollouts::NodeHandlerOptions node_options;
  // A ping period of zero keeps the handlers' own default.
  if (services_.update_stream_ping.count() > 0) node_options.ping_interval = services_.update_stream_ping;
  handlers->nodes = rollouts::NewNodeHandlers(store, RolloutCaller, stop_, node_options);
  rollouts::UpdateStatusOptions status;
  status.manifest_url = opts.update_manifest_url;
  status.fetch = services_.manifest_fetch ? services_.manifest_fetch : CurlManifestFetcher();
  status.clock = services_.clock != nullptr ? services_.clock : &SystemClock();
  status.logger = logger_;
  handlers->update_status = rollouts::handleSystemUpdateStatus(std::move(status));
  // Stored last, once all the handlers are built.
  rollouts_ = std::move(handlers);
}

}  // namespace velnor::api
