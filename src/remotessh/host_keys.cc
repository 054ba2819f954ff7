/*
 * Decides whether the host key a node reports may be used, by comparing it with the pin held in
 * the store. The check, the approval and the reset go to the store first and then tell an optional
 * event recorder what happened. Check and approval share one path: the key is trimmed out of the
 * node's reported capabilities and fingerprinted, and only a key that yields a fingerprint reaches
 * the store.
 */
#include "remotessh/host_keys.h"

#include "base/strings.h"

namespace velnor::remotessh {
namespace {

// A caller may pass an empty recorder; the event is then dropped.
void recordIf(const remoteSSHEventRecorder& record, std::string_view type, std::string_view severity,
              std::string_view actor, std::string_view resource, std::string_view detail) {
  if (record) record(type, severity, actor, resource, detail);
}

// The result is a view into node's own string, so node must outlive it. A node without stats or
// capabilities gives the same empty view as one with a blank key.
std::string_view reportedHostKey(const types::Node& node) {
  if (!node.stats || !node.stats->capabilities) return {};
  return TrimSpace(node.stats->capabilities->remote_ssh_host_key);
}

}  // namespace

Result<std::string> remoteSSHHostKeyFingerprint(std::string_view key) {
  std::string fp = remoteSSHGatewayKeyFingerprint(key);
  if (fp.empty()) return Fail("invalid remote SSH host key");
  return fp;
}

Status ensureRemoteSSHHostKeyTrusted(Store* store, const remoteSSHEventRecorder& record, const types::Node& node,
                                     std::string_view actor, Time now) {
  if (store == nullptr) return Fail("remote SSH host key store unavailable");
  std::string_view id = TrimSpace(node.id), key = reportedHostKey(node);
  if (id.empty() || key.empty()) return Fail("remote SSH host key is missing");
  auto fp = remoteSSHHostKeyFingerprint(key);
  if (!fp) return Fail("invalid remote SSH host key");
  // A store error returns here, before an event is recorded, so a failed lookup never counts as
  // trust.
  VELNOR_ASSIGN_OR_RETURN(auto r, store->CheckHostKeyPin(id, key, *fp, now.UTC()));
  switch (r.outcome) {
    case HostKeyCheck::kTrusted:
      return Ok();
    case HostKeyCheck::kFirstSeen:
      recordIf(record, "remote_ssh.host_key_first_seen", "warning", actor, id, "fingerprint=" + *fp);
      return Fail("remote SSH host key approval required");
    case HostKeyCheck::kChanged:
      recordIf(record, "remote_ssh.host_key_changed", "critical", actor, id,
               "old=" + r.pinned_fingerprint + " new=" + *fp);
      return Fail("remote SSH host key changed; supervisor approval required");
  }
  return Ok();
}

Result<types::RemoteSSHHostKeyPin> approveRemoteSSHHostKey(Store* store, const remoteSSHEventRecorder& record,
                                                           std::string_view node_id, std::string_view actor,
                                                           Time now) {
  if (store == nullptr) return Fail("remote SSH host key store unavailable");
  node_id = TrimSpace(node_id);
  VELNOR_ASSIGN_OR_RETURN(auto node, store->GetNode(node_id));
  if (!node || !node->stats || !node->stats->capabilities) return Fail("node not found or has no SSH host key");
  std::string_view key = reportedHostKey(*node);
  // A blank key is turned into a failed result, so it ends in the same error as a key that does
  // not parse.
  auto fp = key.empty() ? Result<std::string>(Fail("empty")) : remoteSSHHostKeyFingerprint(key);
  if (!fp) return Fail("invalid remote SSH host key");
  VELNOR_ASSIGN_OR_RETURN(auto pin, store->ApproveHostKeyPin(node_id, key, *fp, TrimSpace(actor), now.UTC()));
  recordIf(record, "remote_ssh.host_key_approved", "warning", actor, node_id, "fingerprint=" + *fp);
  return pin;
}

Status resetRemoteSSHHostKey(Store* store, const remoteSSHEventRecorder& record, RemoteSSHGateway* gw,
                             std::string_view node_id, std::string_view actor) {
  if (store == nullptr) return Fail("remote SSH host key store unavailable");
  node_id = TrimSpace(node_id);
  // The pin goes first: if the delete fails, the function returns with the sessions untouched and
  // nothing recorded.
  VELNOR_RETURN_IF_ERROR(store->DeleteHostKeyPin(node_id));
  if (gw != nullptr) gw->expireSessionsForNode(node_id, "host_key_reset");
  recordIf(record, "remote_ssh.host_key_reset", "warning", actor, node_id, "");
  return Ok();
}

}  // namespace velnor::remotessh
