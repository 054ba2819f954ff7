// Predicates behind Validate, exposed for tests.
#pragma once

#include <string_view>

namespace velnor::core::config_internal {

// At least two colon-separated parts, the first non-empty, the last all
// digits. Host syntax and port range are not checked.
bool IsValidAddr(std::string_view addr);
// An http or https URL with a non-blank host and, when a port is given, a
// port from 1 to 65535.
bool IsValidURL(std::string_view raw);
// host:port with a non-blank host and an all-digit port.
bool IsValidDNSUpstream(std::string_view upstream);
// "localhost" (any case) or a loopback IP, brackets stripped.
bool IsLoopbackDNSHost(std::string_view host);
// host:port (or a colon-split form) whose host passes IsLoopbackDNSHost.
bool IsLoopbackAddr(std::string_view addr);
// A loopback host:port for the DoH stub.
bool IsLoopbackDoHAddr(std::string_view addr);

}  // namespace velnor::core::config_internal
