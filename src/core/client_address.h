// The address of the client behind a request: the one answer that every
// consumer records (login throttles, request caps, rate limits, the WAF,
// the security-event lines that fail2ban reads).
//
// A proxy appends the address it received the request from to
// "X-Forwarded-For", so only the entries on the right, written by proxies we
// trust, can be believed; the leftmost ones are whatever the client sent.
// Which peers are such proxies is one process-wide setting, loopback only
// unless configured. All functions are thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hostport.h"
#include "core/http.h"

namespace velnor::core::http {

// The peers whose forwarding headers are believed: addresses and networks.
class TrustedProxies {
 public:
  // No proxy at all: every peer is the client.
  TrustedProxies() = default;
  // A comma-separated list of IP addresses and CIDR networks; blank items
  // are skipped. Error: "invalid trusted proxy: <item>" for the first item
  // that is neither.
  static Result<TrustedProxies> Parse(std::string_view list);
  // ip (IPv4-mapped judged as IPv4) lies in one of the networks.
  bool Contains(const IPAddr& ip) const;

 private:
  std::vector<IPNetwork> nets_;
};

// The setting's default: the reverse proxy on the same host.
inline constexpr std::string_view kDefaultTrustedProxies = "127.0.0.0/8,::1";

// Makes proxies the trusted ones for every later call; until then they are
// kDefaultTrustedProxies. Meant for start-up, before serving, and tests.
void SetTrustedProxies(TrustedProxies proxies);

// The canonical text of an address: trimmed, its port and brackets dropped,
// an IP address in canonical form (IPv4-mapped written as IPv4, IPv6 in
// RFC 5952 form with a zone kept as written); any other text trimmed and
// unchanged. "" for blank input.
std::string CanonicalAddress(std::string_view text);

// Whether a peer at this address may say who its client is: an address
// (a zone allowed) among the trusted proxies. False for any other address
// and for a text that is no IP address.
bool IsTrustedProxyAddress(std::string_view address);

// The client address of r: the canonical peer address, unless the peer is
// a trusted proxy and the request carries "X-Forwarded-For" (all its lines,
// in order). Then the entries are walked from the right: trusted proxy
// addresses are skipped and the first other one is the client; when every
// entry is trusted, the leftmost is. An entry that is no IP address (with
// or without a port) ends the walk, and the answer is the peer address.
// No other header ("X-Real-IP", "Forwarded") is read.
std::string ClientAddress(const Request& r);

}  // namespace velnor::core::http
