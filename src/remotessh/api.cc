/*
 * Serves the HTTP endpoints of browser SSH: the access policy, access per node, the gateway key,
 * host key pins, and the sessions with their input and event stream. Handlers check the request
 * against the store and the policy, then hand session work to the gateway, which owns the live
 * sessions. Creating a session runs a chain of admission checks, and validateRemoteSSHSession
 * repeats most of them against fresh records for a session that already exists. An unreachable
 * store is kept apart from a refusal throughout and answered with 503. Policy writes share one
 * mutex, and sessions are rechecked or expired only after it is released.
 */
#include "remotessh/api.h"

#include <algorithm>
#include <optional>

#include "base/json.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/timer.h"
#include "core/http_json.h"
#include "remotessh/gateway_key.h"
#include "remotessh/host_keys.h"
#include "remotessh/policy.h"
#include "types/addressing.h"

namespace velnor::remotessh {
namespace {

using core::http::Request;
using core::http::ResponseWriter;

// These prefixes end in a slash, so what parseRemoteSSHItemPath leaves after them begins with the
// item's id.
constexpr std::string_view kNodesPrefix = "/v1/remote-access/ssh/nodes/";
constexpr std::string_view kHostKeysPrefix = "/v1/remote-access/ssh/host-keys/";
constexpr std::string_view kSessionsPrefix = "/v1/remote-access/ssh/sessions/";
// Limits in bytes on how much of a request body is read, one for each kind of request.
constexpr int64_t kPolicyBodyMax = 65536, kSmallBodyMax = 8192, kCreateBodyMax = 32768, kInputBodyMax = 69632;

// Sends the error object shared by these endpoints. The text goes out under both "error" and
// "message", so a client may read either, while code is the stable value to branch on.
void sendRemoteSSHError(ResponseWriter& w, int status, std::string_view message, std::string_view code) {
  std::string body;
  json::Writer jw(&body);
  jw.BeginObject();
  jw.Key("code");
  jw.String(code);
  jw.Key("error");
  jw.String(message);
  jw.Key("message");
  jw.String(message);
  jw.EndObject();
  body.push_back('\n');
  w.header().Set("Content-Type", "application/json");
  // Tells clients to wait five seconds before trying again. It must be set before WriteHeader,
  // after which headers can no longer change.
  if (status == 503) w.header().Set("Retry-After", "5");
  w.WriteHeader(status);
  w.Write(body);
}

// Tests the error's identity, not its text, so wrapping an error must keep ErrStoreUnavailable or
// an outage will be taken for a refusal.
bool isOutage(const Error& err) { return Is(err, ErrStoreUnavailable); }

// What the validator says of an outage: a fixed text that keeps its
// identity, so that the gateway expires nothing and the handler answers 503.
Error authorizationStoreUnavailable() {
  return WrapWith(ErrStoreUnavailable, "remote SSH authorization store unavailable");
}

// Encodes before anything is written, so that a failed encoding can still be answered with a 500.
template <typename T>
void sendJSON(ResponseWriter& w, int status, const T& v) {
  auto body = json::Encode(v);
  if (!body) return sendRemoteSSHError(w, 500, "internal server error", "INTERNAL");
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(*body + "\n");
}

void sendOK(ResponseWriter& w) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write("{\"ok\":true}\n");
}

void methodNotAllowed(ResponseWriter& w) { sendRemoteSSHError(w, 405, "method not allowed", "METHOD_NOT_ALLOWED"); }

// False when the part of the body within max isn't valid JSON for T; the caller writes the answer.
template <typename T>
bool decodeBody(Request& r, int64_t max, T& out) {
  return static_cast<bool>(json::Decode(core::httpjson::ReadBodyPrefix(r.body.get(), max), out));
}

// Accepts a person's login and refuses API tokens. The actor is trimmed first, so leading spaces
// can't hide the "api_token:" prefix.
bool validRemoteSSHInteractiveActor(std::string_view actor) {
  actor = TrimSpace(actor);
  return !actor.empty() && !actor.starts_with("api_token:");
}

// Only the operator who requested a session may use it. An empty actor is refused first, as it
// would otherwise match a session with an empty requested_by.
bool remoteSSHActorCanUseSession(std::string_view actor, const types::RemoteSSHSession& s) {
  actor = TrimSpace(actor);
  return !actor.empty() && actor == TrimSpace(s.requested_by);
}

// The value of one hex digit in either case, or -1 for any other character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent escapes in a path segment: "a%20b" becomes "a b". A plus sign stays a plus sign,
// and a broken escape gives nullopt instead of a partial text.
std::optional<std::string> pathUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must be present: in "a%2" the percent sign is at 1 and the size is 3, so 1 + 2
    // >= 3 refuses it.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%41" this is 4 * 16 + 1 = 65, the letter A.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool isPlatform(const types::Node& n) { return n.kind == types::kNodeKindPlatform; }

// The policy list without node_id, normalised again.
json::List<std::string> remoteSSHListRemove(const std::vector<std::string>& list, std::string_view node_id) {
  std::vector<std::string> kept;
  for (const auto& v : list) {
    std::string_view t = TrimSpace(v);
    // Both sides are trimmed, so an entry stored with spaces around it is removed too.
    if (!t.empty() && t != TrimSpace(node_id)) kept.emplace_back(t);
  }
  return normalizeRemoteSSHList(kept);
}

struct NodeAccessRequest {
  // Optional, so that a body without the field can be refused instead of being read as false.
  std::optional<bool> enabled;
};
VELNOR_JSON(NodeAccessRequest, F("enabled", &NodeAccessRequest::enabled))

// One open event stream: a subscription written to a detached response,
// holding no thread while idle. It lives through the callbacks it
// registered; End drops them.
class SessionEventStream : public std::enable_shared_from_this<SessionEventStream> {
 public:
  SessionEventStream(RemoteSSHSubscription sub, std::shared_ptr<core::http::ResponseStream> out, Duration keepalive)
      : sub_(std::move(sub)), out_(std::move(out)), keepalive_(keepalive) {}

