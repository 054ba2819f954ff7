// The host-key pins on the side store's real SQLite file: the trust flow,
// the unchanged-row skip, the move from the older JSON document, and time
// texts that do not parse.
#include "store/parts/remote_ssh_part.h"

#include <gtest/gtest.h>

#include "store/hybrid_store_lock.h"
#include "store/parts/config_part.h"
#include "store/parts/store_mode_test_util.h"
#include "store/sqlite_db.h"

namespace velnor::store {
namespace {

using testing::Mode;
using testing::StoreModeTest;

// Runs the pin functions against the store of the mode fixture. Sql and Column go around those
// functions to plant or inspect the raw text of a row, which a loaded pin no longer shows because
// its times are already parsed.
class RemoteSSHPinsTest : public StoreModeTest {
 protected:
  // Takes the write lock itself, so it must not be called with the store lock held. A failed
  // ASSERT here marks the test as failed but returns just from this helper.
  void Sql(const std::string& sql, const SqlArgs& args = {}) {
    StoreWriteLock lock(store().mu());
    auto r = store().sqlite()->Exec(Context::Background(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  // The column of node's row as stored; "NULL" for NULL, "<none>" without a row.
  std::string Column(const std::string& node, const std::string& column) {
    // The column name is spliced into the SQL because a bound parameter cannot name a column; node
    // is bound.
    StoreReadLock lock(store().mu());
    auto row = store().sqlite()->QueryRow(Context::Background(),
                                          "SELECT " + column + " FROM remote_ssh_host_keys WHERE node_id = $1", {node});
    if (!row) return "<none>";
    return row->NullableText(0).value_or("NULL");
  }
  // Goes through the real load, so on an empty table it also moves the legacy document. A node
  // without a pin gives a default pin.
  types::RemoteSSHHostKeyPin Pin(const std::string& node) {
    auto pins = LoadRemoteSSHHostKeyPins(store());
    EXPECT_TRUE(pins) << pins.error().message();
    if (!pins || !pins->contains(node)) return {};
    return pins->at(node);
  }
  Time At(int seconds) { return Time::Date(2026, 3, 1, 12, 0, 0).Add(Duration::Seconds(seconds)); }
};

// The steps share one row and build on each other, so their order is part of the test: the change
// at 40 needs the approval at 20, and the return at 50 needs the pending key from 40.
TEST_P(RemoteSSHPinsTest, TrustFlow) {
  struct Step {
    const char* name;
    int at;
    const char* key;  // reported; nullptr: approve "key-a"
    HostKeyCheck outcome;
    const char* host_key;
    const char* pending;
    const char* status;
    int first_seen, pending_at, last_seen;  // -1: zero
  };
  const Step steps[] = {
      {"first key", 0, "key-a", HostKeyCheck::kFirstSeen, "", "key-a", "approval_required", 0, 0, 0},
      {"the same key again", 10, "key-a", HostKeyCheck::kFirstSeen, "", "key-a", "approval_required", 0, 10, 10},
      {"approved", 20, nullptr, HostKeyCheck::kTrusted, "key-a", "", "trusted", 0, -1, 20},
      {"the trusted key", 30, "key-a", HostKeyCheck::kTrusted, "key-a", "", "trusted", 0, -1, 30},
      // The pinned key was last seen before the change.
      {"a changed key", 40, "key-b", HostKeyCheck::kChanged, "key-a", "key-b", "approval_required", 0, 40, 30},
      {"back to the trusted key", 50, "key-a", HostKeyCheck::kTrusted, "key-a", "", "trusted", 0, -1, 50},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.key == nullptr) {
      // The blanks around the key check trimming: the stored key is expected as "key-a".
      auto p = ApproveRemoteSSHHostKeyPin(store(), "node-1", " key-a ", "SHA256:a", "boss", At(s.at));
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ(p->approved_by, "boss");
      EXPECT_EQ(p->approved_at, At(s.at));
    } else {
      // Skips the four characters "key-", so "key-b" gets the fingerprint "SHA256:b".
      std::string fp = std::string("SHA256:") + (s.key + 4);
      auto r = CheckRemoteSSHHostKeyPin(store(), "node-1", s.key, fp, At(s.at));
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->outcome, s.outcome);
      // On a change the result carries the approved key's fingerprint, not the reported
      // "SHA256:b".
      EXPECT_EQ(r->pinned_fingerprint, s.outcome == HostKeyCheck::kChanged ? "SHA256:a" : "");
    }
    auto p = Pin("node-1");
    EXPECT_EQ(p.host_key, s.host_key);
    EXPECT_EQ(p.pending_host_key, s.pending);
    EXPECT_EQ(p.status, s.status);
    EXPECT_EQ(p.first_seen_at, At(s.first_seen));
    EXPECT_EQ(p.pending_at, s.pending_at < 0 ? Time() : At(s.pending_at));
    EXPECT_EQ(p.last_seen_at, At(s.last_seen));
  }
  ASSERT_TRUE(DeleteRemoteSSHHostKeyPin(store(), "node-1"));
  ASSERT_TRUE(DeleteRemoteSSHHostKeyPin(store(), "node-1"));  // none is no error
  EXPECT_EQ(Column("node-1", "status"), "<none>");
}

// A trusted row seen again within the same second is not rewritten: the
// stored text keeps the form it was written in.
TEST_P(RemoteSSHPinsTest, UnchangedRowInTheSameSecondIsNotWritten) {
  ASSERT_TRUE(ApproveRemoteSSHHostKeyPin(store(), "node-1", "key-a", "SHA256:a", "boss", At(0)));
  // The same instant in another spelling serves as a marker: a rewrite would turn the T and Z form
  // into the form with a space.
  Sql("UPDATE remote_ssh_host_keys SET last_seen_at = '2026-03-01T12:00:00Z'");
  // 400 ms later is still the same Unix second, so the marker must survive; the check at one
  // second below must replace it.
  auto same = CheckRemoteSSHHostKeyPin(store(), "node-1", "key-a", "SHA256:a", At(0).Add(Duration::Milliseconds(400)));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->outcome, HostKeyCheck::kTrusted);
  EXPECT_EQ(Column("node-1", "last_seen_at"), "2026-03-01T12:00:00Z");
  ASSERT_TRUE(CheckRemoteSSHHostKeyPin(store(), "node-1", "key-a", "SHA256:a", At(1)));
  EXPECT_EQ(Column("node-1", "last_seen_at"), "2026-03-01 12:00:01");
}

// Each case empties the table first and then plants the document, since a load with an empty table
// consumes it.
TEST_P(RemoteSSHPinsTest, LegacyDocumentMovesIntoAnEmptyTable) {
  struct Case {
    const char* name;
    const char* legacy;
    bool table_has_row;
    std::vector<std::string> nodes;
  };
  // node-b has no node_id inside, so its id can come just from the map key.
  const char* two = R"({"pins":{"node-a":{"node_id":"node-a","host_key":"key-a","fingerprint":"SHA256:a",)"
                    R"("first_seen_at":"2026-01-02T03:04:05Z","status":"trusted"},)"
                    R"("node-b":{"host_key":"","pending_host_key":"key-b","status":"approval_required"}}})";
  const Case cases[] = {
      {"two pins", two, false, {"node-a", "node-b"}},
      {"not JSON", "not json", false, {}},
      {"a table with rows keeps them", two, true, {"node-z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("DELETE FROM remote_ssh_host_keys");
    ASSERT_TRUE(SetSQLiteConfig(store(), kRemoteSSHHostKeysLegacyKey, c.legacy));
    if (c.table_has_row) {
      Sql("INSERT INTO remote_ssh_host_keys (node_id, host_key, status) VALUES ('node-z', 'key-z', 'trusted')");
    }
    auto pins = LoadRemoteSSHHostKeyPins(store());
    ASSERT_TRUE(pins) << pins.error().message();
    std::vector<std::string> ids;
    // The map iterates in key order, so the expected ids are listed sorted.
    for (const auto& [id, p] : *pins) ids.push_back(id);
    EXPECT_EQ(ids, c.nodes);
    if (!c.table_has_row) {
      // Also holds for the text that is not JSON: it yields no pins but is removed all the same.
      EXPECT_FALSE(GetSQLiteConfig(store(), kRemoteSSHHostKeysLegacyKey).has_value());
      // Looks at the table directly, which shows that the pins were stored there and not merely
      // returned from the document.
      EXPECT_EQ(Column("node-b", "node_id"), c.nodes.empty() ? "<none>" : "node-b");
    }
  }
  // The moved pins kept their fields; an id missing inside came from the key.
  Sql("DELETE FROM remote_ssh_host_keys");
  ASSERT_TRUE(SetSQLiteConfig(store(), kRemoteSSHHostKeysLegacyKey, two));
  // This first call performs the move; the later one for node-b finds a filled table.
  auto a = Pin("node-a");
  EXPECT_EQ(a.host_key, "key-a");
  EXPECT_EQ(a.first_seen_at, Time::Date(2026, 1, 2, 3, 4, 5));
  EXPECT_EQ(Pin("node-b").pending_host_key, "key-b");
}

// Plants one text that is no time and one blank, then lets a check rewrite the row. Loading alone
// leaves the stored text as it is.
TEST_P(RemoteSSHPinsTest, UnparsableTimesReadAsZeroAndAreWrittenBackAsNull) {
  ASSERT_TRUE(ApproveRemoteSSHHostKeyPin(store(), "node-1", "key-a", "SHA256:a", "boss", At(0)));
  Sql("UPDATE remote_ssh_host_keys SET first_seen_at = 'yesterday', approved_at = ''");
  auto p = Pin("node-1");
  EXPECT_TRUE(p.first_seen_at.IsZero());
  EXPECT_TRUE(p.approved_at.IsZero());
  // Five seconds after the approval the unchanged-row skip does not apply, so the whole row is
  // written and the zero times become NULL.
  ASSERT_TRUE(CheckRemoteSSHHostKeyPin(store(), "node-1", "key-a", "SHA256:a", At(5)));
  EXPECT_EQ(Column("node-1", "first_seen_at"), "NULL");
  EXPECT_EQ(Column("node-1", "approved_at"), "NULL");
  EXPECT_EQ(Column("node-1", "last_seen_at"), "2026-03-01 12:00:05");
  EXPECT_EQ(ParseSQLiteTimestamp("2026-03-01 12:00:05"), At(5));
  // Covers the surrounding blanks and the fraction: .5 has to come back as 500 ms.
  EXPECT_EQ(ParseSQLiteTimestamp(" 2026-03-01T12:00:05.5Z "), At(5).Add(Duration::Milliseconds(500)));
  EXPECT_TRUE(ParseSQLiteTimestamp("12:00").IsZero());
}

// TEST_P bodies run just for the values listed here, so these tests run once each, in
// Mode::kMemory.
INSTANTIATE_TEST_SUITE_P(SideStore, RemoteSSHPinsTest, ::testing::Values(Mode::kMemory), testing::ModeName);

}  // namespace
}  // namespace velnor::store
