// The browser SSH gateway: every remote SSH session of the coordinator, in
// memory only (a restart loses them). It opens a session for an operator
// (checks, limits, the dial through the mesh and a login shell), keeps each
// session's state and event stream, takes keystrokes and closes, ends
// sessions that outlive their lifetime, idle, lose their browser, their
// authorisation or their node, answers each node's remote-SSH settings and
// rotates the gateway key.
//
// Locking: one mutex, held only for in-memory work (lookups, pruning, the
// limit check, state changes, publishing, which never blocks). It is never
// held across store access, validation, dials, handshakes, closing of
// connections, event recording or log lines: steps named ...Locked run
// under it and hand that work back as prune actions. Rotations run one at a
// time under a mutex of their own, taken before the gateway's.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "remotessh/event_queue.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "core/log.h"
#include "remotessh/conn.h"
#include "remotessh/gateway_key.h"
#include "remotessh/policy.h"
#include "remotessh/store.h"
#include "sshca/wire.h"
#include "types/agent.h"
#include "types/node.h"
#include "types/remote_ssh.h"

namespace velnor::sshca {
class SessionSigner;
}  // namespace velnor::sshca

namespace velnor::remotessh {

inline constexpr Duration remoteSSHSessionTTL = Duration::Minutes(30);
inline constexpr int64_t remoteSSHDefaultPort = 22022;
inline constexpr int64_t remoteSSHDefaultRows = 24, remoteSSHMaxRows = 200;
inline constexpr int64_t remoteSSHDefaultCols = 80, remoteSSHMaxCols = 400;
inline constexpr size_t remoteSSHMaxInputBytes = 65536;
inline constexpr size_t remoteSSHMaxOutputBytes = 262144;
inline constexpr size_t remoteSSHMaxReplayEvents = 512;
inline constexpr size_t remoteSSHSubscriberSlack = 1024;
inline constexpr Duration remoteSSHDialTimeout = Duration::Seconds(10);
inline constexpr Duration remoteSSHEndedRemovalDelay = Duration::Seconds(60);
inline constexpr std::string_view remoteSSHTransportMeshBridge = "mesh_bridge";
inline constexpr std::string_view remoteSSHOverflowText =
    "terminal output stream overflow; session closed to avoid corrupting terminal output";

// One browser event, encoded once and shared by the replay list and every
// subscriber: its name, its compact JSON data, and the server-sent event
// frame "event: <name>\ndata: <data>\n\n".
class remoteSSHBrowserEvent {
 public:
  remoteSSHBrowserEvent(std::string_view event, std::string_view data);
  std::string_view Event() const { return std::string_view(*frame_).substr(7, event_len_); }
  std::string_view Data() const { return std::string_view(*frame_).substr(14 + event_len_, data_len_); }
  const std::shared_ptr<const std::string>& frame() const { return frame_; }

