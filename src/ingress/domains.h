// Publishing domains: name rules, the ingress host's addresses and the
// wildcard DNS test that proves a domain's wildcard record reaches this
// ingress host, and the checks that let a service publish under a domain.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ingress/resolver.h"
#include "types/domain.h"
#include "types/ip.h"

namespace velnor::ingress {

inline constexpr std::string_view kPublicAddressesSetting = "VELNOR_INGRESS_PUBLIC_ADDRESSES";
inline constexpr std::string_view kProbePrefix = "_velnor-ingress-check.";

// Trimmed, lower-cased, one trailing "." dropped.
std::string NormalizeDomain(std::string_view name);
// Two or more "."-separated labels of a-z, 0-9 and inner "-"; no length
// limit. For normalised names.
bool IsValidDomainName(std::string_view name);
// "_velnor-ingress-check." + the normalised domain.
std::string ProbeName(std::string_view base_domain);

// One entry of the public-address setting reduced to a host name or
// address: lower-cased, trimmed, without "http://" or "https://", path and
// port; "" for an empty entry.
std::string NormalizeIngressPublicAddress(std::string_view entry);
// The pieces of the setting normalised, empty results left out,
// duplicates kept; nullopt when nothing remains.
std::optional<std::vector<std::string>> IngressPublicAddressesForResponse(std::string_view setting);

// The host names among the setting's entries (those that are no address
// literal): what must be looked up before the test runs.
std::vector<std::string> PublicAddressNames(std::string_view setting);

// Answers the lookups of one test; a name it was not given fails.
using SyncLookup = std::function<LookupResult(const std::string& host)>;
SyncLookup AnswersLookup(LookupAnswers answers);

struct HostAddresses {
  std::vector<types::IP> ips;
  std::vector<std::string> labels;  // one per address
};

// The addresses of the setting (trimmed; empty: none and no error). An
// address literal counts once by its text; a host name adds each address
// it resolves to, labelled with the name. Errors: "%s contains %q which
// could not be resolved: %w", "%s is set but no usable ip addresses were
// derived".
Result<HostAddresses> ConfiguredIngressPublicIPs(std::string_view setting, const SyncLookup& lookup);
// The configured addresses, or without any the interface addresses other
// than loopback and link-local, each distinct text once.
Result<HostAddresses> IngressHostIPs(std::string_view setting, const SyncLookup& lookup,
                                     const InterfaceLister& interfaces);

struct WildcardDNSResult {
  std::string probe;
  std::vector<std::string> resolved;  // distinct, in answer order
  std::vector<std::string> labels;
  std::optional<Error> error;  // nullopt: the wildcard reaches this host
};
// The wildcard DNS test of base_domain (see the .cc for the error texts).
WildcardDNSResult VerifyWildcardDNSReady(std::string_view base_domain, std::string_view setting,
                                         const SyncLookup& lookup, const InterfaceLister& interfaces);

// The publish checks. "domain is not approved for publishing yet" and
// "domain wildcard DNS is not ready for publishing" for an enabled service
// on a domain that is not verified or not DNS-ready; nothing for a disabled
// service.
std::optional<std::string> EnsureDomainCanPublish(bool enabled, const types::Domain& d);
bool DomainReadyForIngress(const types::Domain& d);

}  // namespace velnor::ingress
