#include "core/client_address.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/strings.h"

namespace velnor::core::http {

Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies out;
  for (const std::string& piece : Split(list, ",")) {
    std::string_view item = TrimSpace(piece);
    if (item.empty()) continue;
    auto net = ParseIPOrCIDR(item);
    if (!net) return Fail(Errorf("invalid trusted proxy: {}", item));
    out.nets_.push_back(*net);
  }
  return out;
}

bool TrustedProxies::Contains(const IPAddr& ip) const {
  for (const IPNetwork& n : nets_) {
    if (n.Contains(ip)) return true;
  }
  return false;
}

namespace {

// Every list ever set stays alive: a request on another thread may still
// be reading the one it loaded. Lists are set a few times per process.
struct ProxySetting {
  std::mutex mu;
  std::vector<std::unique_ptr<const TrustedProxies>> kept;
  std::atomic<const TrustedProxies*> current{nullptr};

  ProxySetting() { Set(*TrustedProxies::Parse(kDefaultTrustedProxies)); }
  void Set(TrustedProxies p) {
    std::lock_guard lock(mu);
    kept.push_back(std::make_unique<const TrustedProxies>(std::move(p)));
    current.store(kept.back().get(), std::memory_order_release);
  }
};

ProxySetting& Proxies() {
  static auto* s = new ProxySetting();
  return *s;
}

const TrustedProxies& Current() { return *Proxies().current.load(std::memory_order_acquire); }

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

// The host part of an address text, trimmed, its port and brackets dropped.
std::string_view HostOf(std::string_view text) { return TrimSpace(HostViewWithoutPort(TrimSpace(text))); }

std::string Written(const ParsedAddress& a) { return a.ip.String() + std::string(a.zone); }

// CanonicalAddress of a host that HostOf gave and its parse.
std::string Written(std::string_view host, const std::optional<ParsedAddress>& parsed) {
  return parsed ? Written(*parsed) : std::string(host);
}

}  // namespace

void SetTrustedProxies(TrustedProxies proxies) { Proxies().Set(std::move(proxies)); }

std::string CanonicalAddress(std::string_view text) {
  std::string_view h = HostOf(text);
  return Written(h, ParseWithZone(h));
}

bool IsTrustedProxyAddress(std::string_view address) {
  auto parsed = ParseWithZone(HostOf(address));
  return parsed && Current().Contains(parsed->ip);
}

// Each address is parsed once and only the answer written out: every
// screened request asks, and the texts of the others were most of its cost.
std::string ClientAddress(const Request& r) {
  std::string_view peer_host = HostOf(r.remote_addr);
  std::optional<ParsedAddress> peer = ParseWithZone(peer_host);
  const std::vector<std::string>& lines = r.header.Values("X-Forwarded-For");
  if (lines.empty() || !peer) return Written(peer_host, peer);
  const TrustedProxies& trusted = Current();
  if (!trusted.Contains(peer->ip)) return Written(*peer);
  std::optional<ParsedAddress> leftmost;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::string_view rest = *line;
    for (bool more = true; more;) {
      size_t comma = rest.rfind(',');
      more = comma != std::string_view::npos;
      auto parsed = ParseWithZone(HostOf(more ? rest.substr(comma + 1) : rest));
      // Not written by a proxy we trust: nothing left of it can be believed.
      if (!parsed) return Written(*peer);
      if (!trusted.Contains(parsed->ip)) return Written(*parsed);
      leftmost = parsed;
      if (more) rest = rest.substr(0, comma);
    }
  }
  return Written(leftmost ? *leftmost : *peer);
}

}  // namespace velnor::core::http