 private:
  std::shared_ptr<const std::string> frame_;
  size_t event_len_, data_len_;
};
using remoteSSHEventQueue = EventQueue<remoteSSHBrowserEvent>;

// The live SSH side of a session: the remote shell's input stream, its
// session channel and the client connection. Every call is safe from any
// thread and after the end; each close is harmless when repeated.
class remoteSSHShell {
 public:
  virtual ~remoteSSHShell() = default;
  // Hands keystrokes to the remote shell's input. The write itself may
  // happen later: its failure refuses the input after it and ends the
  // session with the error.
  virtual Status WriteInput(std::string_view data) = 0;
  // A "window-change" request (no reply) with a pixel size of 8 per cell;
  // a refusal is ignored.
  virtual void WindowChange(int64_t cols, int64_t rows) = 0;
  virtual void CloseInput() = 0;
  virtual void CloseSession() = 0;
  virtual void CloseClient() = 0;
};

// How a remote shell ended. is_exit: the shell reported an exit status or
// signal, or the channel closed without one; otherwise error is a
// transport failure. error is empty for a clean exit with status 0.
struct remoteSSHWaitOutcome {
  std::string error;
  bool is_exit = true;
};

using remoteSSHEventRecorder = std::function<void(std::string_view type, std::string_view severity,
                                                  std::string_view actor, std::string_view resource,
                                                  std::string_view detail)>;
using remoteSSHSessionValidator = std::function<Status(const types::RemoteSSHSession&)>;

class RemoteSSHGateway;
// Runs SSH over raw for a session in its "starting" state (the connection
// step): on success the session is installed (installConnection), its
// readers run and "remote_ssh.connected" is recorded. On failure
// everything made on raw is closed.
using remoteSSHConnector = std::function<Status(RemoteSSHGateway& gw, const std::string& session_id,
                                                std::unique_ptr<MeshConn> raw, const std::string& target,
                                                const sshca::PublicKey& host_key, int64_t rows, int64_t cols,
                                                std::string_view transport)>;

// Called by CreateSession once the session is stored and before its dial,
// with the new session id: the caller attaches the session certificate
// (SetSessionCertLine) so that the dial can offer it. An error ends the
// creation before any dial.
using remoteSSHBeforeDial = std::function<Status(const std::string& session_id)>;

// Work left for after the gateway mutex: resources to close in order, then
// one monitoring event (none when event_type is empty).
struct remoteSSHPruneAction {
  std::vector<std::function<void()>> closers;
  std::string eventType, severity, actor, resource, detail;
};

// A browser subscription: the session as it was, the queue to read, and the
// cancel function to call exactly once when reading stops.
struct RemoteSSHSubscription {
  types::RemoteSSHSession session;
  std::shared_ptr<remoteSSHEventQueue> events;
  std::function<void()> cancel;
};

struct RemoteSSHRevalidation {
  types::RemoteSSHSession session;
  bool found = false;
  Status err;
};

// A signer over the SSH CA's session key of a session certificate.
std::shared_ptr<const Signer> sessionKeySigner(std::shared_ptr<const sshca::SessionSigner> key);

// The signer that presents the session certificate certLine for signer's
// key; signer itself (with a warning through logger, when given) when the
// line is empty, unparsable, a plain key or a certificate of another key;
// null without a signer.
std::shared_ptr<const Signer> wrapCertSignerOrLog(std::string_view certLine, std::shared_ptr<const Signer> signer,
                                                  std::string_view sessionID, core::StructuredLogger* logger);

// The remote SSH address family test of a node: "auto" wants a mesh IPv4
// text or else an active mesh IPv6 address; "ipv4" a mesh IPv4 text; "ipv6"
// an active mesh IPv6 address.
bool remoteSSHNodeAddressFamilyAvailable(const types::Node& node, std::string_view family);
// The canonical mesh IPv6 text of a node whose agent announces the IPv6
// overlay and lists the address in its inventory; "" otherwise.
std::string remoteSSHNodeActiveMeshIPv6(const types::Node& node);
// "velnor.remote-ssh:" and the trimmed node id; "" for a blank id.
std::string RemoteSSHBridgeServiceID(std::string_view node_id);
// "rss_" style ids: prefix and 2*n lowercase hex digits of random bytes.
Result<std::string> remoteSSHRandomToken(std::string_view prefix, size_t n);
// Rows and columns clamped: 0 or less to the default, above the maximum to
// the maximum.
int64_t clampRemoteSSHDimension(int64_t v, int64_t def, int64_t max);

class RemoteSSHGateway : public std::enable_shared_from_this<RemoteSSHGateway> {
 public:
  // Loads or creates the gateway key; null when that fails (the warning
  // "remote_ssh_gateway_disabled" is written when logger is given). store,
  // logger, record and clock may be null; a null clock is the system's.
  static std::shared_ptr<RemoteSSHGateway> newRemoteSSHGateway(std::shared_ptr<Store> store,
                                                               core::StructuredLogger* logger,
                                                               remoteSSHEventRecorder record,
                                                               const Clock* clock = nullptr);

