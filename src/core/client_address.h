// The address of the client behind a request: the one answer that every
// consumer records (login throttles, request caps, rate limits, the WAF,
// the security-event lines that fail2ban reads).
//
// A proxy appends the address it received the request from to
// "X-Forwarded-For", so only the entries on the right, written by proxies we
// trust, can be believed; the leftmost ones are whatever the client sent.
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/http.h"

namespace velnor::core::http {

// The canonical text of an address: trimmed, its port and brackets dropped,
// an IP address in canonical form (IPv4-mapped written as IPv4, IPv6 in
// RFC 5952 form with a zone kept as written); any other text trimmed and
// unchanged. "" for blank input.
std::string CanonicalAddress(std::string_view text);

// Whether a peer at this address may say who its client is: a loopback,
// private or link-local address (a zone allowed). False for any other
// address and for a text that is no IP address.
bool IsTrustedProxyAddress(std::string_view address);

// The client address of r: the canonical peer address, unless the peer is
// a trusted proxy and the request carries "X-Forwarded-For" (all its lines,
// in order). Then the entries are walked from the right: trusted proxy
// addresses are skipped and the first other one is the client; when every
// entry is trusted, the leftmost is. An entry that is no IP address (with
// or without a port) ends the walk, and the answer is the peer address.
std::string ClientAddress(const Request& r);

}  // namespace velnor::core::http
