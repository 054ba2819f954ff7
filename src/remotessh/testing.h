// An in-memory Store for the area's unit tests.
#pragma once

#include <map>
#include <mutex>

#include "remotessh/store.h"

namespace velnor::remotessh {

// Keeps configuration, accounts, nodes and host key pins in public containers that a test fills
// directly and the Store methods read or change under one mutex. The fail flags make the methods
// that can report an error answer ErrStoreUnavailable before anything is changed or counted. Host
// keys move through a small cycle: CheckHostKeyPin notes an unknown or different key as pending,
// ApproveHostKeyPin makes a key the pinned one, and DeleteHostKeyPin puts the node back at the
// start. Counters let a test check how often configuration was written or teams were read.
class MemoryStore : public Store {
 public:
  Result<std::optional<std::string>> GetConfig(std::string_view key) override {
    std::lock_guard lock(mu);
    if (fail_reads) return Fail(WrapWith(ErrStoreUnavailable, "database is locked"));
    auto it = config.find(std::string(key));
    // A missing key is a successful read with no value, which callers can tell apart from an
    // outage.
    if (it == config.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status SetConfig(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu);
    if (fail_writes) return Fail(WrapWith(ErrStoreUnavailable, "disk I/O error"));
    config[std::string(key)] = std::string(value);
    writes++;
    return Ok();
  }
  // The return type has no room for an error, so fail_reads has no effect here; ReadUser is the
  // variant that can fail.
  std::optional<types::User> GetUser(std::string_view id) override {
    std::lock_guard lock(mu);
    for (const auto& u : users) {
      if (u.id == id) return u;
    }
    return std::nullopt;
  }
  std::vector<types::User> ListUsers() override {
    std::lock_guard lock(mu);
    return users;
  }
  std::vector<types::Role> ListRoles() override {
    std::lock_guard lock(mu);
    return roles;
  }
  std::vector<types::Team> ListTeams() override {
    std::lock_guard lock(mu);
    return teams;
  }
  Result<std::optional<types::User>> ReadUser(std::string_view id) override {
    if (fail_reads) return Fail(WrapWith(ErrStoreUnavailable, "database is locked"));
    // The lock is left to GetUser: mu is not recursive, so taking it here and calling on would
    // deadlock.
    return GetUser(id);
  }
  Result<std::vector<types::Team>> ReadTeams() override {
    // A read that fails here is not counted in team_reads.
    if (fail_reads || fail_team_reads) return Fail(WrapWith(ErrStoreUnavailable, "database is locked"));
    std::lock_guard lock(mu);
    team_reads++;
    return teams;
  }
  Result<std::vector<types::User>> ReadUsers() override {
    if (fail_reads) return Fail(WrapWith(ErrStoreUnavailable, "database is locked"));
    return ListUsers();
  }
  // No method of this class advances changes, so a test that alters data and wants the change
  // noticed has to set it too.
  std::optional<uint64_t> ChangeCount() override {
    std::lock_guard lock(mu);
    return changes;
  }
  Result<std::vector<types::Node>> ListNodes() override {
    std::lock_guard lock(mu);
    if (fail_reads) return Fail(WrapWith(ErrStoreUnavailable, "database is locked"));
    return nodes;
  }
  Result<std::optional<types::Node>> GetNode(std::string_view id) override {
    std::lock_guard lock(mu);
    if (fail_reads) return Fail(WrapWith(ErrStoreUnavailable, "database is locked"));
    for (const auto& n : nodes) {
      if (n.id == id) return std::optional<types::Node>(n);
    }
    return std::optional<types::Node>();
  }
  Result<std::map<std::string, types::RemoteSSHHostKeyPin>> LoadHostKeyPins() override {
    std::lock_guard lock(mu);
    if (fail_reads) return Fail(WrapWith(ErrStoreUnavailable, "database is locked"));
    return pins;
  }
  Result<HostKeyCheckResult> CheckHostKeyPin(std::string_view node_id, std::string_view key, std::string_view fp,
                                             Time now) override {
    std::lock_guard lock(mu);
    if (fail_writes) return Fail(WrapWith(ErrStoreUnavailable, "disk I/O error"));
    // An unknown node gets an empty entry here, whose empty host_key leads into the first-seen
    // branch.
    auto& p = pins[std::string(node_id)];
    HostKeyCheckResult r;
    if (p.host_key.empty()) {
      // Until a key is approved, each check lands in this branch. Key A at time 1 and key B at
      // time 2 leave first_seen_at at 1 but B pending, and both answer kFirstSeen.
      if (p.first_seen_at.IsZero()) p.first_seen_at = now;
      p.node_id = std::string(node_id);
      p.pending_host_key = std::string(key);
      p.pending_fingerprint = std::string(fp);
      p.pending_at = now;
      p.status = "approval_required";
      r.outcome = HostKeyCheck::kFirstSeen;
    } else if (p.host_key == key) {
      p.last_seen_at = now;
      p.status = "trusted";
      // The pinned key is back, so an offer left by a different key is dropped.
      p.pending_host_key.clear();
      p.pending_fingerprint.clear();
      p.pending_at = Time();
    } else {
      // Only the pending fields take the new key. host_key and fingerprint stay as approved, so
      // the old key still matches at the next check.
      p.pending_host_key = std::string(key);
      p.pending_fingerprint = std::string(fp);
      p.status = "approval_required";
      r.outcome = HostKeyCheck::kChanged;
      r.pinned_fingerprint = p.fingerprint;
    }
    return r;
  }
  Result<types::RemoteSSHHostKeyPin> ApproveHostKeyPin(std::string_view node_id, std::string_view key,
                                                       std::string_view fp, std::string_view actor,
                                                       Time now) override {
    std::lock_guard lock(mu);
    if (fail_writes) return Fail(WrapWith(ErrStoreUnavailable, "disk I/O error"));
    // Needs no earlier check: an unknown node gets its entry here, and key is not compared with
    // the pending one.
    auto& p = pins[std::string(node_id)];
    p.node_id = std::string(node_id);
    p.host_key = std::string(key);
    p.fingerprint = std::string(fp);
    p.approved_by = std::string(actor);
    p.approved_at = p.last_seen_at = now;
    p.pending_host_key.clear();
    p.pending_fingerprint.clear();
    p.status = "trusted";
    return p;
  }
  Status DeleteHostKeyPin(std::string_view node_id) override {
    std::lock_guard lock(mu);
    if (fail_writes) return Fail(WrapWith(ErrStoreUnavailable, "disk I/O error"));
    // Erasing an unknown node changes nothing and still succeeds. The next check of an erased node
    // counts as first seen again.
    pins.erase(std::string(node_id));
    return Ok();
  }
  std::string KeyEncryptionKey() override { return kek; }
  std::string APIToken() override { return api_token; }

  // Public like the data it guards, so a test can hold it while touching the containers as other
  // threads use the store.
  std::mutex mu;
  std::map<std::string, std::string> config;
  std::vector<types::User> users;
  std::vector<types::Role> roles;
  std::vector<types::Team> teams;
  std::vector<types::Node> nodes;
  std::map<std::string, types::RemoteSSHHostKeyPin> pins;
  std::string kek, api_token = "test-api-token";
  // Every read or write of the database fails as an outage.
  bool fail_reads = false, fail_writes = false;
  // Successful SetConfig calls; changes to pins are not counted.
  int writes = 0;
  bool fail_team_reads = false;  // ReadTeams alone fails
  int team_reads = 0;  // ReadTeams calls
  std::optional<uint64_t> changes;  // ChangeCount's answer
};

inline types::User TestUser(std::string id, bool disabled = false) {
  types::User u;
  u.id = std::move(id);
  u.disabled = disabled;
  return u;
}

inline types::Team TestTeam(std::string id, std::vector<std::string> members, std::vector<std::string> peers) {
  types::Team t;
  t.id = std::move(id);
  t.member_ids = std::move(members);
  t.peer_ids = std::move(peers);
  return t;
}

}  // namespace velnor::remotessh