  // Set by the composition root before the first request.
  void setValidator(remoteSSHSessionValidator v) { validator_ = std::move(v); }
  void setMeshDialer(RemoteSSHPeerDialer d) { meshDialer_ = std::move(d); }
  void setConnector(remoteSSHConnector c) { connector_ = std::move(c); }
  bool hasMeshDialer() const { return static_cast<bool>(meshDialer_); }

  // The node's remote-SSH settings for its heartbeat answer; nullopt for a
  // blank id or without a gateway key line. The policy row is read on every
  // call; the OS user names of each node are kept while that row's text
  // and the store's ChangeCount stay the same.
  std::optional<types::RemoteSSHAgentConfig> AgentConfigForNode(std::string_view node_id);

  // Opens a session to node (checks, limits, before_dial when given, then
  // the dial with ctx). A refused request stores nothing; a failed dial
  // leaves the session "failed" and returns the dial's error unchanged. An
  // error of before_dial is returned as it is, with the session still
  // "starting" for the caller to close.
  Result<types::RemoteSSHSession> CreateSession(const Context& ctx, const types::Node& node,
                                                std::string_view username, std::string_view requestedBy,
                                                int64_t rows, int64_t cols, std::string_view addressFamily,
                                                const remoteSSHBeforeDial& before_dial = {});
  std::optional<types::RemoteSSHSession> GetSession(std::string_view id);
  // Attaches the session certificate and its signer; a missing session is
  // ignored.
  void SetSessionCertLine(std::string_view id, std::string_view certLine, std::shared_ptr<const Signer> signer);
  // Re-checks one session with the validator; a refusal expires it
  // ("authorization_revoked") and is returned. A store outage
  // (ErrStoreUnavailable) is returned and expires nothing.
  RemoteSSHRevalidation RevalidateSession(std::string_view id);
  // Re-checks every open session; returns the ones it expired (an outage
  // expires none).
  std::vector<types::RemoteSSHSession> RevalidateActiveSessions();
  // Keystrokes and a terminal size change. Errors: "input chunk too
  // large", "session not found", "session is not active", "session input
  // is unavailable", the validator's and the write's.
  Status BrowserInput(std::string_view id, const types::RemoteSSHInputRequest& req);
  // Closes an open session ("remote_ssh.closed"); an ended one is returned
  // unchanged. Error "session not found".
  Result<types::RemoteSSHSession> CloseSession(std::string_view id, std::string_view actor, std::string_view reason);
  // Expires every open session of node; blank ids give nothing.
  std::vector<types::RemoteSSHSession> expireSessionsForNode(std::string_view node_id, std::string_view reason);
  // A browser subscription: the replay (without status events), then one
  // current status, then live events.
  Result<RemoteSSHSubscription> Subscribe(std::string_view id);
  // A new gateway key; every live session expires ("gateway_key_rotated").
  // The policy's rotation flag is cleared under the policy write mutex.
  Result<types::RemoteSSHGatewayKeyStatus> RotateGatewayKey(std::string_view actor);

  // --- the connection step's side (the SSH client).
  // The signers to offer, in order: the session's certificate signer when
  // one is attached, then the gateway key; empty when neither exists.
  std::vector<std::shared_ptr<const Signer>> loginSigners(std::string_view id);
  // The session's OS user; "" for an unknown session.
  std::string sessionUsername(std::string_view id);
  // Installs a connected shell: the session becomes "active". Error (and
  // nothing installed) when the session ended or vanished meanwhile.
  Status installConnection(std::string_view id, std::shared_ptr<remoteSSHShell> shell);
  // Records "remote_ssh.connected".
  void recordConnected(std::string_view id, std::string_view transport);
  // One chunk of the shell's output (cut to 262144 bytes).
  void publishOutput(std::string_view id, std::string_view data);
  // The remote shell ended: an open session becomes "closed"; the client
  // is closed afterwards.
  void waitSSHSession(std::string_view id, const std::shared_ptr<remoteSSHShell>& shell,
                      const remoteSSHWaitOutcome& outcome);