  // Needs the object to be owned by a shared_ptr already. The OnDone callback holds the stream,
  // and is registered without mu_ held because it leads to End, which locks mu_.
  void Start() {
    auto self = shared_from_this();
    Registration done = out_->context().OnDone([self] { self->End(); });
    {
      std::lock_guard lock(mu_);
      // The response may have finished before its registration was stored. End has then already
      // run, and done is simply dropped on return.
      if (ended_) return;
      done_reg_ = std::move(done);
    }
    ScheduleKeepalive();
    Arm();
  }

  // May be called from several callbacks; only the first call does anything. Dropping the
  // registrations breaks the cycle in which the stream holds callbacks that hold the stream.
  void End() {
    std::function<void()> cancel;
    Registration ready, done, ping;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      // Moved into locals so that they are destroyed after mu_ is released, not under it.
      cancel = std::move(sub_.cancel);
      ready = std::move(ready_reg_);
      done = std::move(done_reg_);
      ping = std::move(ping_reg_);
    }
    // End can run inside a publish, under the gateway's mutex (a queue's
    // waiter), and cancelling takes that mutex: it runs on the timer thread.
    if (cancel) RunAfter(Duration(), std::move(cancel)).Release();
    out_->Close();
  }

 private:
  bool Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  // Waits for the queue to have something to read, holding no thread meanwhile. Each wait leads to
  // at most one Drain, which decides whether to wait again.
  void Arm() {
    if (out_->Closed()) return End();
    uint64_t wait;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      // Numbers this wait. The callback may fire before OnReady has returned, and the Drain it
      // starts may already have armed a newer wait.
      wait = ++waits_;
    }
    auto self = shared_from_this();
    Registration ready = sub_.events->OnReady([self] {
      // The drain runs through the response stream. If that no longer accepts work, nothing else
      // would continue this chain, so the stream is ended.
      if (!self->out_->Run([self] { self->Drain(); })) self->End();
    });
    std::lock_guard lock(mu_);
    // Stored only while this is still the newest wait; otherwise an old registration would
    // replace, and so drop, the live one. An unused one is destroyed after the lock, as it was
    // declared before it.
    if (!ended_ && wait == waits_) ready_reg_ = std::move(ready);
  }
  // Writes all that is queued, then arms again only once the output has drained, so a slow client
  // isn't sent more before it has taken what it was given.
  void Drain() {
    if (Ended()) return;
    bool wrote = false;
    while (auto e = sub_.events->TryPop()) {
      // Write errors are the stream's end, which OnDone reports.
      out_->WriteShared(e->frame());
      wrote = true;
    }
    // A closed queue ends the stream only on a pass that found nothing to write. Events queued
    // just before the close are therefore still sent, and the next pass ends it.
    if (!wrote && sub_.events->Closed()) return End();
    if (!wrote) return Arm();
    auto self = shared_from_this();
    out_->OnDrained([self] { self->Arm(); });
  }
  // Sends one ping and schedules the next from within the timer callback. The weak pointer lets
  // the stream go while a ping is pending.
  void ScheduleKeepalive() {
    std::weak_ptr<SessionEventStream> weak = shared_from_this();
    Registration reg = RunAfter(keepalive_, [weak] {
      auto self = weak.lock();
      if (!self || self->Ended()) return;
      // A line that starts with a colon is a comment in server-sent events: clients ignore it, but
      // it keeps an idle connection in use.
      self->out_->Write(": keepalive\n\n");
      self->ScheduleKeepalive();
    });
    std::lock_guard lock(mu_);
    // After End the new registration isn't stored but dropped on return, so no ping is left
    // behind.
    if (!ended_) ping_reg_ = std::move(reg);
  }

  RemoteSSHSubscription sub_;
  std::shared_ptr<core::http::ResponseStream> out_;
  Duration keepalive_;
  // Guards ended_, waits_, the registrations and the taking of sub_.cancel. It isn't held while
  // calling into the queue or the response, whose callbacks lock it again.
  std::mutex mu_;
  // Goes from false to true once and never back.
  bool ended_ = false;
  // The number of the newest wait, compared in Arm.
  uint64_t waits_ = 0;
  Registration ready_reg_, done_reg_, ping_reg_;
};

}  // namespace

