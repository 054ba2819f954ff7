/*
 * Turns domain names and the public-address setting into a comparable form and decides whether a
 * domain's wildcard DNS record leads to this host. The test does no DNS traffic itself: callers
 * collect the names first, with ProbeName and PublicAddressNames, and pass in a lookup over the
 * answers. VerifyWildcardDNSReady then compares the probe's addresses with those from
 * IngressHostIPs, which prefers the setting and falls back to the network interfaces. Names must
 * be spelled identically in both steps, so both use the same normalising functions.
 */
#include "ingress/domains.h"

#include <algorithm>
#include <set>

#include "base/hostport.h"
#include "base/strings.h"

namespace velnor::ingress {

std::string NormalizeDomain(std::string_view name) {
  std::string n = AsciiLower(TrimSpace(name));
  // Trimming has already happened, so the dot is found in "example.com. " too. Only one is
  // dropped: "example.com.." keeps a dot and then fails IsValidDomainName on its empty last label.
  if (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

bool IsValidDomainName(std::string_view name) {
  std::vector<std::string> labels = Split(name, ".");
  // A single label such as "localhost" is refused. Empty labels, as in "a..com", are caught in the
  // loop.
  if (labels.size() < 2) return false;
  for (const std::string& l : labels) {
    if (l.empty() || l.front() == '-' || l.back() == '-') return false;
    for (char c : l) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

std::string ProbeName(std::string_view base_domain) {
  return std::string(kProbePrefix) + NormalizeDomain(base_domain);
}

std::string NormalizeIngressPublicAddress(std::string_view entry) {
  std::string v(TrimSpace(AsciiLower(entry)));
  if (v.empty()) return "";
  if (v.starts_with("http://")) v.erase(0, 7);
  if (v.starts_with("https://")) v.erase(0, 8);
  if (!v.empty() && v.back() == '/') v.pop_back();
  if (size_t slash = v.find('/'); slash != std::string::npos) v.resize(slash);
  auto hp = SplitHostPort(v);
  if (hp && !hp->port.empty()) return hp->host;
  return v;
}

std::optional<std::vector<std::string>> IngressPublicAddressesForResponse(std::string_view setting) {
  std::string_view s = TrimSpace(setting);
  if (s.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const std::string& piece : Split(s, ",")) {
    std::string n = NormalizeIngressPublicAddress(piece);
    if (!n.empty()) out.push_back(std::move(n));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<std::string> PublicAddressNames(std::string_view setting) {
  std::vector<std::string> out;
  std::string_view s = TrimSpace(setting);
  if (s.empty()) return out;
  for (const std::string& piece : Split(s, ",")) {
    std::string n = NormalizeIngressPublicAddress(piece);
    if (n.empty() || types::IP::Parse(n)) continue;
    // Each name is listed once, in setting order, so it is looked up once.
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  }
  return out;
}

SyncLookup AnswersLookup(LookupAnswers answers) {
  // Copies of the returned function share this one map, which stays alive as long as any of them.
  auto shared = std::make_shared<const LookupAnswers>(std::move(answers));
  return [shared](const std::string& host) -> LookupResult {
    auto it = shared->find(host);
    if (it == shared->end()) return Fail("lookup " + host + ": no answer");
    return it->second;
  };
}

namespace {

// Adds ip unless an address of the same text was taken.
void Take(HostAddresses& out, std::set<std::string>& seen, const types::IP& ip, const std::string& label) {
  std::string text = ip.String();
  // The first label wins: an address given as a literal and reached again through a host name
  // keeps the literal as its label. Adding both entries together keeps ips and labels the same
  // length.
  if (!seen.insert(text).second) return;
  out.ips.push_back(ip);
  out.labels.push_back(label);
}

}  // namespace

Result<HostAddresses> ConfiguredIngressPublicIPs(std::string_view setting, const SyncLookup& lookup) {
  HostAddresses out;
  std::string_view s = TrimSpace(setting);
  // Empty without an error is what lets IngressHostIPs fall back to the interfaces.
  if (s.empty()) return out;
  std::set<std::string> seen;
  for (const std::string& piece : Split(s, ",")) {
    std::string n = NormalizeIngressPublicAddress(piece);
    if (n.empty()) continue;
    if (auto ip = types::IP::Parse(n)) {
      Take(out, seen, *ip, ip->String());
      continue;
    }
    LookupResult r = lookup(n);
    // One name that cannot be resolved fails the whole setting, even if other entries gave
    // addresses.
    if (!r) {
      return Fail(std::string(kPublicAddressesSetting) + " contains " + Quote(n) +
                  " which could not be resolved: " + r.error().message());
    }
    for (const types::IP& ip : *r) Take(out, seen, ip, n);
  }
  // A setting such as "," is not blank but yields no entries. It is an error, so the interfaces
  // are not used in its place.
  if (out.ips.empty()) {
    return Fail(std::string(kPublicAddressesSetting) + " is set but no usable ip addresses were derived");
  }
  return out;
}

Result<HostAddresses> IngressHostIPs(std::string_view setting, const SyncLookup& lookup,
                                     const InterfaceLister& interfaces) {
  VELNOR_ASSIGN_OR_RETURN(HostAddresses configured, ConfiguredIngressPublicIPs(setting, lookup));
  if (!configured.ips.empty()) return configured;
  if (!interfaces) return Fail("no interface lister");
  VELNOR_ASSIGN_OR_RETURN(std::vector<types::IP> all, interfaces());
  HostAddresses out;
  std::set<std::string> seen;
  for (const types::IP& ip : all) {
    // Loopback and link-local addresses cannot be reached from other networks, so a public record
    // pointing there would prove nothing.
    if (ip.IsLoopback() || ip.IsLinkLocalUnicast() || ip.IsLinkLocalMulticast()) continue;
    Take(out, seen, ip, ip.String());
  }
  return out;
}

WildcardDNSResult VerifyWildcardDNSReady(std::string_view base_domain, std::string_view setting,
                                         const SyncLookup& lookup, const InterfaceLister& interfaces) {
  WildcardDNSResult res;
  std::string domain = NormalizeDomain(base_domain);
  res.probe = std::string(kProbePrefix) + domain;
  // The probe is looked up first; if that fails, the host's addresses are not examined and
  // resolved and labels stay empty.
  LookupResult answer = lookup(res.probe);
  if (!answer) {
    res.error = Error("dns lookup failed for " + res.probe + ": " + answer.error().message());
    return res;
  }
  Result<HostAddresses> host = IngressHostIPs(setting, lookup, interfaces);
  if (!host) {
    res.error = Error("failed to inspect ingress host interfaces: " + host.error().message());
    return res;
  }
  if (host->ips.empty()) {
    res.error = Error("unable to determine ingress host ip addresses");
    return res;
  }
  bool match = false;
  for (const types::IP& ip : *answer) {
    std::string text = ip.String();
    if (std::find(res.resolved.begin(), res.resolved.end(), text) == res.resolved.end()) res.resolved.push_back(text);
    if (std::find(host->ips.begin(), host->ips.end(), ip) != host->ips.end()) match = true;
  }
  res.labels = host->labels;
  if (res.resolved.empty()) {
    res.error = Error(res.probe + " did not resolve to any ip address");
    return res;
  }
  if (!match) res.error = Error("wildcard dns for *." + domain + " does not resolve to this ingress host");
  return res;
}

std::optional<std::string> EnsureDomainCanPublish(bool enabled, const types::Domain& d) {
  if (!enabled) return std::nullopt;
  // Verification is tested first, so a domain lacking both conditions reports the missing
  // approval.
  if (!d.verified) return "domain is not approved for publishing yet";
  if (!d.dns_ready) return "domain wildcard DNS is not ready for publishing";
  return std::nullopt;
}

bool DomainReadyForIngress(const types::Domain& d) { return d.verified && d.dns_ready; }

}  // namespace velnor::ingress
