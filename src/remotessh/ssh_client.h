// The SSH client of the gateway over a mesh stream (remotessh/ssh_transport.h
// for the transport): it runs the handshake with the expected host key,
// logs in with the session's certificate and then the gateway key, asks for
// a pseudo-terminal and a login shell, and then hands the session to a
// reader thread (output, window credit, the end) and a writer thread
// (keystrokes, window changes, closes).
#pragma once

#include <string>
#include <string_view>

#include "remotessh/gateway.h"

namespace velnor::remotessh {

// The connection step (remoteSSHConnector).
remoteSSHConnector NewSSHConnector();

// The pseudo-terminal modes of a session: ECHO 1, TTY_OP_ISPEED and
// TTY_OP_OSPEED 14400, then TTY_OP_END.
std::string remoteSSHTerminalModes();

// Splits carry+data into the longest prefix that does not end inside a
// UTF-8 sequence and the incomplete tail (at most 3 bytes), which the next
// read of the same stream continues.
std::pair<std::string, std::string> splitIncompleteUTF8(std::string_view carry, std::string_view data);

}  // namespace velnor::remotessh
