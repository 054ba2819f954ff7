/*
 * Runs browser SSH sessions over the mesh, from creation to removal from the table. CreateSession
 * places a session in the table, dials the peer and hands the stream to the connector;
 * installConnection then makes it active, and output flows through publishOutput to a replay
 * buffer and the subscribers' queues. The table, its sessions and the gateway key are shared under
 * mu_. Work that closes shells or records events is gathered under that lock as prune actions and
 * run after it is released. Expiry has no timer here: calls that look at sessions prune the table
 * first. Agents' key and user lists come from a separate cache with its own lock.
 */
#include "remotessh/gateway.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/strings.h"
#include "core/crypto.h"
#include "types/addressing.h"

namespace velnor::remotessh {
namespace {

// Tests for the three ended states, so any other status, starting and active included, counts as
// open. Ending code checks this first under mu_, which lets the first end win and keeps a later
// one from overwriting its status and error.
bool isOpen(std::string_view status) {
  return status != types::kRemoteSSHStatusClosed && status != types::kRemoteSSHStatusFailed &&
         status != types::kRemoteSSHStatusExpired;
}

// The error of a dial that reached the mesh dialer: six lines naming the
// peer, the start, the time spent and the one path tried.
Error dialAttemptsError(std::string_view peer_id, Time started, Time now, std::string_view attempt) {
  int64_t ns = now.Sub(started).count();
  // Rounds to the nearest millisecond, halves away from zero: 1499999 ns gives 1 and 1500000 ns
  // gives 2. The negative branch mirrors this, since the clock may have stepped back between the
  // two readings.
  int64_t ms = ns >= 0 ? (ns + 500000) / 1000000 : -((-ns + 500000) / 1000000);
  std::string text = "remote SSH dial failed for peer " + Quote(peer_id) + "\n";
  text += "at " + started.UTC().FormatRFC3339() + "\n";
  text += "after " + Duration::Milliseconds(ms).String() + "\n";
  text += "attempts:\n";
  text += "  - " + std::string(attempt) + "\n";
  text += "last step: " + std::string(attempt);
  return Error(std::move(text));
}

}  // namespace

// Builds the server-sent event text once, so every queue and the replay buffer can share it. A
// line break inside data would end the data field early, so callers pass JSON, which escapes line
// breaks in strings.
remoteSSHBrowserEvent::remoteSSHBrowserEvent(std::string_view event, std::string_view data)
    : event_len_(event.size()), data_len_(data.size()) {
  std::string f;
  // The fixed text is 7 bytes for "event: ", 7 for the line break with "data: " and 2 for the
  // closing blank line, 16 in all, so the appends need no second allocation.
  f.reserve(16 + event.size() + data.size());
  f.append("event: ").append(event).append("\ndata: ").append(data).append("\n\n");
  frame_ = std::make_shared<const std::string>(std::move(f));
}

// A blank id gives an empty name, which dialPeer takes to mean that no path to the peer exists.
std::string RemoteSSHBridgeServiceID(std::string_view node_id) {
  node_id = TrimSpace(node_id);
  if (node_id.empty()) return "";
  return "velnor.remote-ssh:" + std::string(node_id);
}

// The n random bytes become 2n hex digits after the prefix: "rss_" with 16 bytes makes a
// 36-character session id. A failure of the random source is returned, never replaced by a weaker
// id.
Result<std::string> remoteSSHRandomToken(std::string_view prefix, size_t n) {
  VELNOR_ASSIGN_OR_RETURN(std::string raw, core::RandomBytes(n));
  return std::string(prefix) + HexEncode(raw);
}

// Zero or a negative value means the browser gave no size and yields def, while a larger one is
// cut to max. With def 24 and max 500, 0 gives 24, 80 stays 80 and 900 gives 500.
int64_t clampRemoteSSHDimension(int64_t v, int64_t def, int64_t max) {
  if (v <= 0) return def;
  return std::min(v, max);
}

// The address counts only when three things agree: it parses as a mesh IPv6 address, the node
// reports the overlay capability, and the node's inventory lists that address. Missing stats,
// capabilities or inventory evidence gives an empty string, which callers read as no IPv6.
std::string remoteSSHNodeActiveMeshIPv6(const types::Node& node) {
  auto ip = types::ParseMeshIPv6(TrimSpace(node.mesh_ipv6));
  if (!ip) return "";
  if (!node.stats || !node.stats->capabilities || !node.stats->capabilities->supports_ipv6_overlay) return "";
  std::string text = types::MeshIPv6String(ip);
  const types::NodeInventory* inv = node.inventory ? &*node.inventory : nullptr;
  if (!types::NodeInventoryHasMeshIPv6Address(inv, text)) return "";
  return text;
}

// "auto" needs just one usable family. IPv4 is judged by a non-blank mesh address alone, IPv6 by
// the stricter test above. A family that normalizes to anything else is unavailable.
bool remoteSSHNodeAddressFamilyAvailable(const types::Node& node, std::string_view family) {
  std::string f = types::NormalizeRemoteSSHAddressFamily(family);
  bool v4 = !TrimSpace(node.mesh_ip).empty();
  if (f == "auto") return v4 || !remoteSSHNodeActiveMeshIPv6(node).empty();
  if (f == "ipv4") return v4;
  if (f == "ipv6") return !remoteSSHNodeActiveMeshIPv6(node).empty();
  return false;
}

// ------------------------------------------------------------- gateway

std::shared_ptr<RemoteSSHGateway> RemoteSSHGateway::newRemoteSSHGateway(std::shared_ptr<Store> store,
                                                                       core::StructuredLogger* logger,
                                                                       remoteSSHEventRecorder record,
                                                                       const Clock* clock) {
  if (clock == nullptr) clock = &SystemClock();
  auto key = loadOrCreateRemoteSSHGatewaySigner(store.get(), clock->Now().UTC());
  // Without a gateway key no login could be signed, so the caller gets null and has to run without
  // the gateway.
  if (!key) {
    if (logger != nullptr) logger->Warn("remote_ssh_gateway_disabled", {{"error", key.error()}});
    return nullptr;
  }
  std::shared_ptr<RemoteSSHGateway> gw(new RemoteSSHGateway());
  {
    // signer_ and publicKeyLine_ are replaced at run time by RotateGatewayKey, so they are touched
    // under mu_ everywhere, here as well. The fields set after this block are written before the
    // gateway is handed out.
    MutexLock lock(gw->mu_);
    gw->signer_ = std::move(key->signer);
    gw->publicKeyLine_ = std::move(key->public_key_line);
  }
  gw->store_ = std::move(store);
  gw->logger_ = logger;
  gw->record_ = std::move(record);
  gw->clock_ = clock;
  return gw;
}

void RemoteSSHGateway::recordEvent(std::string_view type, std::string_view severity, std::string_view actor,
                                   std::string_view resource, std::string_view detail) {
  if (record_) record_(type, severity, actor, resource, detail);
}

// Loads the policy on each call, so changed limits apply from the next operation. Callers do this
// before taking mu_, which keeps the store read out of the lock that all sessions share.
remoteSSHLimits RemoteSSHGateway::currentLimits() {
  return remoteSSHLimitsFromPolicy(loadRemoteSSHPolicyConfig(store_.get()));
}

std::string RemoteSSHGateway::publicKeyLine() {
  MutexLock lock(mu_);
  return publicKeyLine_;
}

// The caller must hold mu_, and the pointer is good only until it is released: pruneExpiredLocked
// may erase the session in another thread right after. Code that needs data later copies it out.
RemoteSSHGateway::remoteSSHSessionState* RemoteSSHGateway::findLocked(std::string_view id) {
  auto it = sessions_.find(TrimSpace(id));
  return it == sessions_.end() ? nullptr : it->second.get();
}

// Each closure owns a reference to the shell, so it still works after mu_ is released and even
// after the session has left the table. The list is empty while no connection has been installed.
// Input is closed first, then the SSH session, then the client under it.
std::vector<std::function<void()>> RemoteSSHGateway::collectClosers(const remoteSSHSessionState& state) {
  std::vector<std::function<void()>> out;
  if (auto shell = state.shell) {
    out.push_back([shell] { shell->CloseInput(); });
    out.push_back([shell] { shell->CloseSession(); });
    out.push_back([shell] { shell->CloseClient(); });
  }
  return out;
}

// Must be called without mu_, because closing a connection and recording an event run code outside
// the table that may take time. An action with an empty eventType records nothing, so callers can
// pass a default one when they changed nothing.
void RemoteSSHGateway::runPruneActions(std::vector<remoteSSHPruneAction> actions) {
  for (auto& a : actions) {
    for (auto& c : a.closers) c();
    if (!a.eventType.empty()) recordEvent(a.eventType, a.severity, a.actor, a.resource, a.detail);
  }
}

// ------------------------------------------------------------- events

bool RemoteSSHGateway::publishLocked(remoteSSHSessionState& state, std::string_view event, std::string_view data) {
  // One immutable event is shared by the replay buffer and all queues, so more subscribers cost no
  // more copies of the text. The buffer drops its oldest events beyond remoteSSHMaxReplayEvents.
  auto e = std::make_shared<const remoteSSHBrowserEvent>(event, data);
  state.buffer.push_back(e);
  while (state.buffer.size() > remoteSSHMaxReplayEvents) state.buffer.pop_front();
  bool all = true;
  for (const auto& q : state.subscribers) {
    // A full or ended queue refuses the event, but the others still get it. Push may run a
    // reader's waiting callback on this thread while mu_ is held, so such a callback must not wait
    // for mu_.
    if (!q->Push(e)) all = false;
  }
  return all;
}

bool RemoteSSHGateway::publishStatusLocked(remoteSSHSessionState& state) {
  auto data = json::Encode(state.session);
  // A session that can't be encoded is reported as delivered: no queue refused anything, so this
  // is not an overflow.
  if (!data) return true;
  return publishLocked(state, "status", *data);
}

// Marks the session failed and cuts off its readers; the caller holds mu_ and must run the
// returned action after releasing it. No status event is published, since a full queue could not
// take it. Readers can still drain what was queued before End, and a browser that subscribes again
// gets the failed status from Subscribe.
remoteSSHPruneAction RemoteSSHGateway::failOutputOverflowLocked(remoteSSHSessionState& state) {
  Time now = this->now();
  state.session.status = types::kRemoteSSHStatusFailed;
  state.session.error = std::string(remoteSSHOverflowText);
  state.session.updated_at = now;
  state.session.last_activity_at = now;
  remoteSSHPruneAction a;
  a.closers = collectClosers(state);
  for (const auto& q : state.subscribers) q->End();
  state.subscribers.clear();
  state.noSubscribersSince = now;
  a.eventType = "remote_ssh.failed";
  a.severity = "error";
  a.actor = state.session.requested_by;
  a.resource = state.session.id;
  a.detail = std::string(remoteSSHOverflowText);
  return a;
}

void RemoteSSHGateway::publishOutput(std::string_view id, std::string_view data) {
  if (data.empty()) return;
  if (data.size() > remoteSSHMaxOutputBytes) data = data.substr(0, remoteSSHMaxOutputBytes);
  std::optional<remoteSSHPruneAction> overflow;
  {
    MutexLock lock(mu_);
    auto* state = findLocked(id);
    if (state == nullptr) return;
    // Output counts as activity, so a session with a long-running, printing command does not reach
    // the idle timeout even if nobody types.
    state->session.last_activity_at = now();
    bool open = isOpen(state->session.status);
    // With nobody subscribed, the replay buffer is the only copy of the output. Once it holds
    // remoteSSHMaxReplayEvents events, one more would push out the oldest unseen, so the session
    // is failed rather than returning with a gap. With a subscriber present the buffer may slide,
    // because the queues carry the output.
    if (open && state->subscribers.empty() && state->buffer.size() >= remoteSSHMaxReplayEvents) {
      overflow = failOutputOverflowLocked(*state);
    } else {
      std::string payload;
      json::Writer w(&payload);
      w.BeginObject();
      w.Key("data");
      w.String(data);
      w.EndObject();
      // One subscriber that can't keep up fails the whole session, because its terminal would miss
      // bytes and show a wrong screen. For a session that has already ended the refusal is
      // ignored, so its final status stays.
      if (!publishLocked(*state, "output", payload) && open) overflow = failOutputOverflowLocked(*state);
    }
  }
  if (overflow) runPruneActions({std::move(*overflow)});
}

Result<RemoteSSHSubscription> RemoteSSHGateway::Subscribe(std::string_view id) {
  auto re = RevalidateSession(id);
  // Any error refuses the subscription, including an unavailable store that leaves the session
  // itself open.
  if (!re.err) return Fail(re.err.error());
  remoteSSHLimits limits = currentLimits();
  RemoteSSHSubscription sub;
  std::vector<remoteSSHPruneAction> actions;
  {
    MutexLock lock(mu_);
    actions = pruneExpiredLocked(now(), limits);
    auto* state = findLocked(id);
    if (state == nullptr) {
      lock.Unlock();
      runPruneActions(std::move(actions));
      return Fail("session not found");
    }
    // Room for the whole replay comes on top of the slack. With 5 buffered events the queue has 5
    // places more than the slack, so the replay can't use up the space meant for the status and
    // live output.
    auto q = std::make_shared<remoteSSHEventQueue>(state->buffer.size() + remoteSSHSubscriberSlack);
    // The queue joins the subscribers and gets the replay under one hold of mu_. An event
    // published by another thread is therefore either in the buffer already or pushed after the
    // replay, never lost, doubled or out of order.
    state->subscribers.push_back(q);
    // A zero time stops the orphan timeout while someone is subscribed.
    state->noSubscribersSince = Time();
    for (const auto& e : state->buffer) {
      // Old statuses are left out because they would replay states that have passed. The current
      // one is sent once after the replay, so the browser ends on the true state, even for a
      // session that has ended.
      if (e->Event() != "status") q->Push(e);
    }
    if (auto data = json::Encode(state->session)) {
      q->Push(std::make_shared<const remoteSSHBrowserEvent>("status", *data));
    }
    std::string key = state->session.id;
    std::weak_ptr<remoteSSHEventQueue> weak = q;
    // The gateway outlives every subscription: it lives as long as the
    // process.
    sub.cancel = [this, key, weak] {
      // If the queue is already gone there is nothing left to cancel. The session id is held as a
      // copy, since the caller's id is only a view.
      if (auto q = weak.lock()) cancelSubscription(key, q);
    };
    sub.session = state->session;
    sub.events = std::move(q);
  }
  runPruneActions(std::move(actions));
  return sub;
}

void RemoteSSHGateway::cancelSubscription(const std::string& id, const std::shared_ptr<remoteSSHEventQueue>& q) {
  MutexLock lock(mu_);
  auto* state = findLocked(id);
  if (state == nullptr) {
    // Removed from the table: close the channel unless an overflow did.
    q->End();
    return;
  }
  auto it = std::find(state->subscribers.begin(), state->subscribers.end(), q);
  // Not in the list means it was cancelled before or cut off by an overflow, and both of those
  // ended the queue already.
  if (it == state->subscribers.end()) return;
  state->subscribers.erase(it);
  // The last reader leaving starts the orphan timeout, which gives a reloaded page that long to
  // subscribe again.
  if (state->subscribers.empty() && isOpen(state->session.status)) state->noSubscribersSince = now();
  q->End();
}

// Resets the idle timeout after input or a resize was accepted. A session pruned in the meantime
// is simply skipped.
void RemoteSSHGateway::touchSession(std::string_view id) {
  MutexLock lock(mu_);
  if (auto* state = findLocked(id)) {
    Time now = this->now();
    state->session.updated_at = now;
    state->session.last_activity_at = now;
  }
}

Status RemoteSSHGateway::BrowserInput(std::string_view id, const types::RemoteSSHInputRequest& req) {
  if (req.data.size() > remoteSSHMaxInputBytes) return Fail("input chunk too large");
  // The operator's rights are checked again for each chunk, so a revoked operator is stopped at
  // the next keystroke and the session expires.
  auto re = RevalidateSession(id);
  if (!re.err) return Fail(re.err.error());
  remoteSSHLimits limits = currentLimits();
  std::shared_ptr<remoteSSHShell> shell;
  {
    std::vector<remoteSSHPruneAction> actions;
    MutexLock lock(mu_);
    actions = pruneExpiredLocked(now(), limits);
    auto* state = findLocked(id);
    std::string_view problem;
    if (state == nullptr) {
      problem = "session not found";
    } else if (state->session.status != types::kRemoteSSHStatusActive) {
      problem = "session is not active";
    } else {
      // Takes a shared reference under mu_ and uses it after the unlock. A slow write then blocks
      // neither other sessions nor a close, and the shell object stays alive even if the session
      // ends meanwhile.
      shell = state->shell;
    }
    lock.Unlock();
    runPruneActions(std::move(actions));
    if (!problem.empty()) return Fail(std::string(problem));
  }
  // The resize goes first, so that programs reading the input already see the new size. Both
  // dimensions must be positive; a request with only one changes nothing. Larger values are cut to
  // the same maxima as at creation.
  if (req.rows > 0 && req.cols > 0 && shell) {
    shell->WindowChange(std::min<int64_t>(req.cols, remoteSSHMaxCols), std::min<int64_t>(req.rows, remoteSSHMaxRows));
  }
  if (!req.data.empty()) {
    if (!shell) return Fail("session input is unavailable");
    VELNOR_RETURN_IF_ERROR(shell->WriteInput(req.data));
  }
  touchSession(id);
  return Ok();
}

// ------------------------------------------------------------- sessions

Status RemoteSSHGateway::enforceSessionLimitsLocked(std::string_view actor, std::string_view node_id,
                                                    const remoteSSHLimits& limits) {
  // A limit of zero or less means unlimited, and with all three off the walk over the table is
  // skipped. The caller keeps mu_ from this check until the new session is in the table, or two
  // creations could both take the last place.
  if (limits.maxSessions <= 0 && limits.maxSessionsPerUser <= 0 && limits.maxSessionsPerNode <= 0) return Ok();
  actor = TrimSpace(actor);
  node_id = TrimSpace(node_id);
  int64_t all = 0, mine = 0, node = 0;
  for (const auto& [id, s] : sessions_) {
    if (!isOpen(s->session.status)) continue;
    all++;
    if (TrimSpace(s->session.requested_by) == actor) mine++;
    if (TrimSpace(s->session.node_id) == node_id) node++;
  }
  // The new session is not in the table yet, hence the test for equality too: with a limit of 3,
  // two open sessions let it in and three refuse it. When several limits are reached, the total is
  // named first, then the operator's, then the peer's.
  if (limits.maxSessions > 0 && all >= limits.maxSessions) return Fail("remote SSH session limit reached");
  if (limits.maxSessionsPerUser > 0 && mine >= limits.maxSessionsPerUser) {
    return Fail("remote SSH operator session limit reached");
  }
  if (limits.maxSessionsPerNode > 0 && node >= limits.maxSessionsPerNode) {
    return Fail("remote SSH peer session limit reached");
  }
  return Ok();
}

// Expires overdue open sessions and erases those that ended long enough ago. The first matching
// reason is kept, in the order ttl, idle, orphaned. The caller must run the returned actions after
// releasing mu_, or connections of expired sessions would stay open.
std::vector<remoteSSHPruneAction> RemoteSSHGateway::pruneExpiredLocked(Time now, const remoteSSHLimits& limits) {
  std::vector<remoteSSHPruneAction> actions;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto& st = *it->second;
    auto& s = st.session;
    if (isOpen(s.status)) {
      std::string_view reason;
      // The lifetime ends at expires_at itself, while the two timeouts below must be exceeded:
      // with an idle timeout of 10 minutes, a session quiet for exactly 10 minutes stays.
      if (!(now < s.expires_at)) {
        reason = "ttl";
      } else if (limits.idleTimeout > Duration() && now.Sub(s.last_activity_at) > limits.idleTimeout) {
        reason = "idle";
      } else if (limits.orphanTimeout > Duration() && st.subscribers.empty() && !st.noSubscribersSince.IsZero() &&
                 now.Sub(st.noSubscribersSince) > limits.orphanTimeout) {
        reason = "orphaned";
      }
      if (!reason.empty()) {
        s.status = types::kRemoteSSHStatusExpired;
        s.error = "session expired: " + std::string(reason);
        // The new time starts the removal delay. The expired session stays in the table for that
        // long, so the browser can still read how it ended.
        s.updated_at = now;
        s.last_activity_at = now;
        publishStatusLocked(st);
        remoteSSHPruneAction a;
        a.closers = collectClosers(st);
        a.eventType = "remote_ssh.expired";
        a.severity = "warning";
        a.actor = s.requested_by;
        a.resource = s.id;
        a.detail = "node=" + s.node_id + " reason=" + std::string(reason);
        actions.push_back(std::move(a));
      }
    } else if (now.Sub(s.updated_at) > remoteSSHEndedRemovalDelay) {
      // erase returns the next element, so the increment below has to be skipped.
      it = sessions_.erase(it);
      continue;
    }
    ++it;
  }
  return actions;
}

