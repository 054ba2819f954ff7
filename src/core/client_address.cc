#include "core/client_address.h"

#include <optional>
#include <vector>

#include "base/hostport.h"
#include "base/strings.h"

namespace velnor::core::http {

namespace {

struct ParsedAddress {
  IPAddr ip;
  std::string_view zone;  // "%eth0", or empty
};

// The IP address of a canonical host text, with its zone apart.
std::optional<ParsedAddress> ParseWithZone(std::string_view host) {
  std::string_view addr = host;
  std::string_view zone;
  if (auto pct = host.find('%'); pct != std::string_view::npos) {
    addr = host.substr(0, pct);
    zone = host.substr(pct);
  }
  auto ip = ParseIP(addr);
  if (!ip || (!zone.empty() && (ip->v4 || zone.size() < 2))) return std::nullopt;
  return ParsedAddress{*ip, zone};
}

bool Trusted(const IPAddr& ip) { return ip.IsLoopback() || ip.IsPrivate() || ip.IsLinkLocalUnicast(); }

}  // namespace

std::string CanonicalAddress(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return "";
  std::string host = HostWithoutPort(t);
  std::string_view h = TrimSpace(host);
  auto parsed = ParseWithZone(h);
  if (!parsed) return std::string(h);
  return parsed->ip.String() + std::string(parsed->zone);
}

bool IsTrustedProxyAddress(std::string_view address) {
  auto parsed = ParseWithZone(CanonicalAddress(address));
  return parsed && Trusted(parsed->ip);
}

std::string ClientAddress(const Request& r) {
  std::string peer = CanonicalAddress(r.remote_addr);
  const std::vector<std::string>& lines = r.header.Values("X-Forwarded-For");
  if (lines.empty() || !IsTrustedProxyAddress(peer)) return peer;
  std::vector<std::string> entries;
  for (const std::string& line : lines) {
    for (std::string& e : Split(line, ",")) entries.push_back(std::move(e));
  }
  std::string leftmost;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    std::string entry = CanonicalAddress(*it);
    auto parsed = ParseWithZone(entry);
    // Not written by a proxy we trust: nothing left of it can be believed.
    if (!parsed) return peer;
    if (!Trusted(parsed->ip)) return entry;
    leftmost = std::move(entry);
  }
  return leftmost.empty() ? peer : leftmost;
}

}  // namespace velnor::core::http
