/*
 * Turns address text or raw bytes into one 16-byte value and answers questions about it. Parsing
 * ends in From4 or From16, and Is4 later recovers the family from the first twelve bytes alone.
 * The private, link-local unicast and text queries pass through Addr, which hands the bytes and
 * that family to the base library.
 */
#include "types/ip.h"

#include <arpa/inet.h>

#include <cstring>

namespace velnor::types {

namespace {
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}  // namespace

std::optional<IP> IP::Parse(std::string_view text) {
  // inet_pton needs a terminated string and reads no further; a text with an
  // embedded NUL must not parse as its prefix.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  Bytes4 v4;
  if (inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return From4(v4);
  Bytes16 v6;
  if (inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return From16(v6);
  return std::nullopt;
}

std::optional<IP> IP::ParseCIDRAddress(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash);
  std::string_view len = text.substr(slash + 1);
  std::optional<IP> ip = Parse(addr);
  if (!ip) return std::nullopt;
  bool dotted = addr.find(':') == std::string_view::npos;
  int max_bits = dotted ? 32 : 128;
  // Three digits at most keep n at 999 or below; "/008" passes as 8, "/0008" is refused.
  if (len.empty() || len.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > max_bits) return std::nullopt;
  return ip;
}

IP IP::From4(const Bytes4& b) {
  IP ip;
  std::memcpy(ip.b_.data(), kMappedPrefix, 12);
  std::memcpy(ip.b_.data() + 12, b.data(), 4);
  return ip;
}

IP IP::From16(const Bytes16& b) {
  IP ip;
  ip.b_ = b;
  return ip;
}

bool IP::Is4() const { return std::memcmp(b_.data(), kMappedPrefix, 12) == 0; }

IP::Bytes4 IP::V4() const { return {b_[12], b_[13], b_[14], b_[15]}; }

bool IP::IsLoopback() const {
  if (Is4()) return b_[12] == 127;
  static const Bytes16 kLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return b_ == kLoop;
}

bool IP::IsPrivate() const { return Addr().IsPrivate(); }

bool IP::IsLinkLocalUnicast() const { return Addr().IsLinkLocalUnicast(); }

bool IP::IsLinkLocalMulticast() const {
  if (Is4()) return b_[12] == 224 && b_[13] == 0 && b_[14] == 0;
  // The mask drops the flag bits, so ff12:: matches as well as ff02::.
  return b_[0] == 0xff && (b_[1] & 0x0f) == 0x02;
}

std::string IP::String() const { return Addr().String(); }

IPAddr IP::Addr() const { return IPAddr{b_, Is4()}; }

}  // namespace velnor::types
