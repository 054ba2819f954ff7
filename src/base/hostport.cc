/*
 * Splits "host:port" texts and parses, matches and prints IP addresses. SplitRules decides a split
 * on views alone; SplitHostPort turns its outcome into owned strings or an error, while
 * HostViewWithoutPort falls back to the text itself. ParseIP brings IPv4 into the mapped 16-byte
 * form with v4 set, and the matching, classifying and printing methods rely on that: for such an
 * address they look at bytes 12 to 15 only. ParseCIDR builds on ParseIP.
 */
#include "base/hostport.h"

#include <arpa/inet.h>

#include <cstring>

namespace velnor {

namespace {

// The split's rules, shared by the callers that want its error and those
// that only want the host: views into hp, or why it does not split.
struct SplitViews {
  std::string_view host, port;
  const char* error = nullptr;
};

// The last colon is taken as the port's; the host checks then decide whether that was allowed. The
// views point into hp, so they last no longer than its text.
SplitViews SplitRules(std::string_view hp) {
  constexpr auto npos = std::string_view::npos;
  auto fail = [](const char* why) { return SplitViews{{}, {}, why}; };
  size_t i = hp.rfind(':');
  if (i == npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // With "[::1]:1:2" the last colon is not the one right after the bracket, and the ':' there
    // means too many colons; with "[::1]x:1" an 'x' stands there, so no port follows the bracket.
    if (end + 1 != i) return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != npos) return fail("too many colons in address");
  }
  // j and k step past the one legal pair of brackets, so a bracket found from there on is stray.
  // Without brackets both are 0 and the whole text is searched.
  if (hp.substr(j).find('[') != npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != npos) return fail("unexpected ']' in address");
  return {host, hp.substr(i + 1)};
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hp) {
  SplitViews v = SplitRules(hp);
  if (v.error != nullptr) return Fail(Errorf("address {}: {}", hp, v.error));
  return HostPort{std::string(v.host), std::string(v.port)};
}

// Without building the error of a split that fails: a bare address (every
// forwarded one) fails.
std::string_view HostViewWithoutPort(std::string_view addr) {
  if (SplitViews v = SplitRules(addr); v.error == nullptr) return v.host;
  if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') return addr.substr(1, addr.size() - 2);
  return addr;
}

std::string HostWithoutPort(std::string_view addr) { return std::string(HostViewWithoutPort(addr)); }

std::optional<IPAddr> ParseIP(std::string_view text) {
  // inet_pton reads up to the first NUL: "1.2.3.4\0x" must not parse as
  // its prefix.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  // Room for 64 characters plus the NUL that inet_pton needs; a view need not be terminated.
  char s[65];
  std::memcpy(s, text.data(), text.size());
  s[text.size()] = '\0';
  IPAddr ip;
  unsigned char v4[4];
  if (inet_pton(AF_INET, s, v4) == 1) {
    std::memset(ip.bytes.data(), 0, 10);
    ip.bytes[10] = ip.bytes[11] = 0xFF;
    std::memcpy(ip.bytes.data() + 12, v4, 4);
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s, ip.bytes.data()) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool IPNetwork::Contains(const IPAddr& ip) const {
  if (ip.v4 != base.v4) return false;
  const unsigned char* a = ip.bytes.data() + (ip.v4 ? 12 : 0);
  const unsigned char* b = base.bytes.data() + (base.v4 ? 12 : 0);
  // For a /20, two full bytes are compared and then the top four bits of the third, under the mask
  // 0xF0. With no rest the method returns before reading a[full], which for a full-length prefix
  // would lie past the address.
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(a, b, static_cast<size_t>(full)) != 0) return false;
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

std::optional<IPNetwork> ParseCIDR(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  if (!ip || len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (len.size() > 1 && len[0] == '0') return std::nullopt;
  bool written_v6 = text.substr(0, slash).find(':') != std::string_view::npos;
  if (bits > (written_v6 ? 128 : 32)) return std::nullopt;
  // Below 96 the prefix ends inside the mapping part, so the base becomes a plain IPv6 one and
  // does not match IPv4 addresses; from 96 on the length is counted within the IPv4 part, 104
  // giving 8.
  if (ip->v4 && written_v6) {
    if (bits < 96) {
      ip->v4 = false;
    } else {
      bits -= 96;
    }
  }
  return IPNetwork{*ip, bits};
}

std::optional<IPNetwork> ParseIPOrCIDR(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return ParseCIDR(text);
  auto ip = ParseIP(text);
  if (!ip) return std::nullopt;
  return IPNetwork{*ip, ip->v4 ? 32 : 128};
}

bool IPAddr::IsLoopback() const {
  if (v4) return bytes[12] == 127;
  static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(bytes.data(), kLoop6, 16) == 0;
}

bool IPAddr::IsPrivate() const {
  if (v4) {
    return bytes[12] == 10 || (bytes[12] == 172 && (bytes[13] & 0xf0) == 16) || (bytes[12] == 192 && bytes[13] == 168);
  }
  return (bytes[0] & 0xfe) == 0xfc;
}

bool IPAddr::IsLinkLocalUnicast() const {
  if (v4) return bytes[12] == 169 && bytes[13] == 254;
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

namespace {

// Lower-case hex of one group, without leading zeros.
char* WriteGroup(char* p, unsigned g) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (g >> shift) & 0xf;
    // The last digit is written even when zero, so a zero group gives "0".
    if (d == 0 && !started && shift > 0) continue;
    started = true;
    *p++ = kHex[d];
  }
  return p;
}

char* WriteDecimal(char* p, unsigned v) {
  if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
  if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

}  // namespace

// Written by hand: every request's client address is written out, and
// snprintf was a fifth of that.
std::string IPAddr::String() const {
  char buf[48];
  char* p = buf;
  if (v4) {
    for (int i = 12; i < 16; i++) {
      if (i > 12) *p++ = '.';
      p = WriteDecimal(p, bytes[i]);
    }
    return std::string(buf, p);
  }
  unsigned g[8];
  for (int i = 0; i < 8; i++) g[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  // The first longest run of zero groups, if it spans at least two groups.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      *p++ = ':';
      *p++ = ':';
      // Together with the loop's own i++ this lands on the first group after the run.
      i += best_len - 1;
      continue;
    }
    // After "::" no further colon is due; p[-1] is read only once something is written.
    if (p != buf && p[-1] != ':') *p++ = ':';
    p = WriteGroup(p, g[i]);
  }
  return std::string(buf, p);
}

}  // namespace velnor