Result<types::RemoteSSHSession> RemoteSSHGateway::CreateSession(const Context& ctx, const types::Node& node,
                                                                std::string_view username,
                                                                std::string_view requestedBy, int64_t rows,
                                                                int64_t cols, std::string_view addressFamily,
                                                                const remoteSSHBeforeDial& before_dial) {
  // Input is checked before anything is stored or recorded, so a bad username or family leaves no
  // trace in the table.
  username = TrimSpace(username);
  if (!validRemoteSSHUsername(username)) return Fail("valid username is required");
  std::string family = types::NormalizeRemoteSSHAddressFamily(addressFamily);
  if (family.empty()) return Fail("valid remote SSH address family is required");
  if (!remoteSSHNodeAddressFamilyAvailable(node, family)) {
    return Fail("remote SSH address family is unavailable on this peer");
  }
  rows = clampRemoteSSHDimension(rows, remoteSSHDefaultRows, remoteSSHMaxRows);
  cols = clampRemoteSSHDimension(cols, remoteSSHDefaultCols, remoteSSHMaxCols);
  VELNOR_ASSIGN_OR_RETURN(std::string id, remoteSSHRandomToken("rss_", 16));
  Time now = this->now();
  auto state = std::make_unique<remoteSSHSessionState>();
  auto& s = state->session;
  s.status = types::kRemoteSSHStatusStarting;
  s.id = id;
  s.node_id = std::string(TrimSpace(node.id));
  s.node_name = std::string(TrimSpace(node.name));
  if (s.node_name.empty()) s.node_name = std::string(TrimSpace(node.dns_name));
  s.username = std::string(username);
  s.requested_by = std::string(TrimSpace(requestedBy));
  s.address_family = family;
  s.created_at = s.updated_at = s.last_activity_at = now;
  s.expires_at = now.Add(remoteSSHSessionTTL);
  // No browser has subscribed yet, so the orphan timeout runs from creation and catches a session
  // that is never opened.
  state->noSubscribersSince = now;

  remoteSSHLimits limits = currentLimits();
  std::vector<remoteSSHPruneAction> actions;
  {
    MutexLock lock(mu_);
    // Pruning comes before the limit check, so sessions that are already overdue don't take a
    // place from the new one.
    actions = pruneExpiredLocked(now, limits);
    if (auto st = enforceSessionLimitsLocked(s.requested_by, s.node_id, limits); !st) {
      lock.Unlock();
      runPruneActions(std::move(actions));
      return Fail(st.error());
    }
    // The move below empties state, but the session object itself stays where it is on the heap.
    // This pointer, and s, remain good under the lock.
    auto* placed = state.get();
    sessions_.emplace(id, std::move(state));
    publishStatusLocked(*placed);
  }
  runPruneActions(std::move(actions));
  recordEvent("remote_ssh.requested", "warning", requestedBy, id,
              fmt::format("node={} user={} family={}", TrimSpace(node.id), username, family));

  // The session is already in the table and mu_ is free, so the callback can look it up by id, for
  // example to attach a certificate before the login starts.
  if (before_dial) VELNOR_RETURN_IF_ERROR(before_dial(id));
  // Dialling can take long and runs without mu_. The session may be closed or expired meanwhile,
  // which is why it is looked up again below and the returned copy may show an ended status.
  if (auto st = dialPeer(ctx, id, family, node, rows, cols); !st) {
    failSession(id, requestedBy, st.error());
    return Fail(st.error());
  }
  MutexLock lock(mu_);
  auto* placed = findLocked(id);
  if (placed == nullptr) return Fail("session not found");
  return placed->session;
}

