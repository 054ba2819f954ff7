// Address helpers with the rules of Go's net package, shared by the settings
// checks and the listeners that take "host:port" settings.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velnor::core {

struct HostPort {
  std::string host;  // without the square brackets of an IPv6 literal
  std::string port;  // may be empty ("host:")
};

// Splits "host:port", "[v6]:port" as net.SplitHostPort does. Errors:
// "address <a>: missing port in address", "...: too many colons in
// address", "...: missing ']' in address", unexpected brackets.
Result<HostPort> SplitHostPort(std::string_view hostport);

// The bytes of an IP literal (4 for IPv4, 16 for IPv6); "" when text is not
// an address. No zones, no leading zeros in IPv4 parts.
std::string ParseIP(std::string_view text);
// True for 127.0.0.0/8 (also IPv4-mapped) and ::1; ip as from ParseIP.
bool IsLoopbackIP(std::string_view ip);

}  // namespace velnor::core
