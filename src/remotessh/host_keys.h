// Trust of the nodes' SSH host keys: browser SSH trusts the key a node
// reports only once a supervisor approved it. A first or changed key is
// left pending and recorded; approval trusts the key the node reports at
// that moment; a reset forgets the pin and ends the node's sessions.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "remotessh/gateway.h"
#include "remotessh/store.h"
#include "types/node.h"
#include "types/remote_ssh.h"

namespace velnor::remotessh {

// "SHA256:" fingerprint of a host key line; an error when it does not
// parse.
Result<std::string> remoteSSHHostKeyFingerprint(std::string_view key);

// Nothing when node's reported key is the trusted pin. Errors: "remote SSH
// host key store unavailable", "remote SSH host key is missing", "invalid
// remote SSH host key", "remote SSH host key approval required" (first key,
// "remote_ssh.host_key_first_seen"), "remote SSH host key changed;
// supervisor approval required" ("remote_ssh.host_key_changed"), the
// store's.
Status ensureRemoteSSHHostKeyTrusted(Store* store, const remoteSSHEventRecorder& record, const types::Node& node,
                                     std::string_view actor, Time now);
// Trusts the key node_id reports now ("remote_ssh.host_key_approved").
// Errors: "remote SSH host key store unavailable", "node not found or has
// no SSH host key", "invalid remote SSH host key", the store's.
Result<types::RemoteSSHHostKeyPin> approveRemoteSSHHostKey(Store* store, const remoteSSHEventRecorder& record,
                                                           std::string_view node_id, std::string_view actor, Time now);
// Deletes node_id's pin, ends its sessions ("host_key_reset") when gw is
// given, and records "remote_ssh.host_key_reset".
Status resetRemoteSSHHostKey(Store* store, const remoteSSHEventRecorder& record, RemoteSSHGateway* gw,
                             std::string_view node_id, std::string_view actor);

}  // namespace velnor::remotessh