Status RemoteSSHGateway::dialPeer(const Context& ctx, const std::string& id, std::string_view family,
                                  const types::Node& node, int64_t rows, int64_t cols) {
  std::string f = types::NormalizeRemoteSSHAddressFamily(family);
  if (f.empty()) f = "auto";
  std::string_view reported;
  // The host key must come from the peer's own report. It is checked before dialling, so the
  // connector is never called without a key to compare the server with.
  if (node.stats && node.stats->capabilities) reported = TrimSpace(node.stats->capabilities->remote_ssh_host_key);
  auto host_key = reported.empty() ? Result<sshca::PublicKey>(Fail("ssh: no key found"))
                                   : sshca::ParseAuthorizedKey(reported);
  if (!host_key) return Fail("peer did not report a valid SSH host key");
  Time started = now();
  std::string service = RemoteSSHBridgeServiceID(node.id);
  if (!meshDialer_ || service.empty()) {
    return Fail(
        "peer did not report a reachable SSH mesh address (mesh bridge is the only path; TCP fallback has been "
        "removed for security)");
  }
  std::string attempt;
  // Two failures are told apart: an error from the dialer, and success with a null stream. Each
  // gets its own text in the attempts list.
  auto conn = meshDialer_(ctx, node, service, f);
  if (!conn) {
    attempt = "mesh bridge: " + conn.error().message();
  } else if (!*conn) {
    attempt = "mesh bridge: dialer returned nil connection";
  } else {
    // This preset error stands when no connector is set; the stream is then closed here. Otherwise
    // the connector owns the stream and its result replaces the preset. For node "n1" the address
    // passed along is "mesh:velnor.remote-ssh:n1".
    Status st = Fail("ssh client unavailable");
    if (connector_) {
      st = connector_(*this, id, std::move(*conn), "mesh:" + service, *host_key, rows, cols,
                      remoteSSHTransportMeshBridge);
    } else {
      (*conn)->Close().IgnoreError("no SSH client to run over it");
    }
    if (st) return Ok();
    attempt = "mesh bridge: " + st.error().message();
  }
  return Fail(dialAttemptsError(node.id, started, now(), attempt));
}

