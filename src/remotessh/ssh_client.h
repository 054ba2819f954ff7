// The SSH client of the gateway: libssh2 over a socketpair whose other end
// is pumped to the mesh stream. It runs the handshake with the expected
// host key (compared byte for byte), logs in with the session's signer,
// asks for a pseudo-terminal and a login shell, and then hands the session
// to one owner thread that polls output and serves queued input, window
// changes and closes (libssh2 sessions are not thread-safe).
#pragma once

#include <string>
#include <string_view>

#include "remotessh/gateway.h"

namespace velnor::remotessh {

// The connection step over libssh2 (remoteSSHConnector).
remoteSSHConnector NewLibSSH2Connector();

// The pseudo-terminal modes of a session: ECHO 1, TTY_OP_ISPEED and
// TTY_OP_OSPEED 14400, then TTY_OP_END.
std::string remoteSSHTerminalModes();

// Splits carry+data into the longest prefix that does not end inside a
// UTF-8 sequence and the incomplete tail (at most 3 bytes), which the next
// read of the same stream continues.
std::pair<std::string, std::string> splitIncompleteUTF8(std::string_view carry, std::string_view data);

}  // namespace velnor::remotessh
