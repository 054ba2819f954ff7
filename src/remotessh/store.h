// What the remote SSH area needs of the store: the side store's key/value
// configuration, the users, roles and teams that the policy names, the node
// list that the gateway-key acknowledgements walk, and the wrapping material
// of the gateway key. The composition root adapts the HybridStore to it.
//
// Implementations are safe from any thread and take their own locks; no
// caller holds the remote SSH gateway's mutex across a call. A read or
// write the database could not serve is marked ErrStoreUnavailable; its
// text is for logs, never for clients.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "types/node.h"
#include "types/remote_ssh.h"
#include "types/users.h"

namespace velnor::remotessh {

// What a trust check found for the key a node reports.
enum class HostKeyCheck {
  kTrusted,    // the pinned key: trusted, last seen now
  kFirstSeen,  // no approved key yet: the key waits for approval
  kChanged,    // another key than the pinned one: it waits for approval
};
struct HostKeyCheckResult {
  HostKeyCheck outcome = HostKeyCheck::kTrusted;
  std::string pinned_fingerprint;  // kChanged: the approved key's
};

// A store outage (test with Is()): "remote SSH store unavailable".
extern const Error ErrStoreUnavailable;

class Store {
 public:
  virtual ~Store() = default;

  // The stored value of key; nullopt when it is missing. An error when the
  // side store could not be read.
  virtual Result<std::optional<std::string>> GetConfig(std::string_view key) = 0;
  // Inserts or replaces key's value; the database error on failure.
  virtual Status SetConfig(std::string_view key, std::string_view value) = 0;

  // Users, roles and teams; a failed read gives what could be read (empty).
  virtual std::optional<types::User> GetUser(std::string_view id) = 0;
  virtual std::vector<types::User> ListUsers() = 0;
  virtual std::vector<types::Role> ListRoles() = 0;
  virtual std::vector<types::Team> ListTeams() = 0;
  // The same reads with a failed read reported, for the checks that must
  // not take an outage for a refusal.
  virtual Result<std::optional<types::User>> ReadUser(std::string_view id) = 0;
  virtual Result<std::vector<types::Team>> ReadTeams() = 0;
  virtual Result<std::vector<types::User>> ReadUsers() { return ListUsers(); }
  // A count that every write of users, teams or roles raises (other writes
  // may raise it too; a node's heartbeat record does not): equal counts
  // mean no such write in between. nullopt: the store keeps no count, and
  // nothing read from it is cached.
  virtual std::optional<uint64_t> ChangeCount() { return std::nullopt; }

  // Every node row, in the store's order; one node by its exact id.
  virtual Result<std::vector<types::Node>> ListNodes() = 0;
  virtual Result<std::optional<types::Node>> GetNode(std::string_view id) = 0;

  // The host-key pins (one per node, each write atomic against every
  // other side-store writer): all of them by node id; the trust check of a
  // reported key (trimmed) with its fingerprint, written at now; approval
  // of a key; deletion.
  virtual Result<std::map<std::string, types::RemoteSSHHostKeyPin>> LoadHostKeyPins() = 0;
  virtual Result<HostKeyCheckResult> CheckHostKeyPin(std::string_view node_id, std::string_view key,
                                                     std::string_view fingerprint, Time now) = 0;
  virtual Result<types::RemoteSSHHostKeyPin> ApproveHostKeyPin(std::string_view node_id, std::string_view key,
                                                               std::string_view fingerprint, std::string_view actor,
                                                               Time now) = 0;
  virtual Status DeleteHostKeyPin(std::string_view node_id) = 0;

  // The key-encryption key (base64 text of 32 bytes) and the primary API
  // token, as configured (either may be empty).
  virtual std::string KeyEncryptionKey() = 0;
  virtual std::string APIToken() = 0;
};

}  // namespace velnor::remotessh