void RemoteSSHGateway::failSession(std::string_view id, std::string_view actor, const Error& err) {
  Time now = this->now();
  bool found = false;
  {
    MutexLock lock(mu_);
    auto* state = findLocked(id);
    // A session that ended while it was dialled keeps its end.
    if (state != nullptr && isOpen(state->session.status)) {
      found = true;
      auto& s = state->session;
      s.status = types::kRemoteSSHStatusFailed;
      s.error = err.message();
      s.updated_at = now;
      s.last_activity_at = now;
      // The status event carries the failed session, and the separate error event after it carries
      // only the message.
      publishStatusLocked(*state);
      std::string payload;
      json::Writer w(&payload);
      w.BeginObject();
      w.Key("error");
      w.String(err.message());
      w.EndObject();
      publishLocked(*state, "error", payload);
    }
  }
  // Recorded only when this call ended the session, so one that was closed during the dial doesn't
  // get a second ending in the event log.
  if (found) recordEvent("remote_ssh.failed", "error", actor, TrimSpace(id), err.message());
}

// Returns a copy taken after pruning, so a session past its lifetime is seen as expired here even
// if no other call noticed it first.
std::optional<types::RemoteSSHSession> RemoteSSHGateway::GetSession(std::string_view id) {
  remoteSSHLimits limits = currentLimits();
  std::optional<types::RemoteSSHSession> out;
  std::vector<remoteSSHPruneAction> actions;
  {
    MutexLock lock(mu_);
    actions = pruneExpiredLocked(now(), limits);
    if (auto* state = findLocked(id)) out = state->session;
  }
  runPruneActions(std::move(actions));
  return out;
}

