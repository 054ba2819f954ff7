// An in-memory dns::Store for tests and the fuzz target: the store
// operations' rules (versions, tombstones, normal domains, team lists) on
// maps, without a database. Not thread-safe.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/strings.h"
#include "dns/store.h"

namespace velnor::dns {

// Keeps zones, records and forwarders in maps by id, with one version counter that every
// successful change raises. A changed zone or forwarder is stamped with the new value, and
// ListDNSSync compares those stamps with the caller's version to build a delta. A missing item is
// an empty optional or false, not an error, except that creating a record in an unknown zone fails
// with ErrZoneNotFound. Tests set down and teams directly and read events and team_reads back.
class MemoryStore : public Store {
 public:
  // A store whose every call fails, to see the outage answers.
  bool down = false;
  std::vector<types::Team> teams;
  int team_reads = 0;
  std::vector<std::string> events;  // "type resource detail actor"

  Result<types::DNSZone> CreateDNSZone(const types::DNSZone& zone) override {
    if (down) return Fail(Error("down"));
    for (const auto& [id, z] : zones_) {
      // Stored domains are already normalized, so only the new one needs it: "CORP.example." meets
      // "corp.example" here. This runs before any counter moves, so a refused create uses up no id
      // or version.
      if (z.domain == types::NormalizeDNSZoneDomain(zone.domain)) return Fail(ErrDomainTaken);
    }
    types::DNSZone z = zone;
    z.id = "dnszone-" + std::to_string(++ids_);
    z.domain = types::NormalizeDNSZoneDomain(zone.domain);
    // Team lists are JSON text, so "no teams" is stored as "[]".
    if (z.team_ids.empty()) z.team_ids = "[]";
    z.version = ++version_;
    return zones_[z.id] = z;
  }
  Result<std::optional<types::DNSZone>> GetDNSZone(std::string_view id) override {
    if (down) return Fail(Error("down"));
    auto it = zones_.find(std::string(id));
    if (it == zones_.end()) return std::optional<types::DNSZone>();
    return std::optional<types::DNSZone>(it->second);
  }
  Result<std::vector<types::DNSZone>> ListDNSZones() override {
    if (down) return Fail(Error("down"));
    std::vector<types::DNSZone> out;
    for (const auto& [id, z] : zones_) out.push_back(z);
    // The map is ordered by id as text, which puts "dnszone-10" before "dnszone-2"; sorting by
    // domain gives a stable order.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.domain < b.domain; });
    return out;
  }
  // Domain and enabled are always overwritten, so the caller must pass the full values. An empty
  // team_ids keeps the stored list; clearing it takes "[]".
  Result<std::optional<types::DNSZone>> UpdateDNSZone(std::string_view id, const types::DNSZone& zone) override {
    if (down) return Fail(Error("down"));
    auto it = zones_.find(std::string(id));
    if (it == zones_.end()) return std::optional<types::DNSZone>();
    it->second.domain = types::NormalizeDNSZoneDomain(zone.domain);
    it->second.enabled = zone.enabled;
    if (!zone.team_ids.empty()) it->second.team_ids = zone.team_ids;
    it->second.version = ++version_;
    return std::optional<types::DNSZone>(it->second);
  }
  Result<bool> DeleteDNSZone(std::string_view id) override {
    if (down) return Fail(Error("down"));
    auto it = zones_.find(std::string(id));
    if (it == zones_.end()) return false;
    // Records go with their zone, so a stored record always has an existing zone.
    std::erase_if(records_, [&](const auto& kv) { return kv.second.zone_id == id; });
    // The domain must be copied before the erase below invalidates the iterator.
    tombstones_.push_back({"dnstomb-" + std::to_string(++ids_), it->second.domain});
    zones_.erase(it);
    // No zone is left to carry the new version, but the counter must still move, or a caller at
    // the old version would be told that nothing changed.
    ++version_;
    return true;
  }
  Result<types::DNSRecord> CreateDNSRecord(const types::DNSRecord& record) override {
    if (down) return Fail(Error("down"));
    if (!zones_.count(record.zone_id)) return Fail(ErrZoneNotFound);
    types::DNSRecord r = record;
    r.id = "dnsrec-" + std::to_string(++ids_);
    // A delta selects by zone version, so a new record has to raise its zone's. The check above
    // matters here too: operator[] would otherwise insert an empty zone.
    zones_[r.zone_id].version = ++version_;
    return records_[r.id] = r;
  }
  Result<std::vector<types::DNSRecord>> ListDNSRecords(std::string_view zone_id) override {
    if (down) return Fail(Error("down"));
    std::vector<types::DNSRecord> out;
    for (const auto& [id, r] : records_) {
      if (r.zone_id == zone_id) out.push_back(r);
    }
    return out;
  }
  Result<bool> DeleteDNSRecord(std::string_view zone_id, std::string_view record_id) override {
    if (down) return Fail(Error("down"));
    auto it = records_.find(std::string(record_id));
    // A record that belongs to another zone is treated as missing.
    if (it == records_.end() || it->second.zone_id != zone_id) return false;
    records_.erase(it);
    zones_[std::string(zone_id)].version = ++version_;
    return true;
  }
  Result<types::DNSForwarder> CreateDNSForwarder(const types::DNSForwarder& fwd) override {
    if (down) return Fail(Error("down"));
    types::DNSForwarder f = fwd;
    f.id = "dnsfwd-" + std::to_string(++ids_);
    f.domain = types::NormalizeDNSZoneDomain(fwd.domain);
    if (f.via.empty()) f.via = "direct";
    if (f.team_ids.empty()) f.team_ids = "[]";
    f.version = ++version_;
    return forwarders_[f.id] = f;
  }
  Result<std::vector<types::DNSForwarder>> ListDNSForwarders() override {
    if (down) return Fail(Error("down"));
    std::vector<types::DNSForwarder> out;
    for (const auto& [id, f] : forwarders_) out.push_back(f);
    return out;
  }
  Result<std::optional<types::DNSForwarder>> UpdateDNSForwarder(std::string_view id,
                                                                const types::DNSForwarder& fwd) override {
    if (down) return Fail(Error("down"));
    auto it = forwarders_.find(std::string(id));
    if (it == forwarders_.end()) return std::optional<types::DNSForwarder>();
    types::DNSForwarder& f = it->second;
    f.domain = types::NormalizeDNSZoneDomain(fwd.domain);
    f.targets = fwd.targets;
    // An empty via resets to "direct", whereas an empty team_ids below keeps the old list.
    f.via = fwd.via.empty() ? "direct" : fwd.via;
    f.enabled = fwd.enabled;
    if (!fwd.team_ids.empty()) f.team_ids = fwd.team_ids;
    f.version = ++version_;
    return std::optional<types::DNSForwarder>(f);
  }
  Result<bool> DeleteDNSForwarder(std::string_view id) override {
    if (down) return Fail(Error("down"));
    auto it = forwarders_.find(std::string(id));
    if (it == forwarders_.end()) return false;
    tombstones_.push_back({"dnstomb-" + std::to_string(++ids_), it->second.domain});
    forwarders_.erase(it);
    ++version_;
    return true;
  }
  // A since below 1 asks for the full document, and one at or past the current version gets only
  // the version. Anything between gets a delta: at version 4, since 2 selects the zones and
  // forwarders stamped 3 or 4.
  Result<types::DNSSyncResponse> ListDNSSync(int64_t since) override {
    if (down) return Fail(Error("down"));
    types::DNSSyncResponse doc;
    doc.version = version_;
    if (since >= 1 && since >= version_) return doc;
    doc.full = since < 1;
    // The results of the list calls are used unchecked because they fail only when down is set,
    // which was ruled out above.
    auto zones = ListDNSZones();
    for (auto& z : *zones) {
      // A full document leaves out disabled zones; a delta includes them, so that switching a zone
      // off reaches the caller.
      if (doc.full ? !z.enabled : z.version <= since) continue;
      types::DNSZoneWithRecords zr{z, json::List<types::DNSRecord>::Empty()};
      // A selected zone is sent with all its records, so a deleted record shows by its absence and
      // needs no tombstone.
      auto records = ListDNSRecords(z.id);
      for (auto& r : *records) zr.records.push_back(r);
      doc.zones.push_back(std::move(zr));
    }
    auto forwarders = ListDNSForwarders();
    for (auto& f : *forwarders) {
      if (doc.full ? f.enabled : f.version > since) doc.forwarders.push_back(f);
    }
    if (!doc.full) {
      // Tombstones are stored with no version, so each delta carries all of them, whatever since
      // is.
      for (auto& t : tombstones_) doc.tombstones.push_back(t);
    }
    return doc;
  }
  Result<std::vector<types::Team>> ListTeams() override {
    // Counted before the outage check, so failed reads count too.
    team_reads++;
    if (down) return Fail(Error("down"));
    return teams;
  }
  void AddEvent(std::string_view type, std::string_view severity, std::string_view actor, std::string_view resource,
                std::string_view detail) override {
    events.push_back(std::string(type) + " " + std::string(severity) + " " + std::string(resource) + " " +
                     std::string(detail) + " " + std::string(actor));
  }

 private:
  int64_t ids_ = 0;
  // The first change makes this 1, which leaves 0 free to mean that a caller has seen nothing yet.
  int64_t version_ = 0;
  std::map<std::string, types::DNSZone> zones_;
  std::map<std::string, types::DNSRecord> records_;
  std::map<std::string, types::DNSForwarder> forwarders_;
  std::vector<types::DNSTombstone> tombstones_;
};

}  // namespace velnor::dns
