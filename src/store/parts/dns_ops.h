// Mesh DNS store operations: zones, records, forwarders and tombstones in
// PostgreSQL when it is configured, else in the side store, under one
// global version that only grows. Every change takes a new version; a
// deleted zone or forwarder leaves a tombstone with the version of its
// deletion; pruned tombstones raise the watermark, below which an agent
// gets a full document.
//
// The operations validate nothing (the API applies types/dns.h first).
// Each takes the locks it needs (callers hold none) and answers a database
// failure as an error, never as an empty result. Writers are serialised
// (the store lock without PostgreSQL, a transaction-scoped advisory lock
// with it), so versions commit in the order they are drawn. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "types/dns.h"

namespace velnor::store {

class HybridStore;

// "zone not found": a record for a zone that does not exist.
extern const Error ErrDNSZoneNotFound;
// "database unavailable": the store has no database handle.
extern const Error ErrDNSDatabaseUnavailable;
// The domain is held by another zone (forwarder): the unique index caught
// a race the caller's check could not see.
extern const Error ErrDNSDomainTaken;

// Stores a new zone (domain normalised, "[]" for no teams) and returns it.
Result<types::DNSZone> CreateDNSZone(HybridStore& store, const types::DNSZone& zone);
Result<std::optional<types::DNSZone>> GetDNSZone(HybridStore& store, std::string_view id);
// Every zone, ordered by domain.
Result<std::vector<types::DNSZone>> ListDNSZones(HybridStore& store);
// Replaces domain (normalised), enabled and, when not empty, team_ids;
// nullopt when there is no such zone.
Result<std::optional<types::DNSZone>> UpdateDNSZone(HybridStore& store, std::string_view id,
                                                    const types::DNSZone& zone);
// Deletes the zone with its records and leaves a tombstone; false when
// there is no such zone.
Result<bool> DeleteDNSZone(HybridStore& store, std::string_view id);
// Stores a record (type in upper case) and raises its zone's version;
// ErrDNSZoneNotFound without the zone.
Result<types::DNSRecord> CreateDNSRecord(HybridStore& store, const types::DNSRecord& record);
// The zone's records, ordered by name.
Result<std::vector<types::DNSRecord>> ListDNSRecords(HybridStore& store, std::string_view zone_id);
// Deletes the record of that zone and raises the zone's version; false
// when the zone holds no such record.
Result<bool> DeleteDNSRecord(HybridStore& store, std::string_view zone_id, std::string_view record_id);
// Stores a forwarder ("direct" for no via, "[]" for no teams).
Result<types::DNSForwarder> CreateDNSForwarder(HybridStore& store, const types::DNSForwarder& fwd);
// Every forwarder, ordered by domain.
Result<std::vector<types::DNSForwarder>> ListDNSForwarders(HybridStore& store);
// Replaces domain, targets, via, enabled and, when not empty, team_ids.
Result<std::optional<types::DNSForwarder>> UpdateDNSForwarder(HybridStore& store, std::string_view id,
                                                              const types::DNSForwarder& fwd);
Result<bool> DeleteDNSForwarder(HybridStore& store, std::string_view id);
// The current version: the greatest of every stored version and the
// watermark (0 without a database).
Result<int64_t> GetDNSVersion(HybridStore& store);
// Deletes tombstones older than retention_days (below 1: 7) and raises the
// watermark to the greatest version deleted, in one transaction: any
// failed step rolls the whole prune back. Returns the count deleted.
Result<int64_t> PruneDNSTombstones(HybridStore& store, int retention_days);
// What changed after since: nothing (the current version) when since is
// at least the current version; a full document when since is below 1 or
// below the watermark; else a delta with every changed zone (enabled or
// not, with its enabled records), forwarder and tombstone. A poll that
// finds nothing new is answered from memory. Any failed read is an error:
// the document is never cut short.
Result<types::DNSSyncResponse> ListDNSSync(HybridStore& store, int64_t since);
// The current version as ListDNSSync keeps it, when memory has it and the
// store lock is free this moment; nullopt otherwise. Waits for nothing.
std::optional<int64_t> KeptDNSVersion(HybridStore& store);

}  // namespace velnor::store
