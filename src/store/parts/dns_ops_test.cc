// The mesh DNS store in both modes: versions, deltas, tombstones, pruning
// with the watermark, and what the tables hold afterwards (read back with
// the sqlite3 and psql clients).
#include "store/parts/dns_ops.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "store/parts/store_mode_test_util.h"

namespace velnor::store::testing {
namespace {

class DNSOpsTest : public StoreModeTest {
 protected:
  types::DNSZone Zone(std::string domain, bool enabled = true, std::string teams = "") {
    types::DNSZone z;
    z.domain = std::move(domain);
    z.enabled = enabled;
    z.team_ids = std::move(teams);
    auto created = CreateDNSZone(store(), z);
    EXPECT_TRUE(created) << created.error().message();
    return created ? *created : types::DNSZone{};
  }
  types::DNSRecord Record(const std::string& zone, std::string name, std::string content) {
    types::DNSRecord r;
    r.zone_id = zone;
    r.name = std::move(name);
    r.type = "a";
    r.content = std::move(content);
    r.ttl = 30;
    r.enabled = true;
    auto created = CreateDNSRecord(store(), r);
    EXPECT_TRUE(created) << created.error().message();
    return created ? *created : types::DNSRecord{};
  }
  types::DNSSyncResponse Sync(int64_t since) {
    auto doc = ListDNSSync(store(), since);
    EXPECT_TRUE(doc) << doc.error().message();
    return doc ? *doc : types::DNSSyncResponse{};
  }
  // One query through the database's own command-line client.
  std::string Client(const std::string& sql) {
    std::string cmd = pg() ? "psql -X -A -t -q '" + db_->url() + "' -c \"" + sql + "\""
                           : "sqlite3 '" + dir_.File("store.db") + "' \"" + sql + "\"";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "";
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
  }
};

TEST_P(DNSOpsTest, EmptyStore) {
  auto full = Sync(0);
  EXPECT_EQ(full.version, 0);
  EXPECT_TRUE(full.full);
  EXPECT_TRUE(full.zones.empty() && full.forwarders.empty() && full.tombstones.empty());
  auto delta = Sync(5);
  EXPECT_EQ(delta.version, 0);
  EXPECT_FALSE(delta.full);
  auto text = json::Encode(delta);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"version":0,"full":false,"zones":[],"forwarders":[],"tombstones":[]})");
}

TEST_P(DNSOpsTest, VersionsDeltasAndTombstones) {
  auto z = Zone(" Corp.Example. ");
  EXPECT_EQ(z.domain, "corp.example");
  EXPECT_EQ(z.version, 1);
  EXPECT_EQ(z.team_ids, "[]");
  auto r = Record(z.id, "www", "10.0.0.1");
  EXPECT_EQ(r.type, "A");
  auto got = GetDNSZone(store(), z.id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->version, 2);

  auto delta = Sync(1);
  EXPECT_EQ(delta.version, 2);
  EXPECT_FALSE(delta.full);
  ASSERT_EQ(delta.zones.size(), 1u);
  ASSERT_EQ(delta.zones[0].records.size(), 1u);
  EXPECT_EQ(delta.zones[0].records[0].id, r.id);

  // Nothing changed: the current version and nothing else (from memory).
  auto same = Sync(2);
  EXPECT_EQ(same.version, 2);
  EXPECT_TRUE(same.zones.empty());
  auto ahead = Sync(50);
  EXPECT_EQ(ahead.version, 2);
  EXPECT_FALSE(ahead.full);

  // A second record, then its deletion raises the zone's version; the
  // delta carries the zone with the records left and no tombstone.
  auto r2 = Record(z.id, "api", "10.0.0.2");
  ASSERT_TRUE(DeleteDNSRecord(store(), z.id, r2.id).value_or(false));
  EXPECT_FALSE(DeleteDNSRecord(store(), "dnszone-nope", r.id).value_or(true));
  delta = Sync(3);
  EXPECT_EQ(delta.version, 4);
  ASSERT_EQ(delta.zones.size(), 1u);
  EXPECT_EQ(delta.zones[0].records.size(), 1u);
  EXPECT_TRUE(delta.tombstones.empty());

  // A disabled zone: in a delta with enabled false, never in a full one.
  auto off = Zone("off.example", false);
  EXPECT_EQ(off.version, 5);
  delta = Sync(4);
  ASSERT_EQ(delta.zones.size(), 1u);
  EXPECT_EQ(delta.zones[0].zone.domain, "off.example");
  EXPECT_FALSE(delta.zones[0].zone.enabled);
  auto full = Sync(0);
  EXPECT_TRUE(full.full);
  ASSERT_EQ(full.zones.size(), 1u);
  EXPECT_EQ(full.zones[0].zone.domain, "corp.example");

  // Deleting a zone takes its records and leaves a tombstone.
  ASSERT_TRUE(DeleteDNSZone(store(), z.id).value_or(false));
  EXPECT_FALSE(DeleteDNSZone(store(), z.id).value_or(true));
  delta = Sync(5);
  EXPECT_EQ(delta.version, 6);
  ASSERT_EQ(delta.tombstones.size(), 1u);
  EXPECT_EQ(delta.tombstones[0].domain, "corp.example");
  EXPECT_TRUE(delta.tombstones[0].id.starts_with("dnstomb-"));
  EXPECT_TRUE(Sync(0).tombstones.empty());
  EXPECT_EQ(Client("SELECT COUNT(*) FROM dns_records WHERE zone_id = '" + z.id + "'"), "0\n");
  EXPECT_EQ(Client("SELECT domain || ':' || version FROM dns_tombstones"), "corp.example:6\n");

  // A record for a zone that does not exist.
  types::DNSRecord orphan;
  orphan.zone_id = z.id;
  orphan.name = "x";
  orphan.type = "A";
  orphan.content = "10.0.0.9";
  auto refused = CreateDNSRecord(store(), orphan);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrDNSZoneNotFound));

  // Updates: only the enabled flag; the teams stay unless given.
  types::DNSZone change = off;
  change.enabled = true;
  change.team_ids = "";
  auto updated = UpdateDNSZone(store(), off.id, change);
  ASSERT_TRUE(updated && *updated);
  EXPECT_TRUE((*updated)->enabled);
  EXPECT_EQ((*updated)->team_ids, "[]");
  EXPECT_EQ((*updated)->version, 7);
  EXPECT_EQ((*updated)->created_at, off.created_at);
}