// The result holds the session, whether it was found, and the verdict. Ended sessions pass without
// asking the validator, so their final state can still be read; without a validator open ones pass
// as well. The validator works on a copy with mu_ free.
RemoteSSHRevalidation RemoteSSHGateway::RevalidateSession(std::string_view id) {
  auto s = GetSession(id);
  if (!s) return {{}, false, Fail("session not found")};
  if (!isOpen(s->status) || !validator_) return {*s, true, Ok()};
  Status st = validator_(*s);
  if (st) return {*s, true, Ok()};
  // An outage decides nothing about the operator's rights: the session
  // stays, and the caller answers that the store is unavailable.
  if (Is(st.error(), ErrStoreUnavailable)) return {*s, true, st};
  auto expired = expireSession(id, "authorization_revoked", st.error());
  return {expired, true, st};
}

// Copies the open sessions first, so the validator runs without mu_. The result lists the sessions
// it rejected for a reason other than a store outage, in the state expireSession left them.
std::vector<types::RemoteSSHSession> RemoteSSHGateway::RevalidateActiveSessions() {
  if (!validator_) return {};
  std::vector<types::RemoteSSHSession> open;
  {
    MutexLock lock(mu_);
    for (const auto& [id, s] : sessions_) {
      if (isOpen(s->session.status)) open.push_back(s->session);
    }
  }
  std::vector<types::RemoteSSHSession> out;
  for (const auto& s : open) {
    auto st = validator_(s);
    if (!st && !Is(st.error(), ErrStoreUnavailable)) {
      out.push_back(expireSession(s.id, "authorization_revoked", st.error()));
    }
  }
  return out;
}

