// Splitting "host:port" addresses, with the rules of Go's net package that
// settings, listeners and peers' addresses are written for.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velnor {

struct HostPort {
  std::string host;  // without the square brackets of an IPv6 literal
  std::string port;  // may be empty ("host:")
};

// Splits "host:port" or "[host]:port"; the host may be empty (":80"), and
// only a bracketed host may hold colons. Errors name the address: "address
// <a>: missing port in address", "...: too many colons in address",
// "...: missing ']' in address", "...: unexpected '[' in address",
// "...: unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view hostport);

// The host of an address whose port may be missing: SplitHostPort's host
// when the split succeeds; else the text inside the brackets of "[v6]";
// else the whole text ("host", a bare "::1").
std::string HostWithoutPort(std::string_view addr);

}  // namespace velnor