TEST_P(DNSOpsTest, ForwardersAndDuplicateDomains) {
  types::DNSForwarder f;
  f.domain = "Lab.Example";
  f.targets = "[\" 10.0.0.53:53 \"]";
  f.enabled = true;
  auto created = CreateDNSForwarder(store(), f);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->via, "direct");
  EXPECT_EQ(created->domain, "lab.example");
  f.domain = "LAB.example";
  auto dup = CreateDNSForwarder(store(), f);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Is(dup.error(), ErrDNSDomainTaken));
  // A zone may share the forwarder's domain.
  Zone("lab.example");
  auto list = ListDNSForwarders(store());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].targets, "[\" 10.0.0.53:53 \"]");
  ASSERT_TRUE(DeleteDNSForwarder(store(), created->id).value_or(false));
  auto delta = Sync(1);
  ASSERT_EQ(delta.tombstones.size(), 1u);
  EXPECT_EQ(delta.tombstones[0].domain, "lab.example");
}

TEST_P(DNSOpsTest, PruneAndWatermark) {
  // Nine versions: zones 1..8, the deletion of the last one at 9.
  std::vector<types::DNSZone> zones;
  for (int i = 1; i <= 8; i++) zones.push_back(Zone("z" + std::to_string(i) + ".example"));
  ASSERT_TRUE(DeleteDNSZone(store(), zones.back().id).value_or(false));
  EXPECT_EQ(Sync(0).version, 9);

  // Too young: nothing pruned, no watermark, no change signal needed.
  auto none = PruneDNSTombstones(store(), 7);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(Client("SELECT COUNT(*) FROM dns_meta"), "0\n");

  clock_.Advance(Duration::Hours(24 * 8));
  auto pruned = PruneDNSTombstones(store(), 0);  // below 1: 7 days
  ASSERT_TRUE(pruned) << pruned.error().message();
  EXPECT_EQ(*pruned, 1);
  EXPECT_EQ(Client("SELECT value FROM dns_meta WHERE key = 'dns_tombstone_watermark'"), "9\n");

  // Pruned to 9: since 8 is full, since 9 is not.
  EXPECT_TRUE(Sync(8).full);
  auto at9 = Sync(9);
  EXPECT_FALSE(at9.full);
  EXPECT_EQ(at9.version, 9);
  EXPECT_FALSE(Sync(10).full);

  // The watermark counts when versions are drawn: the next change is above
  // every version handed out before, though its tombstone is gone.
  EXPECT_EQ(Zone("after.example").version, 10);
}

TEST_P(DNSOpsTest, FailedPruneLeavesTombstonesAndWatermark) {
  auto z = Zone("gone.example");
  ASSERT_TRUE(DeleteDNSZone(store(), z.id).value_or(false));
  clock_.Advance(Duration::Hours(24 * 8));
  // A watermark that cannot be written makes the prune fail as a whole.
  if (pg()) {
    Exec("ALTER TABLE dns_meta ADD CONSTRAINT dns_meta_refuse CHECK (value = '')");
  } else {
    ASSERT_EQ(Client("CREATE TRIGGER dns_meta_refuse BEFORE INSERT ON dns_meta BEGIN SELECT RAISE(ABORT, 'no'); END;"),
              "");
  }
  auto pruned = PruneDNSTombstones(store(), 7);
  EXPECT_FALSE(pruned);
  EXPECT_EQ(Client("SELECT COUNT(*) FROM dns_tombstones"), "1\n");
  // An old agent is still given the deletion.
  auto delta = Sync(1);
  ASSERT_TRUE(delta.tombstones.size() == 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, DNSOpsTest, ::testing::Values(Mode::kMemory, Mode::kPostgres), ModeName);

}  // namespace
}  // namespace velnor::store::testing
