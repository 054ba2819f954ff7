/*
 * Normalises and checks DNS zones, records and forwarders, and reads stored team lists. The
 * system-zone test and the zone check both start from the same normal form, so letter case and
 * surrounding dots do not change their verdict. The validators stop at the first broken rule and
 * return its message. They hand back no cleaned value, so a caller that wants the normal form has
 * to ask for it separately.
 */
#include "types/dns.h"

#include "base/hostport.h"
#include "base/strings.h"
#include "types/unicode_lower.h"

namespace velnor::types {

std::string NormalizeDNSZoneDomain(std::string_view domain) {
  // Blanks go first and dots second, so " Example.COM. " becomes "example.com" and " ... " becomes
  // empty.
  std::string_view d = TrimSpace(domain);
  while (!d.empty() && d.front() == '.') d.remove_prefix(1);
  while (!d.empty() && d.back() == '.') d.remove_suffix(1);
  return ToLower(d);
}

bool SystemDNSDomain(std::string_view domain) {
  std::string d = NormalizeDNSZoneDomain(domain);
  if (d.empty()) return false;
  // The added dot makes the suffix match whole labels: "a.velnor.mesh" matches, "myvelnor.mesh"
  // does not.
  return d == kSystemDNSZone || d.ends_with("." + std::string(kSystemDNSZone));
}

Status ValidateDNSZoneDomain(std::string_view domain) {
  std::string d = NormalizeDNSZoneDomain(domain);
  if (d.empty()) return Fail("domain is empty");
  if (d.size() > 253) return Fail("domain exceeds 253 characters");
  if (SystemDNSDomain(d)) return Fail("velnor.mesh is system-owned (peer MagicDNS), not a custom zone");
  std::vector<std::string> labels = Split(d, ".");
  if (labels.size() < 2) return Fail("domain must have at least two labels");
  for (const std::string& l : labels) {
    // Two adjacent dots give an empty label, which has to be refused before front() and back() are
    // called on it below.
    if (l.empty() || l.size() > 63) return Fail("invalid label length in " + Quote(domain));
    if (l.front() == '-' || l.back() == '-') return Fail("label " + Quote(l) + " must not start or end with hyphen");
    for (unsigned char c : l) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return Fail("label " + Quote(l) + " allows only a-z 0-9 hyphen");
    }
  }
  return Ok();
}

Status ValidateDNSRecord(std::string_view name, std::string_view type, std::string_view content, int64_t ttl) {
  std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) return Fail("record name is empty");
  std::string lowered = ToLower(trimmed);
  std::string_view rest = lowered;
  // A bare "*" does not lose anything here and passes as a one-character label.
  if (rest.starts_with("*.")) rest.remove_prefix(2);
  if (rest != "@") {
    for (const std::string& l : Split(rest, ".")) {
      if (l.empty() || l.size() > 63) return Fail("invalid record label in " + Quote(trimmed));
    }
  }
  std::string t = AsciiUpper(TrimSpace(type));
  std::string_view c = TrimSpace(content);
  if (t == "A") {
    auto ip = ParseIP(c);
    if (!ip || !ip->v4) return Fail("A record content must be IPv4");
  } else if (t == "AAAA") {
    auto ip = ParseIP(c);
    if (!ip || ip->v4) return Fail("AAAA record content must be IPv6");
  } else if (t == "CNAME") {
    std::string target = NormalizeDNSZoneDomain(content);
    // The dot must survive normalising: "target." shrinks to "target" and is refused, while
    // "target.example." passes.
    if (target.empty() || target.find('.') == std::string::npos) return Fail("CNAME content must be FQDN");
  } else {
    return Fail("record type must be A, AAAA or CNAME");
  }
  if (ttl < 5 || ttl > 3600) return Fail("ttl must be 5-3600");
  return Ok();
}

Status ValidateDNSForwarderTargets(const std::vector<std::string>& targets) {
  if (targets.empty()) return Fail("forwarder needs at least one target");
  if (targets.size() > 3) return Fail("forwarder allows at most 3 targets");
  for (const std::string& t : targets) {
    auto hp = SplitHostPort(TrimSpace(t));
    if (!hp || TrimSpace(hp->host).empty() || TrimSpace(hp->port).empty()) {
      return Fail("target " + Quote(t) + " must be host:port");
    }
  }
  return Ok();
}

Status ValidateDNSForwarderVia(std::string_view via) {
  std::string_view v = TrimSpace(via);
  if (v.empty() || v == "direct") return Ok();
  if (!v.starts_with("exit:") && !v.starts_with("peer:")) {
    return Fail("via must be direct, exit:<nodeID> or peer:<nodeID>");
  }
  // v keeps its prefix for the error text, so a bare "exit:" is quoted whole.
  std::string_view rest = v;
  if (rest.starts_with("exit:")) rest.remove_prefix(5);
  if (rest.starts_with("peer:")) rest.remove_prefix(5);
  if (TrimSpace(rest).empty()) return Fail("via " + Quote(v) + " needs a node id");
  return Ok();
}

std::vector<std::string> ParseJSONTeamIDs(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty() || t == "[]") return {};
  std::vector<std::string> ids;
  // A failed decode returns a new empty list, so entries read before the failure are dropped.
  if (!json::Decode(t, ids)) return {};
  return ids;
}

}  // namespace velnor::types