Result<types::RemoteSSHSession> RemoteSSHGateway::CloseSession(std::string_view id, std::string_view actor,
                                                               std::string_view reason) {
  Time now = this->now();
  remoteSSHLimits limits = currentLimits();
  std::vector<remoteSSHPruneAction> actions;
  remoteSSHPruneAction closing;
  types::RemoteSSHSession out;
  {
    MutexLock lock(mu_);
    actions = pruneExpiredLocked(now, limits);
    auto* state = findLocked(id);
    if (state == nullptr) {
      lock.Unlock();
      runPruneActions(std::move(actions));
      return Fail("session not found");
    }
    auto& s = state->session;
    // Closing an ended session succeeds and returns it unchanged. That includes one the prune
    // above has just expired: it keeps its expiry reason, and closing stays empty and records
    // nothing.
    if (isOpen(s.status)) {
      s.status = types::kRemoteSSHStatusClosed;
      s.updated_at = now;
      s.last_activity_at = now;
      publishStatusLocked(*state);
      closing.closers = collectClosers(*state);
      closing.eventType = "remote_ssh.closed";
      closing.severity = "warning";
      closing.actor = std::string(actor);
      closing.resource = s.id;
      closing.detail = std::string(TrimSpace(reason));
    }
    out = s;
  }
  actions.push_back(std::move(closing));
  runPruneActions(std::move(actions));
  return out;
}

types::RemoteSSHSession RemoteSSHGateway::expireSession(std::string_view id, std::string_view reason_in,
                                                        const std::optional<Error>& cause) {
  Time now = this->now();
  std::string reason(TrimSpace(reason_in));
  if (reason.empty()) reason = "expired";
  std::string text = "session expired: " + reason;
  // The session shows the cause, while the recorded event below has the reason only. Reason
  // "authorization_revoked" with cause "no access" reads "session expired: authorization_revoked:
  // no access".
  if (cause && !TrimSpace(cause->message()).empty()) text += ": " + cause->message();
  remoteSSHPruneAction a;
  types::RemoteSSHSession out;
  {
    MutexLock lock(mu_);
    auto* state = findLocked(id);
    // An unknown id gives a blank session, not an error.
    if (state == nullptr) return out;
    auto& s = state->session;
    if (isOpen(s.status)) {
      s.status = types::kRemoteSSHStatusExpired;
      s.error = text;
      s.updated_at = now;
      s.last_activity_at = now;
      publishStatusLocked(*state);
      a.closers = collectClosers(*state);
      a.eventType = "remote_ssh.expired";
      a.severity = "warning";
      a.actor = s.requested_by;
      a.resource = s.id;
      a.detail = "node=" + s.node_id + " reason=" + reason;
    }
    out = s;
  }
  runPruneActions({std::move(a)});
  return out;
}

std::vector<types::RemoteSSHSession> RemoteSSHGateway::expireSessionsForNode(std::string_view node_id,
                                                                             std::string_view reason) {
  node_id = TrimSpace(node_id);
  if (node_id.empty()) return {};
  // The ids are gathered first because expireSession takes mu_ itself. A session that ends between
  // the two steps keeps its own ending.
  std::vector<std::string> ids;
  {
    MutexLock lock(mu_);
    for (const auto& [id, s] : sessions_) {
      if (isOpen(s->session.status) && TrimSpace(s->session.node_id) == node_id) ids.push_back(id);
    }
  }
  std::vector<types::RemoteSSHSession> out;
  for (const auto& id : ids) out.push_back(expireSession(id, reason, std::nullopt));
  return out;
}

