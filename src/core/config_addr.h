// IP literal helpers with the rules of Go's net package, for the settings
// checks. Splitting "host:port" is base/hostport.h.
#pragma once

#include <string>
#include <string_view>

namespace velnor::core {

// The bytes of an IP literal (4 for IPv4, 16 for IPv6); "" when text is not
// an address. No zones, no leading zeros in IPv4 parts.
std::string ParseIP(std::string_view text);
// True for 127.0.0.0/8 (also IPv4-mapped) and ::1; ip as from ParseIP.
bool IsLoopbackIP(std::string_view ip);

}  // namespace velnor::core
