/*
 * Pins the accepted address spellings and the edges of the conflict rule, using in-memory values
 * only. One test runs a table of texts through the normaliser. The other compares several reported
 * inventories with one stored node, then alters that node one condition at a time. The clock is a
 * fixed value, which makes the 30-minute limit testable to the nanosecond.
 */
#include "nodes/identity.h"

#include <gtest/gtest.h>

namespace velnor::nodes {
namespace {

// The refused rows cover separate rules: mixed separators, five or seven octets, a non-hex digit,
// an incomplete dotted group. "52:54:00:12:34" is 14 characters long, so it passes the minimum
// length and fails only on its octet count.
TEST(NodeIdentityTest, MACForms) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"52:54:00:12:34:56", "52:54:00:12:34:56"},
      {" 52:54:00:AB:CD:EF ", "52:54:00:ab:cd:ef"},
      {"52-54-00-ab-cd-ef", "52:54:00:ab:cd:ef"},
      {"5254.00ab.cdef", "52:54:00:ab:cd:ef"},
      {"02:00:5e:10:00:00:00:01", "02:00:5e:10:00:00:00:01"},  // EUI-64
      {"0200.5e10.0000.0001", "02:00:5e:10:00:00:00:01"},
      {"00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01",
       "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"},  // InfiniBand
      {"00:00:00:00:00:00", ""},
      {"00:00:00:00:00:00:00:00", "00:00:00:00:00:00:00:00"},
      {"52:54:00-12:34:56", ""},
      {"52:54:00:12:34", ""},
      {"52:54:00:12:34:5g", ""},
      {"5254.00ab.cdef.01", ""},
      {"52:54:00:12:34:56:78", ""},
      {"", ""},
      {"not a mac address", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeInventoryMAC(c.in), c.want) << c.in;
}

types::NodeInventory Inventory(std::vector<std::pair<std::string, bool>> nics) {
  types::NodeInventory inv;
  for (auto& [mac, physical] : nics) {
    types::NodeInventoryNetworkNIC nic;
    nic.mac_address = mac;
    nic.is_physical = physical;
    inv.network.push_back(nic);
  }
  return inv;
}

TEST(NodeIdentityTest, OnlyADisjointRecentPhysicalSetConflicts) {
  const Time now = Time::Date(2026, 3, 1, 12, 0, 0);
  types::Node stored;
  // The third interface is virtual, so its address must not enter the stored set; a row below
  // reports that address as physical and still expects a conflict.
  stored.inventory = Inventory({{"52:54:00:00:00:01", true}, {"52:54:00:00:00:02", true}, {"aa:aa:aa:aa:aa:aa", false}});
  // Right on the limit, so the conflicts expected in the table also prove that 30 minutes is
  // inclusive.
  stored.last_seen = now.Add(Duration::Minutes(-30));
  struct Case {
    std::string what;
    std::optional<types::NodeInventory> reported;
    bool conflict;
  } cases[] = {
      {"one shared MAC", Inventory({{"52:54:00:00:00:02", true}, {"52:54:00:99:99:99", true}}), false},
      {"the same MAC in another form", Inventory({{"5254.0000.0001", true}}), false},
      {"all physical MACs changed", Inventory({{"52:54:00:99:99:99", true}}), true},
      {"only virtual interfaces differ", Inventory({{"52:54:00:99:99:99", false}}), false},
      {"a virtual interface holds a stored MAC", Inventory({{"aa:aa:aa:aa:aa:aa", true}}), true},
      {"unparsable and zero MACs", Inventory({{"junk", true}, {"00:00:00:00:00:00", true}}), false},
      {"no inventory", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HeartbeatInventoryIdentityConflict(c.reported ? &*c.reported : nullptr, now, stored), c.conflict)
        << c.what;
  }
  // This inventory conflicts with the unaltered stored node, so each false below comes from the
  // one condition changed in the copy.
  types::NodeInventory changed = Inventory({{"52:54:00:99:99:99", true}});
  types::Node gap = stored;
  // One nanosecond past the limit.
  gap.last_seen = now.Add(Duration::Minutes(-30) - Duration::Nanoseconds(1));
  EXPECT_FALSE(HeartbeatInventoryIdentityConflict(&changed, now, gap)) << "past 30 minutes";
  types::Node never = stored;
  never.last_seen = Time();
  EXPECT_FALSE(HeartbeatInventoryIdentityConflict(&changed, now, never)) << "never seen";
  types::Node bare = stored;
  bare.inventory.reset();
  EXPECT_FALSE(HeartbeatInventoryIdentityConflict(&changed, now, bare)) << "no stored inventory";
  types::Node virtual_only = stored;
  virtual_only.inventory = Inventory({{"52:54:00:00:00:01", false}});
  EXPECT_FALSE(HeartbeatInventoryIdentityConflict(&changed, now, virtual_only)) << "no stored physical MAC";
}

}  // namespace
}  // namespace velnor::nodes
