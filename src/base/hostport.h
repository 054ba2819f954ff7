// Address texts, with the rules of Go's net package that settings,
// listeners and peers' addresses are written for: splitting "host:port",
// and IP literals.
#pragma once

#include <array>
#include <optional>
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
// The same, as a view into addr.
std::string_view HostViewWithoutPort(std::string_view addr);

// An IP address in 16-byte form; IPv4 (also written IPv4-mapped) is marked.
struct IPAddr {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
  bool operator==(const IPAddr&) const = default;

  // 127.0.0.0/8 (also IPv4-mapped) and ::1.
  bool IsLoopback() const;
  // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and fc00::/7.
  bool IsPrivate() const;
  // 169.254.0.0/16 and fe80::/10.
  bool IsLinkLocalUnicast() const;
  // The dotted quad of an IPv4 address (IPv4-mapped included), else the
  // RFC 5952 text: lower-case hex, the first longest run of two or more
  // zero groups written "::".
  std::string String() const;
};
// Parses a literal address (dotted quad or IPv6, no zone, no brackets);
// nullopt for anything else, a text with a NUL byte included.
std::optional<IPAddr> ParseIP(std::string_view text);

// An IP network: a base address and a prefix length in the address's own
// family (up to 32 for IPv4, 128 for IPv6).
struct IPNetwork {
  IPAddr base;
  int bits = 0;
  // True for an address of the same family whose first bits match.
  bool Contains(const IPAddr& ip) const;
};
// Parses "address/length" (a length without leading zeros). An IPv4
// network written in IPv6 form counts its length over 128 bits, so
// "::ffff:10.0.0.0/104" is 10.0.0.0/8. nullopt for anything else.
std::optional<IPNetwork> ParseCIDR(std::string_view text);
// ParseCIDR, or a single address (ParseIP) as the network of its full
// length.
std::optional<IPNetwork> ParseIPOrCIDR(std::string_view text);

}  // namespace velnor