std::optional<types::RemoteSSHAgentConfig> RemoteSSHGateway::AgentConfigForNode(std::string_view node_id) {
  node_id = TrimSpace(node_id);
  std::string line(TrimSpace(publicKeyLine()));
  if (node_id.empty() || line.empty()) return std::nullopt;
  // The count before the reads: a write after it raises it again.
  std::optional<uint64_t> changes;
  if (store_) changes = store_->ChangeCount();
  // An unreadable row gives the defaults, as loadRemoteSSHPolicyConfig.
  std::optional<Result<std::optional<std::string>>> raw;
  if (store_) raw = store_->GetConfig(kRemoteSSHPolicyKey);
  const bool stored = raw && *raw;
  // Every heartbeat of a fleet reads the same policy text at the same
  // count: the answer for the node is kept with them, so the text is read
  // each time but decoded and walked once.
  auto kept = [&](const std::optional<agentUsersCache>& cache) {
    // An entry is used only if both the change count and the policy text match. Without a readable
    // policy or a count nothing can prove it current, and the answer is computed anew.
    return stored && changes && cache && cache->changes == *changes && cache->policy_text == **raw;
  };
  std::shared_ptr<const types::RemoteSSHPolicy> decoded;
  {
    MutexLock lock(agent_cache_mu_);
    if (kept(agent_cache_)) {
      // A different key line rules out the kept answers, since each contains the old key, but the
      // decoded policy doesn't depend on the key and is still reused.
      if (agent_cache_->key_line == line) {
        if (auto it = agent_cache_->configs.find(node_id); it != agent_cache_->configs.end()) {
          types::RemoteSSHAgentConfig c = it->second;
          c.updated_at = now();
          return c;
        }
      }
      // May be null: agentUsernames creates the entry before a policy has been added to it. The
      // text is then decoded below.
      decoded = agent_cache_->policy;
    }
  }
  auto policy = decoded ? *decoded : stored ? remoteSSHPolicyFromStored(**raw) : defaultRemoteSSHPolicy();
  types::RemoteSSHAgentConfig c;
  c.port = remoteSSHDefaultPort;
  c.updated_at = now();
  // For a node the policy leaves out, the answer carries the port and time but no keys or users.
  if (remoteSSHNodeEnabledByPolicy(policy, node_id)) {
    c.enabled = true;
    c.authorized_keys = std::vector<std::string>{line};
    if (stored) {
      c.allowed_users = agentUsernames(**raw, policy, node_id, changes);
    } else {
      c.allowed_users = remoteSSHPolicyUsernamesForNode(store_.get(), policy, node_id);
    }
  }
  MutexLock lock(agent_cache_mu_);
  // The lock was free while the answer was computed, so another thread may have replaced the
  // entry. The answer is stored only if the entry still matches what was read here.
  if (kept(agent_cache_)) {
    if (!agent_cache_->policy) agent_cache_->policy = std::make_shared<const types::RemoteSSHPolicy>(policy);
    if (agent_cache_->key_line != line) {
      agent_cache_->key_line = line;
      // All kept answers hold the previous key line, so they go together when the gateway key
      // changes.
      agent_cache_->configs.clear();
    }
    agent_cache_->configs.insert_or_assign(std::string(node_id), c);
  }
  return c;
}

std::vector<std::string> RemoteSSHGateway::agentUsernames(const std::optional<std::string>& raw,
                                                          const types::RemoteSSHPolicy& policy,
                                                          std::string_view node_id,
                                                          std::optional<uint64_t> changes) {
  // Without a change count there is no way to tell whether kept teams are still current, so they
  // are read for this call alone.
  if (!changes) return remoteSSHPolicyUsernamesForNode(store_.get(), policy, node_id);
  std::shared_ptr<const agentTeams> kept;
  {
    MutexLock lock(agent_cache_mu_);
    if (agent_cache_ && agent_cache_->changes == *changes && agent_cache_->policy_text == raw) kept = agent_cache_->teams;
  }
  if (!kept) {
    // Read after the count: a write in between raises it again, and the
    // next call reads afresh.
    auto t = store_->ReadTeams();
    auto u = store_->ReadUsers();
    // A failed read is never kept: the next heartbeat tries again.
    if (!t || !u) {
      // A list that couldn't be read counts as empty for this answer, while the readable one is
      // still used.
      return remoteSSHPolicyUsernamesForNode(t ? *t : std::vector<types::Team>{}, u ? *u : std::vector<types::User>{},
                                             policy, node_id);
    }
    auto made = std::make_shared<agentTeams>();
    made->teams = std::move(*t);
    made->users = std::move(*u);
    // Once per change: each node's teams are then found at once, not by a
    // walk over every team's peers ("All" holds every node).
    made->by_node = remoteSSHTeamsByNode(made->teams);
    kept = made;
    MutexLock lock(agent_cache_mu_);
    bool same = agent_cache_ && agent_cache_->changes == *changes && agent_cache_->policy_text == raw;
    // An entry made at a later count is never replaced by an older read: if the cache is at 8 and
    // this call started at 7, its lists serve this answer only. The new entry starts without
    // policy, key line and answers, which AgentConfigForNode fills in.
    if (!same && (!agent_cache_ || agent_cache_->changes <= *changes)) {
      agent_cache_ = agentUsersCache{*changes, raw, kept, nullptr, {}, {}};
    } else if (same && !agent_cache_->teams) {
      agent_cache_->teams = kept;
    }
  }
  return remoteSSHPolicyUsernamesFromIndex(kept->by_node, kept->users, policy, node_id);
}

// ------------------------------------------------------------- connection

void RemoteSSHGateway::SetSessionCertLine(std::string_view id, std::string_view certLine,
                                          std::shared_ptr<const Signer> signer) {
  std::string line(TrimSpace(certLine));
  // Done before taking mu_, since it parses and may log. A certificate that can't be used still
  // leaves the plain signer, so the session keeps a key of its own to log in with.
  auto wrapped = wrapCertSignerOrLog(line, std::move(signer), id, logger_);
  MutexLock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  it->second->session.cert_line = line;
  it->second->certSigner = std::move(wrapped);
}

std::vector<std::shared_ptr<const Signer>> RemoteSSHGateway::loginSigners(std::string_view id) {
  std::vector<std::shared_ptr<const Signer>> out;
  MutexLock lock(mu_);
  auto* state = findLocked(id);
  // The session's own signer comes first and the gateway's key second, so a server that refuses
  // the first can still accept the other.
  if (state != nullptr && state->certSigner) out.push_back(state->certSigner);
  if (signer_) out.push_back(signer_);
  return out;
}

std::string RemoteSSHGateway::sessionUsername(std::string_view id) {
  MutexLock lock(mu_);
  auto* state = findLocked(id);
  return state == nullptr ? "" : state->session.username;
}

Status RemoteSSHGateway::installConnection(std::string_view id, std::shared_ptr<remoteSSHShell> shell) {
  Time now = this->now();
  MutexLock lock(mu_);
  auto* state = findLocked(id);
  // A session closed or expired while it was dialled stays ended; its
  // connection is not kept.
  if (state == nullptr || !isOpen(state->session.status)) return Fail("remote SSH session ended while connecting");
  // The shell and the active status are set under the same lock as the check above. A concurrent
  // close therefore either comes first and makes this fail, or comes later and finds the shell to
  // close.
  state->shell = std::move(shell);
  state->session.status = types::kRemoteSSHStatusActive;
  state->session.updated_at = now;
  state->session.last_activity_at = now;
  publishStatusLocked(*state);
  return Ok();
}