// Splits the path after prefix into an item id and an action: "abc/close/" gives "abc" and
// "close", and "abc" alone gives an empty action. A path without the prefix gives two empty texts.
// Segments after the second are ignored.
std::pair<std::string, std::string> parseRemoteSSHItemPath(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return {};
  std::string_view rest = path.substr(prefix.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  auto parts = Split(std::string(rest), "/");
  std::string first, second;
  if (!parts.empty()) {
    // Unescaped only after the split, so an id holding "%2F" stays in one piece. A broken escape
    // gives an empty id, which the handlers answer with 404.
    auto un = pathUnescape(parts[0]);
    first = un ? std::string(TrimSpace(*un)) : "";
  }
  if (parts.size() > 1) second = std::string(TrimSpace(parts[1]));
  return {first, second};
}

RemoteSSHAPI::RemoteSSHAPI(RemoteSSHAPIOptions o)
    : o_(std::move(o)), clock_(o_.clock != nullptr ? o_.clock : &SystemClock()) {}

// Events are recorded only when there is both a store and a recorder; otherwise the call does
// nothing.
void RemoteSSHAPI::recordRemoteSSHEvent(std::string_view type, std::string_view severity, std::string_view actor,
                                        std::string_view resource, std::string_view detail) const {
  if (o_.store && o_.record) o_.record(type, severity, actor, resource, detail);
}

// Gathers the policy with all that is derived from it: host keys, the usernames allowed on each
// node, and the gateway key. A failed read of any part that reports errors fails the whole answer,
// so no partial picture is sent.
Result<types::RemoteSSHPolicyResponse> RemoteSSHAPI::remoteSSHPolicyResponse() const {
  types::RemoteSSHPolicyResponse out;
  Store* store = o_.store.get();
  VELNOR_ASSIGN_OR_RETURN(out.policy, readRemoteSSHPolicyConfig(store));
  out.require_supervisor_approval = o_.require_supervisor_approval;
  std::map<std::string, types::RemoteSSHHostKeyPin> pins;
  std::vector<types::Node> nodes;
  std::vector<types::Team> teams;
  std::vector<types::User> users;
  if (store != nullptr) {
    VELNOR_ASSIGN_OR_RETURN(pins, store->LoadHostKeyPins());
    VELNOR_ASSIGN_OR_RETURN(nodes, store->ListNodes());
    VELNOR_ASSIGN_OR_RETURN(teams, store->ReadTeams());
    users = store->ListUsers();
  }
  for (const auto& n : nodes) {
    std::string id(TrimSpace(n.id));
    std::string kind = types::NormalizeNodeKind(n.kind);
    if (id.empty() || (kind != "core" && kind != "peer")) continue;
    // A ready node without a stored pin is shown as awaiting approval with the key it reports. The
    // entry exists only in this answer; nothing is saved. The readiness check also ensures that
    // stats and capabilities are there to be read.
    if (!pins.contains(id) && nodeRemoteSSHReady(n)) {
      std::string key(TrimSpace(n.stats->capabilities->remote_ssh_host_key));
      if (auto fp = remoteSSHHostKeyFingerprint(key)) {
        types::RemoteSSHHostKeyPin p;
        p.node_id = id;
        p.pending_host_key = key;
        p.pending_fingerprint = *fp;
        p.status = std::string(types::kHostKeyStatusApprovalRequired);
        pins[id] = std::move(p);
      }
    }
    // Done for nodes that aren't ready as well, since the usernames follow from the policy and not
    // from the node's state.
    auto names = remoteSSHPolicyUsernamesForNode(teams, users, out.policy, id);
    if (!names.empty()) out.node_usernames[id] = std::move(names);
  }
  // The map yields the pins ordered by node id, so stored and pending ones are mixed in one steady
  // order.
  for (auto& [id, p] : pins) out.host_keys.push_back(std::move(p));
  VELNOR_ASSIGN_OR_RETURN(out.gateway_key, readRemoteSSHGatewayKeyStatus(store, now()));
  return out;
}

// The cause goes to the log under op, while the client gets a fixed text without details of the
// store.
void RemoteSSHAPI::sendStoreUnavailable(ResponseWriter& w, std::string_view op, const Error& err) const {
  if (o_.logger != nullptr) o_.logger->Warn("remote_ssh_store_unavailable", {{"op", op}, {"error", err}});
  sendRemoteSSHError(w, 503, "store unavailable", "STORE_UNAVAILABLE");
}

void RemoteSSHAPI::sendPolicyResponse(ResponseWriter& w) const {
  auto resp = remoteSSHPolicyResponse();
  if (!resp) return sendStoreUnavailable(w, "policy_response", resp.error());
  sendJSON(w, 200, *resp);
}

// Whether the node could take a session now: it has a usable address, reports remote SSH as
// supported and enabled on a valid port, and reports a host key that can be fingerprinted.
bool RemoteSSHAPI::nodeRemoteSSHReady(const types::Node& node) const {
  if (!remoteSSHNodeAddressFamilyAvailable(node, "auto")) return false;
  if (!node.stats || !node.stats->capabilities) return false;
  const auto& c = *node.stats->capabilities;
  return c.supports_remote_ssh && c.remote_ssh_enabled && c.remote_ssh_port > 0 &&
         remoteSSHHostKeyFingerprint(c.remote_ssh_host_key).has_value();
}

// Succeeds when the node reports the fingerprint of the current gateway key. After that key
// changes, a node is refused until its reported list holds the new fingerprint.
Status RemoteSSHAPI::ensureRemoteSSHGatewayKeyAcknowledged(const types::Node& node) const {
  if (!o_.store) return Fail("remote SSH gateway key store unavailable");
  if (!node.stats || !node.stats->capabilities) return Fail("remote SSH gateway key is not acknowledged by this peer");
  std::string fp;
  if (auto st = remoteSSHGatewayKeyStatus(o_.store.get(), now())) fp = std::string(TrimSpace(st->fingerprint));
  // The running gateway's own key is the fallback when the store yields no fingerprint.
  if (fp.empty() && o_.gateway) fp = remoteSSHGatewayKeyFingerprint(o_.gateway->publicKeyLine());
  if (fp.empty()) return Fail("remote SSH gateway key is unavailable");
  const auto& fps = node.stats->capabilities->remote_ssh_gateway_key_fingerprints;
  if (std::any_of(fps.begin(), fps.end(), [&](const std::string& f) { return TrimSpace(f) == fp; })) return Ok();
  return Fail("remote SSH gateway key is not acknowledged by this peer");
}

// Decides whether an existing session may go on, reading the node and the policy afresh. A plain
// failure means that permission is gone; an outage keeps its mark, so a caller can tell "no" from
// "can't tell".
Status RemoteSSHAPI::validateRemoteSSHSession(const types::RemoteSSHSession& s) const {
  Store* store = o_.store.get();
  if (store == nullptr) return Fail("remote SSH authorization store unavailable");
  // Logs the store's real error with the session id, then returns the fixed outage error in its
  // place.
  auto outage = [&](const Error& err) -> Status {
    if (o_.logger != nullptr) {
      o_.logger->Warn("remote_ssh_store_unavailable", {{"op", "revalidate"}, {"session_id", s.id}, {"error", err}});
    }
    return Fail(authorizationStoreUnavailable());
  };
  auto node = store->GetNode(TrimSpace(s.node_id));
  if (!node) return outage(node.error());
  if (!*node) return Fail("remote SSH peer no longer exists");
  if (isPlatform(**node)) return Fail("platform nodes do not support remote SSH");
  auto read = readRemoteSSHPolicyConfig(store);
  if (!read) return outage(read.error());
  const types::RemoteSSHPolicy& policy = *read;
  if (!remoteSSHNodeEnabledByPolicy(policy, (*node)->id)) return Fail("remote SSH is disabled on this peer");
  if (!nodeRemoteSSHReady(**node)) return Fail("remote SSH is no longer enabled on this peer");
  // Checked for the family this session uses: a node may still be reachable in general, but no
  // longer over that one.
  if (!remoteSSHNodeAddressFamilyAvailable(**node, s.address_family)) {
    return Fail("remote SSH address family is no longer available on this peer");
  }
  VELNOR_RETURN_IF_ERROR(ensureRemoteSSHGatewayKeyAcknowledged(**node));
  std::string actor(TrimSpace(s.requested_by));
  if (auto st = authorizeRemoteSSHOperator(store, actor, **node, s.username, policy); !st) {
    // Authorization can fail for either reason: an outage is replaced by the fixed error, while a
    // refusal is returned with its own text.
    return isOutage(st.error()) ? outage(st.error()) : st;
  }
  auto trusted = ensureRemoteSSHHostKeyTrusted(store, o_.record, **node, actor, now());
  if (!trusted && isOutage(trusted.error())) return outage(trusted.error());
  return trusted;
}

// GET shows the policy and PUT replaces it as a whole. Both answer with the full response, built
// again from the store.
void RemoteSSHAPI::handleRemoteSSHPolicy(ResponseWriter& w, Request& r) const {
  if (r.method == "GET") return sendPolicyResponse(w);
  if (r.method != "PUT") return methodNotAllowed(w);
  types::RemoteSSHPolicy p;
  if (!decodeBody(r, kPolicyBodyMax, p)) return sendRemoteSSHError(w, 400, "invalid json", "INVALID_JSON");
  {
    // The lock covers just the save. It is released before the sessions are rechecked and the
    // answer is built.
    MutexLock lock(remoteSSHPolicyWriteMutex());
    if (auto st = saveRemoteSSHPolicyConfig(o_.store.get(), p); !st) {
      if (isOutage(st.error())) return sendStoreUnavailable(w, "policy_save", st.error());
      return sendRemoteSSHError(w, 400, st.error().message(), "REMOTE_SSH_POLICY_INVALID");
    }
  }
  // Sessions already open were admitted under the old policy, so they are checked against the new
  // one.
  if (o_.gateway) o_.gateway->RevalidateActiveSessions();
  recordRemoteSSHEvent("remote_ssh.policy_updated", "warning", o_.actor(r), "remote_ssh_policy", "");
  sendPolicyResponse(w);
}

// Turns remote SSH on or off for one node by editing the policy's list of disabled nodes. The node
// is looked up before the method is considered, so even a GET for an unknown node gives 404.
void RemoteSSHAPI::handleRemoteSSHNodeAccess(ResponseWriter& w, Request& r) const {
  auto [id, unused] = parseRemoteSSHItemPath(r.path, kNodesPrefix);
  if (id.empty()) return sendRemoteSSHError(w, 404, "remote SSH peer not found", "REMOTE_SSH_NODE_NOT_FOUND");
  if (!o_.store) return sendRemoteSSHError(w, 503, "store unavailable", "STORE_UNAVAILABLE");
  auto node = o_.store->GetNode(id);
  if (!node) return sendStoreUnavailable(w, "get_node", node.error());
  if (!*node) return sendRemoteSSHError(w, 404, "node not found", "NODE_NOT_FOUND");
  if (isPlatform(**node)) {
    return sendRemoteSSHError(w, 400, "platform nodes do not support remote SSH", "REMOTE_SSH_PLATFORM_NODE");
  }
  // Gives the whole policy response, not just this node's part.
  if (r.method == "GET") return sendPolicyResponse(w);
  if (r.method != "PUT") return methodNotAllowed(w);
  NodeAccessRequest req;
  if (!decodeBody(r, kSmallBodyMax, req)) return sendRemoteSSHError(w, 400, "invalid json", "INVALID_JSON");
  if (!req.enabled) return sendRemoteSSHError(w, 400, "enabled is required", "REMOTE_SSH_ENABLED_REQUIRED");
  {
    // Held from the read to the save: two changes at once would otherwise start from the same
    // document, and the later save would undo the earlier one.
    MutexLock lock(remoteSSHPolicyWriteMutex());
    // An unreadable document must not be written back as the defaults.
    auto read = readRemoteSSHPolicyConfig(o_.store.get());
    if (!read) return sendStoreUnavailable(w, "policy_read", read.error());
    types::RemoteSSHPolicy& policy = *read;
    if (*req.enabled) {
      // Access is stored as an exception: enabling a node means taking it off the disabled list.
      policy.disabled_node_ids = remoteSSHListRemove(policy.disabled_node_ids, id);
    } else if (!remoteSSHListContains(policy.disabled_node_ids, id)) {
      // Reached only when the id isn't listed yet, so disabling a node twice leaves one entry.
      policy.disabled_node_ids.push_back(id);
    }
    if (auto st = saveRemoteSSHPolicyConfig(o_.store.get(), policy); !st) {
      if (isOutage(st.error())) return sendStoreUnavailable(w, "policy_save", st.error());
      return sendRemoteSSHError(w, 400, st.error().message(), "REMOTE_SSH_POLICY_INVALID");
    }
  }
  if (o_.gateway) {
    if (*req.enabled) {
      o_.gateway->RevalidateActiveSessions();
    } else {
      // Disabling affects this node alone, so its sessions are expired directly with a reason
      // instead of rechecking every session.
      o_.gateway->expireSessionsForNode(id, "peer_disabled");
    }
  }
  recordRemoteSSHEvent("remote_ssh.peer_access_updated", "warning", o_.actor(r), id,
                       *req.enabled ? "enabled=true" : "enabled=false");
  sendPolicyResponse(w);
}

// Serves two routes by exact method and path: reading the key's status and rotating the key. Any
// other combination falls through to 405.
void RemoteSSHAPI::handleRemoteSSHGatewayKey(ResponseWriter& w, Request& r) const {
  std::string_view path = r.path;
  // One trailing slash is accepted, so both spellings reach the same route.
  if (path.ends_with("/")) path.remove_suffix(1);
  if (r.method == "GET" && path == "/v1/remote-access/ssh/gateway-key") {
    auto st = readRemoteSSHGatewayKeyStatus(o_.store.get(), now());
    if (!st) return sendStoreUnavailable(w, "gateway_key", st.error());
    // The read worked but there is no key yet: a 404, unlike the failed read above.
    if (!*st) {
      return sendRemoteSSHError(w, 404, "remote SSH gateway key not found", "REMOTE_SSH_GATEWAY_KEY_NOT_FOUND");
    }
    return sendJSON(w, 200, **st);
  }
  if (r.method == "POST" && path == "/v1/remote-access/ssh/gateway-key/rotate") {
    if (!o_.gateway) {
      return sendRemoteSSHError(w, 503, "remote SSH gateway is unavailable", "REMOTE_SSH_GATEWAY_UNAVAILABLE");
    }
    auto st = o_.gateway->RotateGatewayKey(o_.actor(r));
    if (!st && isOutage(st.error())) return sendStoreUnavailable(w, "gateway_key_rotate", st.error());
    if (!st) return sendRemoteSSHError(w, 400, st.error().message(), "REMOTE_SSH_GATEWAY_KEY_ROTATE_FAILED");
    return sendJSON(w, 200, *st);
  }
  methodNotAllowed(w);
}

// Approves, resets or shows the pinned host key of one node. A reset is a DELETE without an
// action, and a path with any other action ends in 405.
void RemoteSSHAPI::handleRemoteSSHHostKeyItem(ResponseWriter& w, Request& r) const {
  auto [id, action] = parseRemoteSSHItemPath(r.path, kHostKeysPrefix);
  if (id.empty()) return sendRemoteSSHError(w, 404, "remote SSH host key not found", "REMOTE_SSH_HOST_KEY_NOT_FOUND");
  if (r.method == "POST" && action == "approve") {
    auto pin = approveRemoteSSHHostKey(o_.store.get(), o_.record, id, o_.actor(r), now());
    if (!pin && isOutage(pin.error())) return sendStoreUnavailable(w, "host_key_approve", pin.error());
    if (!pin) return sendRemoteSSHError(w, 400, pin.error().message(), "REMOTE_SSH_HOST_KEY_APPROVE_FAILED");
    return sendJSON(w, 200, *pin);
  }
  if (r.method == "DELETE" && action.empty()) {
    // The gateway is passed as a plain pointer and is null when none is configured.
    auto st = resetRemoteSSHHostKey(o_.store.get(), o_.record, o_.gateway.get(), id, o_.actor(r));
    if (!st && isOutage(st.error())) return sendStoreUnavailable(w, "host_key_reset", st.error());
    if (!st) return sendRemoteSSHError(w, 400, st.error().message(), "REMOTE_SSH_HOST_KEY_RESET_FAILED");
    return sendOK(w);
  }
  if (r.method != "GET" || !action.empty()) return methodNotAllowed(w);
  if (!o_.store) return sendRemoteSSHError(w, 503, "store unavailable", "STORE_UNAVAILABLE");
  auto pins = o_.store->LoadHostKeyPins();
  if (!pins) return sendStoreUnavailable(w, "host_keys", pins.error());
  // Looks only at stored pins, so a key that the policy response shows as pending from the node's
  // own report may still give 404 here.
  auto it = pins->find(id);
  if (it == pins->end()) {
    return sendRemoteSSHError(w, 404, "remote SSH host key not found", "REMOTE_SSH_HOST_KEY_NOT_FOUND");
  }
  sendJSON(w, 200, it->second);
}

// Admits and opens a session. The checks run from the node's state to the operator's rights and
// then the host key, and nothing is dialled until all of them pass. Each refusal has its own code,
// so a client can tell what to put right.
void RemoteSSHAPI::handleRemoteSSHSessions(ResponseWriter& w, Request& r) const {
  if (r.method != "POST") return methodNotAllowed(w);
  if (!o_.gateway) return sendRemoteSSHError(w, 503, "remote SSH gateway is unavailable", "REMOTE_SSH_GATEWAY_UNAVAILABLE");
  types::RemoteSSHCreateRequest req;
  if (!decodeBody(r, kCreateBodyMax, req)) return sendRemoteSSHError(w, 400, "invalid json", "INVALID_JSON");
  Store* store = o_.store.get();
  if (store == nullptr) return sendRemoteSSHError(w, 503, "store unavailable", "STORE_UNAVAILABLE");
  auto found = store->GetNode(TrimSpace(req.node_id));
  if (!found) return sendStoreUnavailable(w, "get_node", found.error());
  if (!*found) return sendRemoteSSHError(w, 404, "node not found", "NODE_NOT_FOUND");
  const types::Node& node = **found;
  if (isPlatform(node)) {
    return sendRemoteSSHError(w, 400, "platform nodes do not support remote SSH", "REMOTE_SSH_PLATFORM_NODE");
  }
  // Admission never falls back to the default document: it may allow what
  // the stored one refuses.
  auto read = readRemoteSSHPolicyConfig(store);
  if (!read) return sendStoreUnavailable(w, "policy_read", read.error());
  const types::RemoteSSHPolicy& policy = *read;
  if (!remoteSSHNodeEnabledByPolicy(policy, node.id)) {
    return sendRemoteSSHError(w, 409, "remote SSH is disabled on this peer", "REMOTE_SSH_PEER_DISABLED");
  }
  if (!nodeRemoteSSHReady(node)) {
    return sendRemoteSSHError(w, 409, "remote SSH is not enabled on this peer", "REMOTE_SSH_NOT_ENABLED");
  }
  std::string family = types::NormalizeRemoteSSHAddressFamily(req.address_family);
  // An empty result from the normaliser marks a family it doesn't accept; that is the client's
  // mistake, hence 400 and not 409.
  if (family.empty()) {
    return sendRemoteSSHError(w, 400, "invalid remote SSH address family", "REMOTE_SSH_INVALID_ADDRESS_FAMILY");
  }
  if (!remoteSSHNodeAddressFamilyAvailable(node, family)) {
    return sendRemoteSSHError(w, 409, "remote SSH address family is unavailable on this peer",
                              "REMOTE_SSH_ADDRESS_FAMILY_UNAVAILABLE");
  }
  if (auto st = ensureRemoteSSHGatewayKeyAcknowledged(node); !st) {
    return sendRemoteSSHError(w, 409, st.error().message(), "REMOTE_SSH_GATEWAY_KEY_PENDING");
  }
  std::string actor = o_.actor(r);
  // Starting a session needs a logged-in person; an API token is refused before any policy is
  // consulted.
  if (!validRemoteSSHInteractiveActor(actor)) {
    return sendRemoteSSHError(w, 403, "remote SSH requires an interactive operator session",
                              "REMOTE_SSH_INTERACTIVE_SESSION_REQUIRED");
  }
  if (auto st = authorizeRemoteSSHOperator(store, actor, node, req.username, policy); !st) {
    if (isOutage(st.error())) return sendStoreUnavailable(w, "authorize", st.error());
    return sendRemoteSSHError(w, 403, st.error().message(), "REMOTE_SSH_POLICY_DENIED");
  }
  // Comes after authorization, so an operator without rights on the node is refused before its
  // host key is looked at.
  if (auto st = ensureRemoteSSHHostKeyTrusted(store, o_.record, node, actor, now()); !st) {
    if (isOutage(st.error())) return sendStoreUnavailable(w, "host_key_check", st.error());
    return sendRemoteSSHError(w, 409, st.error().message(), "REMOTE_SSH_HOST_KEY_APPROVAL_REQUIRED");
  }
  // The session certificate is issued for the new session id before the
  // dial, so that the login can offer it ahead of the gateway key: a node
  // whose sshd trusts only the SSH CA accepts it.
  std::optional<RemoteSSHSessionCert> cert;
  // Set only by the callback below. It tells a failed certificate from a failed connection, since
  // both reach this function as a failed CreateSession.
  std::optional<Error> cert_error;
  std::string session_id;
  remoteSSHBeforeDial attach;
  // Without an issuer attach stays empty, and the session is opened without a certificate.
  if (o_.issue_cert) {
    // Captures this function's locals by reference, so it is valid only during the CreateSession
    // call below.
    attach = [&](const std::string& id) -> Status {
      // Kept outside the callback because a failed CreateSession returns no session from which to
      // take the id for the log and the close.
      session_id = id;
      auto issued = o_.issue_cert(node.id, id, req.username);
      if (!issued) {
        cert_error = issued.error();
        return Fail(issued.error());
      }
      o_.gateway->SetSessionCertLine(id, issued->cert_line, issued->signer);
      if (o_.logger != nullptr) {
        o_.logger->Info("remote_ssh_session_cert_issued",
                        {{"session_id", id}, {"node_id", node.id}, {"actor", actor},
                         {"cert_fingerprint", issued->fingerprint}, {"cert_serial", issued->serial},
                         {"cert_expires_at", issued->expiry.UTC().FormatRFC3339()},
                         {"cert_line_bytes", static_cast<int64_t>(issued->cert_line.size())}});
      }
      // Moved last, since the log entry above still reads the fields.
      cert = std::move(*issued);
      return Ok();
    };
  }
  auto session = o_.gateway->CreateSession(r.context(), node, req.username, actor, req.rows, req.cols, family, attach);
  // Checked before the session result: a certificate failure is answered as a 500, not as a 502
  // for a failed connection.
  if (cert_error) {
    if (o_.logger != nullptr) {
      o_.logger->Error("remote_ssh_cert_issue_failed",
                       {{"session_id", session_id}, {"node_id", node.id}, {"error", *cert_error}});
    }
    // The id was already given out when the certificate failed, so the gateway is told to close
    // that session. A failed close is only logged, and the client still gets the original error.
    if (auto closed = o_.gateway->CloseSession(session_id, actor, "cert_issue_failed"); !closed && o_.logger) {
      o_.logger->Warn("remote_ssh_session_close_after_cert_failure",
                      {{"session_id", session_id}, {"error", closed.error()}});
    }
    return sendRemoteSSHError(w, 500, "failed to issue session cert", "REMOTE_SSH_CERT_ISSUE_FAILED");
  }
  if (!session) {
    if (o_.logger != nullptr) {
      o_.logger->Warn("remote_ssh_session_create_failed",
                      {{"actor", actor}, {"node_id", node.id}, {"node_name", node.name},
                       {"username", TrimSpace(req.username)}, {"address_family", family},
                       {"error", session.error()}});
    }
    return sendRemoteSSHError(w, 502, session.error().message(), "REMOTE_SSH_CONNECT_FAILED");
  }
  // The certificate's details are added to the returned copy of the session, so that the client
  // sees them in the answer.
  if (cert) {
    session->cert_fingerprint = cert->fingerprint;
    session->cert_serial = cert->serial;
    session->cert_expires_at = cert->expiry;
  } else if (o_.logger != nullptr) {
    o_.logger->Warn("remote_ssh_session_legacy_auth_path",
                    {{"session_id", session->id}, {"node_id", node.id}, {"reason", "sshca_not_initialized"}});
  }
  types::RemoteSSHCreateResponse resp;
  resp.session = *session;
  sendJSON(w, 201, resp);
}

// Shows a session, sends it input, closes it or streams its events. Whatever the action, the actor
// must be a logged-in operator and the one who requested the session.
void RemoteSSHAPI::handleRemoteSSHSessionItem(ResponseWriter& w, Request& r) const {
  if (!o_.gateway) return sendRemoteSSHError(w, 503, "remote SSH gateway is unavailable", "REMOTE_SSH_GATEWAY_UNAVAILABLE");
  auto [id, action] = parseRemoteSSHItemPath(r.path, kSessionsPrefix);
  if (id.empty()) return sendRemoteSSHError(w, 404, "remote SSH session not found", "REMOTE_SSH_NOT_FOUND");
  std::string actor = o_.actor(r);
  if (!validRemoteSSHInteractiveActor(actor)) {
    return sendRemoteSSHError(w, 403, "remote SSH requires an interactive operator session",
                              "REMOTE_SSH_INTERACTIVE_SESSION_REQUIRED");
  }
  auto session = o_.gateway->GetSession(id);
  if (!session) return sendRemoteSSHError(w, 404, "remote SSH session not found", "REMOTE_SSH_NOT_FOUND");
  if (!remoteSSHActorCanUseSession(actor, *session)) {
    return sendRemoteSSHError(w, 403, "remote SSH session belongs to a different operator",
                              "REMOTE_SSH_SESSION_FORBIDDEN");
  }
  // Closing skips the recheck, so an operator can end a session even after losing access or while
  // the store is down.
  if (action != "close") {
    auto re = o_.gateway->RevalidateSession(id);
    if (!re.found) return sendRemoteSSHError(w, 404, "remote SSH session not found", "REMOTE_SSH_NOT_FOUND");
    if (!re.err && isOutage(re.err.error())) return sendRemoteSSHError(w, 503, "store unavailable", "STORE_UNAVAILABLE");
    if (!re.err) return sendRemoteSSHError(w, 403, re.err.error().message(), "REMOTE_SSH_SESSION_EXPIRED");
    // The recheck returns the session as it is now; the copy read earlier may be out of date.
    session = re.session;
  }
  if (action.empty()) {
    if (r.method != "GET") return methodNotAllowed(w);
    return sendJSON(w, 200, *session);
  }
  if (action == "input") {
    if (r.method != "POST") return methodNotAllowed(w);
    types::RemoteSSHInputRequest req;
    if (!decodeBody(r, kInputBodyMax, req)) return sendRemoteSSHError(w, 400, "invalid json", "INVALID_JSON");
    if (auto st = o_.gateway->BrowserInput(id, req); !st) {
      if (isOutage(st.error())) return sendRemoteSSHError(w, 503, "store unavailable", "STORE_UNAVAILABLE");
      return sendRemoteSSHError(w, 400, st.error().message(), "REMOTE_SSH_INPUT_FAILED");
    }
    return sendOK(w);
  }
  if (action == "close") {
    if (r.method != "POST") return methodNotAllowed(w);
    types::RemoteSSHCloseRequest req;
    // A missing or broken body doesn't stop a close: the request is reset, which also clears
    // anything half decoded.
    if (!decodeBody(r, kSmallBodyMax, req)) req = {};
    auto closed = o_.gateway->CloseSession(id, actor, req.reason);
    if (!closed) return sendRemoteSSHError(w, 400, closed.error().message(), "REMOTE_SSH_CLOSE_FAILED");
    return sendJSON(w, 200, *closed);
  }
  if (action == "events") {
    if (r.method != "GET") return methodNotAllowed(w);
    return handleRemoteSSHSessionEvents(w, r, id);
  }
  sendRemoteSSHError(w, 404, "remote SSH endpoint not found", "REMOTE_SSH_ENDPOINT_NOT_FOUND");
}

// Turns a subscription into a server-sent event stream. The caller has already checked the actor
// and the session, so this must not be reached by another way.
void RemoteSSHAPI::handleRemoteSSHSessionEvents(ResponseWriter& w, Request&, const std::string& id) const {
  auto sub = o_.gateway->Subscribe(id);
  if (!sub && isOutage(sub.error())) return sendRemoteSSHError(w, 503, "store unavailable", "STORE_UNAVAILABLE");
  if (!sub) return sendRemoteSSHError(w, 404, sub.error().message(), "REMOTE_SSH_NOT_FOUND");
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.header().Set("Connection", "keep-alive");
  // The headers are set before this, as the response leaves this handler here and is written by
  // the stream from then on.
  auto out = w.Detach();
  if (!out) {
    // No stream will take over the subscription, so it has to be cancelled here or it would stay
    // registered.
    if (sub->cancel) sub->cancel();
    w.header().Set("Content-Type", "application/json");
    return sendRemoteSSHError(w, 500, "streaming unsupported", "STREAM_UNSUPPORTED");
  }
  // This local pointer goes away on return; the callbacks registered by Start keep the stream
  // alive until End.
  auto stream = std::make_shared<SessionEventStream>(std::move(*sub), std::move(out), o_.keepalive);
  stream->Start();
}

}  // namespace velnor::remotessh