  // Steps of the Part used by tests and the API.
  types::RemoteSSHSession expireSession(std::string_view id, std::string_view reason,
                                        const std::optional<Error>& cause);
  remoteSSHLimits currentLimits();
  std::string publicKeyLine();
  Store* store() const { return store_.get(); }
  core::StructuredLogger* logger() const { return logger_; }
  Time now() const { return clock_->Now().UTC(); }

 private:
  struct remoteSSHSessionState {
    types::RemoteSSHSession session;
    std::shared_ptr<remoteSSHShell> shell;  // client, channel and input; null until connected
    std::vector<std::shared_ptr<remoteSSHEventQueue>> subscribers;
    std::deque<std::shared_ptr<const remoteSSHBrowserEvent>> buffer;
    Time noSubscribersSince;
    std::shared_ptr<const Signer> certSigner;
  };

  RemoteSSHGateway() = default;
  Status dialPeer(const Context& ctx, const std::string& id, std::string_view family, const types::Node& node,
                  int64_t rows, int64_t cols);
  void failSession(std::string_view id, std::string_view actor, const Error& err);
  Status enforceSessionLimitsLocked(std::string_view actor, std::string_view node_id, const remoteSSHLimits& limits)
      REQUIRES(mu_);
  std::vector<remoteSSHPruneAction> pruneExpiredLocked(Time now, const remoteSSHLimits& limits) REQUIRES(mu_);
  void runPruneActions(std::vector<remoteSSHPruneAction> actions);
  bool publishLocked(remoteSSHSessionState& state, std::string_view event, std::string_view data) REQUIRES(mu_);
  bool publishStatusLocked(remoteSSHSessionState& state) REQUIRES(mu_);
  remoteSSHPruneAction failOutputOverflowLocked(remoteSSHSessionState& state) REQUIRES(mu_);
  remoteSSHSessionState* findLocked(std::string_view id) REQUIRES(mu_);
  void cancelSubscription(const std::string& id, const std::shared_ptr<remoteSSHEventQueue>& q);
  void touchSession(std::string_view id);
  void recordEvent(std::string_view type, std::string_view severity, std::string_view actor,
                   std::string_view resource, std::string_view detail);
  static std::vector<std::function<void()>> collectClosers(const remoteSSHSessionState& state);
  // changes: the store's change count, read before raw.
  std::vector<std::string> agentUsernames(const std::optional<std::string>& raw, const types::RemoteSSHPolicy& policy,
                                          std::string_view node_id, std::optional<uint64_t> changes);

  // What the heartbeats' user names are computed from: the users and teams
  // read at one change count under one stored policy text, with each
  // node's teams found once; the policy decoded from that text and each
  // node's settings under the gateway key line key_line.
  struct agentTeams {
    std::vector<types::Team> teams;
    std::vector<types::User> users;
    RemoteSSHTeamsByNode by_node;  // into teams
  };
  struct agentUsersCache {
    uint64_t changes = 0;
    std::optional<std::string> policy_text;
    std::shared_ptr<const agentTeams> teams;
    std::shared_ptr<const types::RemoteSSHPolicy> policy;
    std::string key_line;
    std::map<std::string, types::RemoteSSHAgentConfig, std::less<>> configs;
  };

  Mutex mu_;
  std::map<std::string, std::unique_ptr<remoteSSHSessionState>, std::less<>> sessions_ GUARDED_BY(mu_);
  std::shared_ptr<const Signer> signer_ GUARDED_BY(mu_);
  std::string publicKeyLine_ GUARDED_BY(mu_);
  Mutex rotate_mu_ ACQUIRED_BEFORE(mu_);
  Mutex agent_cache_mu_;  // a leaf: never held across store access
  std::optional<agentUsersCache> agent_cache_ GUARDED_BY(agent_cache_mu_);
  std::shared_ptr<Store> store_;
  core::StructuredLogger* logger_ = nullptr;
  remoteSSHEventRecorder record_;
  remoteSSHSessionValidator validator_;
  RemoteSSHPeerDialer meshDialer_;
  remoteSSHConnector connector_;
  const Clock* clock_ = nullptr;
};

}  // namespace velnor::remotessh
