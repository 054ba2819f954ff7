// Mesh DNS records: custom zones with their A, AAAA and CNAME records,
// conditional forwarders, tombstones of deleted zones and forwarders, and
// the sync document agents fetch. The mesh's own zone "velnor.mesh" is the
// system's and never a custom zone or forwarded domain.
//
// Team and target lists are kept as the JSON text of the list, and are
// written as such strings in the records' JSON forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace velnor::types {

inline constexpr std::string_view kSystemDNSZone = "velnor.mesh";

struct DNSZone {
  std::string id;      // "dnszone-<n>"
  std::string domain;  // normal form
  bool enabled = false;
  std::string team_ids;  // JSON list text; "[]" for every node
  int64_t version = 0;
  Time created_at;
  Time updated_at;
};
VELNOR_JSON_SHARED(DNSZone,
            F("id", &DNSZone::id),
            F("domain", &DNSZone::domain),
            F("enabled", &DNSZone::enabled),
            F("team_ids", &DNSZone::team_ids),
            F("version", &DNSZone::version),
            F("created_at", &DNSZone::created_at),
            F("updated_at", &DNSZone::updated_at))

struct DNSRecord {
  std::string id;  // "dnsrec-<n>"
  std::string zone_id;
  std::string name;  // "@" is the apex, "*." a wildcard
  std::string type;  // "A", "AAAA" or "CNAME"
  std::string content;
  int64_t ttl = 0;
  bool enabled = false;
  Time created_at;
};
VELNOR_JSON_SHARED(DNSRecord,
            F("id", &DNSRecord::id),
            F("zone_id", &DNSRecord::zone_id),
            F("name", &DNSRecord::name),
            F("type", &DNSRecord::type),
            F("content", &DNSRecord::content),
            F("ttl", &DNSRecord::ttl),
            F("enabled", &DNSRecord::enabled),
            F("created_at", &DNSRecord::created_at))

struct DNSForwarder {
  std::string id;  // "dnsfwd-<n>"
  std::string domain;
  std::string targets;  // JSON list text of 1 to 3 "host:port"
  std::string via;      // "direct", "exit:<node>" or "peer:<node>"
  std::string team_ids;
  bool enabled = false;
  int64_t version = 0;
  Time created_at;
  Time updated_at;
};
VELNOR_JSON_SHARED(DNSForwarder,
            F("id", &DNSForwarder::id),
            F("domain", &DNSForwarder::domain),
            F("targets", &DNSForwarder::targets),
            F("via", &DNSForwarder::via),
            F("team_ids", &DNSForwarder::team_ids),
            F("enabled", &DNSForwarder::enabled),
            F("version", &DNSForwarder::version),
            F("created_at", &DNSForwarder::created_at),
            F("updated_at", &DNSForwarder::updated_at))

struct DNSTombstone {
  std::string id;  // "dnstomb-<n>"
  std::string domain;
};
VELNOR_JSON_SHARED(DNSTombstone, F("id", &DNSTombstone::id), F("domain", &DNSTombstone::domain))

// A zone with its records; the zone's keys stand beside "records".
struct DNSZoneWithRecords {
  DNSZone zone;
  json::List<DNSRecord> records;
};
VELNOR_JSON_SHARED(DNSZoneWithRecords, Inline(&DNSZoneWithRecords::zone), F("records", &DNSZoneWithRecords::records))

// What an agent fetches: a full snapshot of the enabled zones and
// forwarders, or what changed after its version. Lists are never null.
struct DNSSyncResponse {
  int64_t version = 0;
  bool full = false;
  json::List<DNSZoneWithRecords> zones = json::List<DNSZoneWithRecords>::Empty();
  json::List<DNSForwarder> forwarders = json::List<DNSForwarder>::Empty();
  json::List<DNSTombstone> tombstones = json::List<DNSTombstone>::Empty();
};
VELNOR_JSON_SHARED(DNSSyncResponse,
            F("version", &DNSSyncResponse::version),
            F("full", &DNSSyncResponse::full),
            F("zones", &DNSSyncResponse::zones),
            F("forwarders", &DNSSyncResponse::forwarders),
            F("tombstones", &DNSSyncResponse::tombstones))

// Trimmed, without leading and trailing dots, lower case.
std::string NormalizeDNSZoneDomain(std::string_view domain);
// velnor.mesh or a name below it (after normalising).
bool SystemDNSDomain(std::string_view domain);
// The rules of a zone or forwarder domain; the error text is the message
// the API answers.
Status ValidateDNSZoneDomain(std::string_view domain);
// The rules of one record (the TTL as it will be stored).
Status ValidateDNSRecord(std::string_view name, std::string_view type, std::string_view content, int64_t ttl);
Status ValidateDNSForwarderTargets(const std::vector<std::string>& targets);
Status ValidateDNSForwarderVia(std::string_view via);
// A stored team list; blank, "[]" and text that is no JSON list of
// strings give the empty list.
std::vector<std::string> ParseJSONTeamIDs(std::string_view text);

}  // namespace velnor::types
