/*
 * Turns a relay's stored public address into a certificate for exactly one IP address.
 * IssueRelayCert loads the relay, reduces its address to a host, resolves that, picks one result
 * and refuses mesh ranges before it asks the authority to sign. Each step returns its error at
 * once, so the checks that need no network come before the lookup, which may block. Nothing is
 * kept between calls: the authority, store, resolver and logger all arrive in RelayCertSources.
 */
#include "api/relay_certs.h"

#include <netdb.h>
#include <algorithm>
#include <sys/socket.h>

#include "base/hostport.h"
#include "base/strings.h"
#include "relays/handlers.h"
#include "types/addressing.h"
#include "types/ip.h"

namespace velnor::api {

HostResolver SystemResolver() {
  return [](std::string_view host) -> Result<std::vector<std::string>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // getaddrinfo needs a terminated string, which a string_view does not promise.
    std::string h(host);
    int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res);
    if (rc != 0) return Fail(std::string("lookup ") + h + ": " + gai_strerror(rc));
    std::vector<std::string> out;
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      char buf[NI_MAXHOST];
      // NI_NUMERICHOST writes the address itself instead of doing a reverse lookup. An entry that
      // cannot be written is skipped, so the list can end up empty even though the lookup
      // succeeded.
      if (getnameinfo(a->ai_addr, a->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) continue;
      std::string text = buf;
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
    freeaddrinfo(res);
    return out;
  };
}

std::string RelayPublicHost(std::string_view public_addr) {
  // Cutting at the last ":" alone would break "[2001:db8::1]:443" and a
  // bare IPv6 literal; only a bracketed host may hold colons with a port.
  return HostWithoutPort(TrimSpace(public_addr));
}

Result<types::RelayRenewCertResponse> IssueRelayCert(const RelayCertSources& src, std::string_view relay_id) {
  if (src.mesh_ca == nullptr || !src.mesh_ca->Ready()) return Fail("mesh ca not available");
  std::optional<types::Relay> relay;
  // With no get_relay the optional stays empty and the call ends in "relay not found"; a store
  // error returns from inside the macro.
  if (src.get_relay) {
    VELNOR_ASSIGN_OR_RETURN(relay, src.get_relay(relay_id));
  }
  if (!relay) return Fail("relay not found: " + std::string(relay_id));
  if (TrimSpace(relay->public_addr).empty()) return Fail("relay " + std::string(relay_id) + " has no public_addr");

  std::string host = RelayPublicHost(relay->public_addr);
  HostResolver resolve = src.resolve ? src.resolve : SystemResolver();
  Result<std::vector<std::string>> addrs = resolve(host);
  auto lookup_failed = [&](std::string_view cause) {
    return Fail("relay " + std::string(relay_id) + " public_addr " + relay->public_addr +
                ": dns lookup failed: " + std::string(cause));
  };
  if (!addrs) return lookup_failed(addrs.error().message());
  if (addrs->empty()) return lookup_failed("no addresses");
  std::string public_ip;
  for (const auto& a : *addrs) {
    auto ip = types::IP::Parse(a);
    if (ip && ip->Is4()) {
      public_ip = ip->String();
      break;
    }
  }
  // No IPv4 address was found, so the resolver's first entry is used, in normalised form if it
  // parses and as raw text otherwise. front() is valid because an empty list was refused above.
  if (public_ip.empty()) {
    auto ip = types::IP::Parse(addrs->front());
    public_ip = ip ? ip->String() : addrs->front();
  }

  // A name may resolve into the mesh as well as a literal may stand there.
  if (types::IsMeshAddressText(public_ip)) {
    return Fail(WrapWith(relays::ErrMeshPublicAddr, "relay " + std::string(relay_id) + " public_addr " +
                                                        relay->public_addr + " is the mesh address " + public_ip));
  }
  // Must come after the mesh check, since the address passed here is the one the certificate will
  // name.
  auto issued = src.mesh_ca->IssueCertForPublicIP(relay_id, public_ip);
  if (!issued) return std::unexpected(issued.error());
  types::RelayRenewCertResponse out;
  auto prev = src.mesh_ca->GetCertRenewResponseWithPrev();
  // The new certificate already exists at this point, so a failure to read the previous CA is
  // logged and does not discard it.
  if (prev) {
    out.ca_cert_prev = prev->ca_cert_prev;
  } else if (src.logger) {
    src.logger->Warn("relay_cert_renew_prev_ca_load_failed",
                     {{"relay_id", relay_id}, {"error", prev.error().message()}});
  }
  out.ca_cert = issued->ca_cert_pem;
  out.cert = issued->cert_pem;
  out.key = issued->key_pem;
  return out;
}

// A null authority, one that is not ready and a failed read all give "", so callers cannot tell
// them apart.
std::string CurrentMeshCACert(const meshca::MeshCAService* mesh_ca) {
  if (mesh_ca == nullptr || !mesh_ca->Ready()) return "";
  auto r = mesh_ca->GetCACertResponse();
  return r ? r->ca_cert : "";
}

}  // namespace velnor::api
