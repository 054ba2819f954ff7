// IP address values as the mesh code handles them: parsed from text, always
// held in 16 bytes with IPv4 in its IPv4-mapped form, so an IPv4 address and
// its ::ffff: form are the same value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/hostport.h"

namespace velnor::types {

class IP {
 public:
  using Bytes16 = std::array<uint8_t, 16>;
  using Bytes4 = std::array<uint8_t, 4>;

  // Parses a dotted quad or an IPv6 text (without zone); nullopt otherwise.
  // Nothing is trimmed; octets with leading zeros are refused.
  static std::optional<IP> Parse(std::string_view text);
  // Parses "address/length" and returns the address part; nullopt when
  // either half is invalid (length 0..32 for dotted quads, 0..128 otherwise).
  static std::optional<IP> ParseCIDRAddress(std::string_view text);

  static IP From4(const Bytes4& b);
  static IP From16(const Bytes16& b);

  // True for IPv4 addresses and their IPv4-mapped IPv6 form.
  bool Is4() const;
  // The four IPv4 bytes; only meaningful when Is4().
  Bytes4 V4() const;
  const Bytes16& bytes() const { return b_; }

  bool IsLoopback() const;          // 127.0.0.0/8, ::1
  bool IsPrivate() const;           // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocalUnicast() const;  // 169.254/16, fe80::/10
  bool IsLinkLocalMulticast() const;  // 224.0.0.0/24, ff02::/16 style scope 2

  // Dotted quad for IPv4 (mapped included), else RFC 5952 text: lower-case
  // hex, the first longest run of two or more zero groups as "::".
  std::string String() const;
  // The same address as the base library's type.
  IPAddr Addr() const;

  friend bool operator==(const IP&, const IP&) = default;

 private:
  Bytes16 b_{};
};

}  // namespace velnor::types
