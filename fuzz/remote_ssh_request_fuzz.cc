// What operators send to the remote SSH API, cut from the fuzz data at NUL
// bytes: a method, a path and a body for each handler over a memory store
// with one ready node and a gateway without a mesh path; then the same
// body as a stored policy document, and as terminal output split across
// two reads. Checks that no answer is a 5xx other than the specified 502
// (no mesh path) and 503, and that stored policies always validate again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_testing.h"
#include "remotessh/api.h"
#include "remotessh/ssh_client.h"
#include "remotessh/testing.h"

namespace {

using namespace velnor;
using namespace velnor::remotessh;

std::vector<std::string> Cut(std::string_view data) {
  std::vector<std::string> out;
  size_t at = 0;
  while (out.size() < 3) {
    size_t nul = data.find('\0', at);
    out.emplace_back(data.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
    if (nul == std::string_view::npos) break;
    at = nul + 1;
  }
  while (out.size() < 3) out.emplace_back();
  return out;
}

struct World {
  World() {
    store = std::make_shared<MemoryStore>();
    store->users = {TestUser("user-1")};
    store->teams = {TestTeam("team", {"user-1"}, {"node-1"})};
    gw = RemoteSSHGateway::newRemoteSSHGateway(store, nullptr, {});
    types::Node n;
    n.id = "node-1";
    n.mesh_ip = "100.64.0.2";
    types::NodeStats stats;
    types::AgentCapabilities caps;
    caps.supports_remote_ssh = caps.remote_ssh_enabled = true;
    caps.remote_ssh_port = 22022;
    caps.remote_ssh_host_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
    caps.remote_ssh_gateway_key_fingerprints = std::vector<std::string>{remoteSSHGatewayKeyFingerprint(gw->publicKeyLine())};
    stats.capabilities = caps;
    n.stats = stats;
    store->nodes = {n};
    RemoteSSHAPIOptions o;
    o.store = store;
    o.gateway = gw;
    o.actor = [](const core::http::Request&) { return std::string("user-1"); };
    api = std::make_shared<RemoteSSHAPI>(std::move(o));
  }
  std::shared_ptr<MemoryStore> store;
  std::shared_ptr<RemoteSSHGateway> gw;
  std::shared_ptr<RemoteSSHAPI> api;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  auto parts = Cut(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string path = "/" + parts[1];
  for (char& c : path) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '?' || c == '#') c = '_';
  }
  using H = void (RemoteSSHAPI::*)(core::http::ResponseWriter&, core::http::Request&) const;
  const H handlers[] = {&RemoteSSHAPI::handleRemoteSSHPolicy, &RemoteSSHAPI::handleRemoteSSHNodeAccess,
                        &RemoteSSHAPI::handleRemoteSSHGatewayKey, &RemoteSSHAPI::handleRemoteSSHHostKeyItem,
                        &RemoteSSHAPI::handleRemoteSSHSessions, &RemoteSSHAPI::handleRemoteSSHSessionItem};
  const char* prefixes[] = {"/v1/remote-access/ssh/policy", "/v1/remote-access/ssh/nodes",
                            "/v1/remote-access/ssh/gateway-key", "/v1/remote-access/ssh/host-keys",
                            "/v1/remote-access/ssh/sessions", "/v1/remote-access/ssh/sessions"};
  for (size_t i = 0; i < std::size(handlers); i++) {
    // A target the server cannot parse is answered 400 before any handler.
    core::http::Request probe;
    if (!core::http::SetRequestTarget(probe, prefixes[i] + path)) continue;
    auto r = core::http::testing::NewRequest(parts[0].empty() ? "GET" : "POST", prefixes[i] + path, parts[2]);
    if (!parts[0].empty()) r.method = parts[0].substr(0, 8);
    core::http::testing::ResponseRecorder rec;
    ((*w->api).*handlers[i])(rec, r);
    if (rec.code >= 500 && rec.code != 502 && rec.code != 503) std::abort();
  }
  // The body as a stored document: what loads always saves again, unless
  // it is the open policy without restrictions.
  w->store->config[std::string(kRemoteSSHPolicyKey)] = parts[2];
  auto p = loadRemoteSSHPolicyConfig(w->store.get());
  auto again = migrateRemoteSSHPolicyConfig(p);
  auto first = json::Encode(p), second = json::Encode(again);
  if (first.has_value() != second.has_value() || (first && *first != *second)) std::abort();
  // Terminal output split at an arbitrary point keeps its bytes.
  size_t cut = parts[1].size() % (parts[2].size() + 1);
  auto [whole, tail] = splitIncompleteUTF8("", std::string_view(parts[2]).substr(0, cut));
  auto [rest, end] = splitIncompleteUTF8(tail, std::string_view(parts[2]).substr(cut));
  if (whole + rest + end != parts[2] || tail.size() > 3 || end.size() > 3) std::abort();
  return 0;
}