void RemoteSSHGateway::recordConnected(std::string_view id, std::string_view transport) {
  std::string actor, node;
  {
    MutexLock lock(mu_);
    auto* state = findLocked(id);
    if (state == nullptr) return;
    // Copied out so that the recorder runs without mu_.
    actor = state->session.requested_by;
    node = state->session.node_id;
  }
  recordEvent("remote_ssh.connected", "info", actor, TrimSpace(id),
              "native ssh connected node=" + node + " transport=" + std::string(transport));
}

void RemoteSSHGateway::waitSSHSession(std::string_view id, const std::shared_ptr<remoteSSHShell>& shell,
                                      const remoteSSHWaitOutcome& outcome) {
  // Exit statuses, signals and a channel closed without either end the
  // session cleanly; only a transport failure is the session's error.
  std::string session_error = outcome.is_exit ? "" : outcome.error;
  Time now = this->now();
  remoteSSHPruneAction closed;
  struct WaitLog {
    std::string session_id, node_id, user, error;
  };
  std::optional<WaitLog> log;
  {
    MutexLock lock(mu_);
    auto* state = findLocked(id);
    if (state != nullptr) {
      auto& s = state->session;
      // If an operator or a timeout ended the session first, that ending stays and nothing more is
      // recorded.
      if (isOpen(s.status)) {
        s.status = types::kRemoteSSHStatusClosed;
        if (!session_error.empty()) s.error = session_error;
        s.updated_at = now;
        s.last_activity_at = now;
        publishStatusLocked(*state);
        closed.eventType = "remote_ssh.closed";
        closed.severity = "info";
        closed.actor = s.requested_by;
        closed.resource = s.id;
        closed.detail = "native ssh session ended";
      }
      // Logged even for an ended session and for exits that are not the session's error, so the
      // text isn't lost when the session shows none.
      if (!outcome.error.empty()) {
        log = WaitLog{s.id, s.node_id, s.username, outcome.error};
      }
    }
  }
  // Done whether or not the session is still in the table, because this caller may hold the last
  // use of the connection.
  if (shell) shell->CloseClient();
  if (log && logger_ != nullptr) {
    logger_->Warn("remote_ssh_session_wait_error", {{"session_id", log->session_id},
                                                    {"node_id", log->node_id},
                                                    {"user", log->user},
                                                    {"error", log->error}});
  }
  runPruneActions({std::move(closed)});
}

// ------------------------------------------------------------- key rotation

Result<types::RemoteSSHGatewayKeyStatus> RemoteSSHGateway::RotateGatewayKey(std::string_view actor) {
  if (!store_) return Fail("remote SSH gateway key store unavailable");
  // Held for the whole rotation, so two rotations can't interleave and leave one key in the store
  // and another in memory. It is separate from mu_, which lets sessions carry on while the key is
  // generated.
  MutexLock rotating(rotate_mu_);
  VELNOR_ASSIGN_OR_RETURN(auto gen, generateRemoteSSHGatewaySigner());
  Time created = now();
  // The store comes first: if the write fails, the old key stays in use and no session is touched.
  // Swapping first could leave a key in memory that a restart would lose.
  VELNOR_RETURN_IF_ERROR(persistRemoteSSHGatewaySigner(store_.get(), gen.private_key_pem, gen.public_key_line, created));
  std::string new_fp = remoteSSHGatewayKeyFingerprint(gen.public_key_line);
  std::string old_fp;
  std::vector<remoteSSHPruneAction> actions;
  {
    MutexLock lock(mu_);
    old_fp = remoteSSHGatewayKeyFingerprint(publicKeyLine_);
    // The swap and the expiry below share one hold of mu_, so no session opened under the old key
    // is missed, and a later loginSigners call gets the new one.
    signer_ = gen.signer;
    publicKeyLine_ = gen.public_key_line;
    for (auto& [id, st] : sessions_) {
      auto& s = st->session;
      if (!isOpen(s.status)) continue;
      s.status = types::kRemoteSSHStatusExpired;
      s.error = "session expired: gateway key rotated";
      s.updated_at = created;
      s.last_activity_at = created;
      publishStatusLocked(*st);
      remoteSSHPruneAction a;
      a.closers = collectClosers(*st);
      a.eventType = "remote_ssh.expired";
      a.severity = "warning";
      a.actor = s.requested_by;
      a.resource = s.id;
      a.detail = "node=" + s.node_id + " reason=gateway_key_rotated";
      actions.push_back(std::move(a));
    }
  }
  runPruneActions(std::move(actions));
  {
    // Reading, changing and saving the policy must be one step against other policy writers, or an
    // edit made in between would be overwritten. mu_ is already free here, so sessions don't wait
    // for the store.
    MutexLock writing(remoteSSHPolicyWriteMutex());
    // An unreadable document is left as it is rather than replaced by the
    // defaults; the flag then stays set, the key is rotated all the same.
    if (auto policy = readRemoteSSHPolicyConfig(store_.get()); policy && policy->gateway_key_rotation_required) {
      policy->gateway_key_rotation_required = false;
      saveRemoteSSHPolicyConfig(store_.get(), *policy).IgnoreError("the flag stays set; the key is rotated");
    }
  }
  recordEvent("remote_ssh.gateway_key_rotated", "critical", actor, "remote_ssh_gateway_key",
              "old=" + old_fp + " new=" + new_fp);
  // The rotation is done by now, so a failed status read isn't reported as an error; the answer is
  // built from the values at hand.
  if (auto st = remoteSSHGatewayKeyStatus(store_.get(), now())) return *st;
  types::RemoteSSHGatewayKeyStatus st;
  st.public_key = gen.public_key_line;
  st.fingerprint = new_fp;
  st.created_at = created;
  return st;
}

}  // namespace velnor::remotessh
