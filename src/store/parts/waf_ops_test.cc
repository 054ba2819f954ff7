// The WAF rule, bundle and block store on both storage modes.
#include <gtest/gtest.h>

// Records are written with the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <ctime>
#include <set>
#include <tuple>

#include "store/parts/store_mode_test_util.h"
#include "store/parts/waf_blocks_ops.h"
#include "store/parts/waf_rules_ops.h"
#include "store/snapshot.h"

namespace velnor::store {
namespace {

using testing::Mode;
using testing::Must;
using testing::StoreModeTest;

// A bundle of three rules; the second has no signature id.
class FakeWAFService : public WAFHooks {
 public:
  // The missing signature id of "Two" is what BaselineIsStoredOnceAndManaged turns on: the memory
  // store falls back to an id by position, while the PostgreSQL install refuses the whole bundle.
  // Giving "Two" an id would change the expected results in both modes.
  std::vector<WAFBundleRule> BaselineRules() override {
    std::vector<WAFBundleRule> out;
    for (auto [sig, name, action] : {std::tuple{"sig.one", "One", "block"}, std::tuple{"", "Two", "log"},
                                     std::tuple{"sig.three", "Three", "challenge"}}) {
      // The tuple holds plain character pointers, and two of those cannot be added, so name is
      // made a std::string before "x" is put in front. The first rule gets the pattern "xOne".
      out.push_back({.name = name, .description = "d", .pattern = "x" + std::string(name), .category = "sqli",
                     .severity = 5, .action = action, .source = "system", .signature_id = sig,
                     .bundle_id = "velnor-baseline", .bundle_version = "11", .fields = {"query"}});
    }
    return out;
  }
};

// Without PostgreSQL the store already holds the three rules of the fake service when a test
// begins; with PostgreSQL that install fails and leaves none. Tests that count their own rules
// therefore go through CustomRules(), or add the three to the expected figure as MemoryMetrics
// does.
class WAFStoreTest : public StoreModeTest {
 protected:
  void Configure(HybridStoreConfig& c) override { c.hooks.waf = std::make_shared<FakeWAFService>(); }

  // Action, priority, mode and source stay unset, so a test that creates this rule sees what
  // CreateWAFRule fills in. Set those fields on the returned copy when a case needs other values.
  WAFRule Custom(std::string name, int64_t severity = 5) {
    WAFRule r;
    r.name = std::move(name);
    r.pattern = "abc";
    r.category = "sqli";
    r.severity = severity;
    r.enabled = true;
    return r;
  }
  // Reads the table past the store's own functions and gives the first column of the first row as
  // text. A failed query and a query without rows both return an empty string, but the failed one
  // also marks the test as failed. It needs the database, so tests call it in PostgreSQL mode.
  std::string Value(const std::string& sql) {
    auto r = store_->DB()->Exec(Context::Background(), sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r && r->Rows() > 0 ? std::string(r->Text(0, 0)) : "";
  }
  // A failed listing is recorded and then treated as an empty list, so callers can loop over the
  // result without a check of their own.
  std::vector<WAFRule> Rules() {
    auto r = ListWAFRules(store());
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<WAFRule>{};
  }
  std::vector<WAFRule> CustomRules() {
    std::vector<WAFRule> out;
    for (auto& r : Rules()) {
      if (r.source == "custom") out.push_back(r);
    }
    return out;
  }
};

// Ownership follows from the source: a blank one becomes "custom" and leaves the rule editable,
// while "system" and "intel" make it managed and not editable. The mode follows from enabled, and
// that first value of enabled is also kept as enabled_by_default.
TEST_P(WAFStoreTest, CreateAppliesDefaultsAndOwnership) {
  struct Case {
    const char* name;
    std::string source;
    bool enabled;
    std::string want_source, want_mode;
    bool managed, editable;
  } cases[] = {
      {"custom on", "", true, "custom", "active", false, true},
      {"custom off", "", false, "custom", "disabled", false, true},
      {"system", "system", true, "system", "active", true, false},
      {"intel", "intel", false, "intel", "disabled", true, false},
  };
  for (const auto& c : cases) {
    WAFRule in = Custom(c.name);
    in.source = c.source;
    in.enabled = c.enabled;
    // An id given by the caller must not survive, or a create could land on the id of a rule that
    // is already stored.
    in.id = "ignored";
    auto r = CreateWAFRule(store(), in);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_NE(r->id, "ignored") << c.name;
    EXPECT_EQ(r->action, "block") << c.name;
    EXPECT_EQ(r->priority, 1000) << c.name;
    EXPECT_EQ(r->mode, c.want_mode) << c.name;
    EXPECT_EQ(r->source, c.want_source) << c.name;
    EXPECT_EQ(r->managed, c.managed) << c.name;
    EXPECT_EQ(r->editable, c.editable) << c.name;
    EXPECT_EQ(r->enabled_by_default, c.enabled) << c.name;
    if (!pg()) {
      EXPECT_TRUE(r->id.starts_with("waf-custom-")) << r->id;
    }
  }
}

TEST_P(WAFStoreTest, MemoryIDsNeverRepeat) {
  if (pg()) GTEST_SKIP() << "the table makes the ids";
  std::set<std::string> ids;
  // Nothing moves the test clock between these calls, so ids built from the time alone would
  // collide. The set drops duplicates, so a size of 200 means that all the ids differ.
  for (int i = 0; i < 200; i++) ids.insert(CreateWAFRule(store(), Custom("r"))->id);
  EXPECT_EQ(ids.size(), 200u);
  for (int i = 0; i < 200; i++) ASSERT_TRUE(AddWAFBlock(store(), {.client_ip = "198.51.100.1", .request_uri = "/",
                                                                  .request_method = "GET"}));
  std::set<std::string> blocks;
  // The limit has to be given: a limit of 0 would be read as 100 and return half of the 200
  // blocks. As the blocks share one time, their ids stay apart by counting up: N, then N+1, up to
  // N+199.
  for (auto& b : Must(ListWAFBlocks(store(), 1000, 0))) blocks.insert(b.id);
  EXPECT_EQ(blocks.size(), 200u);
}

TEST_P(WAFStoreTest, UpdateKeepsOwnershipAndMovesTheTime) {
  auto created = CreateWAFRule(store(), Custom("before"));
  ASSERT_TRUE(created);
  // The check on updated_at below is strict, so an update stamped with the same instant as the
  // create would not pass it.
  clock_.Advance(Duration::Seconds(5));
  // These values mix fields an update may change (name, severity, action) with fields it must
  // ignore: source, managed, signature_id, bundle_id and created_at. Without that split, an update
  // could turn an operator's rule into a managed one.
  WAFRule values = Custom("after", 9);
  values.source = "intel";
  values.managed = true;
  values.signature_id = "other";
  values.bundle_id = "b";
  values.action = "log";
  values.definition_json.text = "{\"logic\":\"and\"}";
  values.created_at = Time::Date(2000, 1, 1);
  // The result has two layers: the outer one tells whether the call worked, the inner one whether
  // a rule with that id exists. Hence the two assertions and the double dereference.
  auto u = UpdateWAFRule(store(), created->id, values);
  ASSERT_TRUE(u);
  ASSERT_TRUE(*u);
  const WAFRule& r = **u;
  EXPECT_EQ(r.name, "after");
  EXPECT_EQ(r.severity, 9);
  EXPECT_EQ(r.action, "log");
  EXPECT_EQ(r.source, "custom");
  EXPECT_FALSE(r.managed);
  EXPECT_TRUE(r.signature_id.empty());
  EXPECT_TRUE(r.bundle_id.empty());
  // Compared in whole seconds, so a difference in the fraction does not matter. The date in the
  // year 2000 passed in above must not get through.
  EXPECT_EQ(r.created_at.Unix(), created->created_at.Unix());
  EXPECT_TRUE(r.updated_at.After(created->updated_at));
  // Unknown ids create nothing; a non-UUID is unknown too.
  for (std::string id : {std::string("waf-custom-1"), std::string("00000000-0000-4000-8000-000000000000")}) {
    auto none = UpdateWAFRule(store(), id, values);
    ASSERT_TRUE(none) << id;
    EXPECT_FALSE(*none) << id;
  }
  EXPECT_EQ(CustomRules().size(), 1u);
}

// Rules are listed by severity, highest first, and among equals the newer one first. The clock
// moves between the creates so that the two rules of severity 7 have different times, which gives
// newer (7), older (7), low (2).
TEST_P(WAFStoreTest, DeleteTwiceAndListOrder) {
  auto low = CreateWAFRule(store(), Custom("low", 2));
  clock_.Advance(Duration::Seconds(1));
  auto older = CreateWAFRule(store(), Custom("older", 7));
  clock_.Advance(Duration::Seconds(1));
  auto newer = CreateWAFRule(store(), Custom("newer", 7));
  std::vector<std::string> names;
  for (auto& r : CustomRules()) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"newer", "older", "low"}));
  EXPECT_TRUE(*DeleteWAFRule(store(), low->id));
  // Deleting a rule that is already gone is a successful call with the answer false, not an error;
  // the same holds for an id that is not a UUID. LoadWAFRuleByID differs: it fails for such an id.
  EXPECT_FALSE(*DeleteWAFRule(store(), low->id));
  EXPECT_FALSE(*DeleteWAFRule(store(), "not-a-uuid"));
  EXPECT_EQ(CustomRules().size(), 2u);
  auto found = LoadWAFRuleByID(store(), Context::Background(), older->id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "older");
  EXPECT_FALSE(LoadWAFRuleByID(store(), Context::Background(), "not-a-uuid"));
}

TEST_P(WAFStoreTest, BaselineIsStoredOnceAndManaged) {
  auto baseline = [&] {
    std::vector<WAFRule> out;
    for (auto& r : Rules()) {
      if (r.bundle_id == "velnor-baseline") out.push_back(r);
    }
    return out;
  };
  if (!pg()) {
    // Seeded under the signature id, else by position.
    std::set<std::string> ids;
    for (auto& r : baseline()) {
      ids.insert(r.id);
      EXPECT_TRUE(r.managed && !r.editable && r.enabled && r.enabled_by_default) << r.id;
      EXPECT_EQ(r.mode, "active");
      EXPECT_EQ(r.priority, 1000);
    }
    // Positions count from 1, so the second rule, which lacks a signature id, becomes
    // "waf-system-2".
    EXPECT_EQ(ids, (std::set<std::string>{"sig.one", "waf-system-2", "sig.three"}));
    // All deleted: the empty map is not saved, so a restart seeds again.
    for (auto& r : Rules()) ASSERT_TRUE(*DeleteWAFRule(store(), r.id));
    Reopen();
    EXPECT_EQ(baseline().size(), 3u);
    return;
  }
  // With PostgreSQL the bundle with a rule lacking its signature id fails
  // the install as a whole at every start: nothing of it is stored.
  EXPECT_EQ(Value("SELECT count(*) FROM waf_rules WHERE bundle_id = 'velnor-baseline'"), "0");
  bool logged = false;
  // The log line holds the message with its quotes escaped, so the text searched for has a
  // backslash before each quote around Two.
  for (const auto& l : sink_.Lines()) logged |= l.find("managed WAF rule \\\"Two\\\" is missing signature_id") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_P(WAFStoreTest, BundleReconcileKeepsOperatorChoices) {
  if (!pg()) GTEST_SKIP() << "bundles are reconciled into the table only";
  auto rule = [](std::string sig, std::string action = "block") {
    return WAFManagedRule{.name = "R " + sig, .description = "desc " + sig, .pattern = "p" + sig,
                          .category = "sqli", .severity = 5, .action = action, .source = "",
                          .signature_id = sig, .enabled = true, .enabled_by_default = true, .fields = {"query"}};
  };
  // Rule b comes with a blank action, which must be stored as "block". The rules carry no source
  // of their own; the bundle names it.
  WAFManagedBundle b{.bundle_id = "bundle", .bundle_version = "1", .source = "system",
                     .rules = {rule("a"), rule("b", " "), rule("c")}};
  ASSERT_TRUE(ApplyManagedWAFBundle(store(), b));
  EXPECT_EQ(Value("SELECT count(*) FROM waf_rules WHERE bundle_id = 'bundle'"), "3");
  EXPECT_EQ(Value("SELECT action FROM waf_rules WHERE signature_id = 'b'"), "block");
  // The operator switches a off and changes b's action; c's description
  // carries a code path.
  Exec("UPDATE waf_rules SET enabled = false, mode = 'disabled' WHERE signature_id = 'a'");
  Exec("UPDATE waf_rules SET action = 'log', priority = 5 WHERE signature_id = 'b'");
  Exec("UPDATE waf_rules SET description = 'kept. Code path: internal/waf/x.cc.' WHERE signature_id = 'c'");
  // A custom row with a bundle signature is taken over.
  Exec("INSERT INTO waf_rules (name, pattern, category, signature_id, action, enabled) VALUES "
       "('mine', 'q', 'xss', 'd', 'challenge', false)");
  // The second run offers a new description for a and the action "challenge" for b. The
  // description is taken over, but the operator's switch on a and the changed action and priority
  // on b stay. The bundle version is still "1", so reconciling does not wait for a new version.
  b.rules = {rule("a"), rule("b", "challenge"), rule("c"), rule("d")};
  b.rules[0].description = "new";
  ASSERT_TRUE(ApplyManagedWAFBundle(store(), b));
  EXPECT_EQ(Value("SELECT count(*) FROM waf_rules WHERE bundle_id = 'bundle'"), "4");
  EXPECT_EQ(Value("SELECT enabled::text || mode || description FROM waf_rules WHERE signature_id = 'a'"),
            "falsedisablednew");
  EXPECT_EQ(Value("SELECT action || priority FROM waf_rules WHERE signature_id = 'b'"), "log5");
  EXPECT_EQ(Value("SELECT description FROM waf_rules WHERE signature_id = 'c'"), "kept. Code path: internal/waf/x.cc.");
  // The row taken over becomes managed and not editable and gets its fields from the bundle, yet
  // keeps the action "challenge" and the disabled state it had as a custom row. The columns are
  // joined into one text, so a single comparison covers all five.
  EXPECT_EQ(Value("SELECT managed::text || editable::text || action || enabled::text || array_to_string(fields, ',') "
                  "FROM waf_rules WHERE signature_id = 'd'"),
            "truefalsechallengefalsequery");
  // c leaves the bundle: switched off, kept, mode unchanged.
  b.rules = {rule("a"), rule("b"), rule("d")};
  ASSERT_TRUE(ApplyManagedWAFBundle(store(), b));
  EXPECT_EQ(Value("SELECT enabled::text || mode FROM waf_rules WHERE signature_id = 'c'"), "falseactive");
  // A rule without signature id rolls back the rows already upserted.
  b.rules = {rule("e"), rule("")};
  // The valid rule e stands before the one without an id, so the count of 0 below shows that
  // nothing of a failed bundle remains.
  auto st = ApplyManagedWAFBundle(store(), b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "managed WAF rule \"R \" is missing signature_id");
  EXPECT_EQ(Value("SELECT count(*) FROM waf_rules WHERE signature_id = 'e'"), "0");
  // The checks in order, before the database.
  EXPECT_EQ(ApplyManagedWAFBundle(store(), {.bundle_id = "", .bundle_version = "", .source = "", .rules = {}})
                .error()
                .message(),
            "managed WAF bundle id is required");
  EXPECT_EQ(ApplyManagedWAFBundle(store(), {.bundle_id = "x", .bundle_version = "", .source = "", .rules = {}})
                .error()
                .message(),
            "managed WAF bundle version is required");
  EXPECT_EQ(ApplyManagedWAFBundle(store(), {.bundle_id = "x", .bundle_version = "1", .source = "", .rules = {}})
                .error()
                .message(),
            "managed WAF bundle source is required");
  // An empty bundle commits and retires nothing.
  ASSERT_TRUE(ApplyManagedWAFBundle(store(), {.bundle_id = "bundle", .bundle_version = "2", .source = "system",
                                              .rules = {}}));
  // By now b is the one enabled rule: a was switched off by the operator, c was retired and d was
  // disabled when it was taken over. Had the empty bundle retired its missing rules, b would be
  // gone from this list too.
  EXPECT_EQ(Value("SELECT string_agg(signature_id, ',' ORDER BY signature_id) FROM waf_rules WHERE bundle_id = "
                  "'bundle' AND enabled"),
            "b");
}

TEST_P(WAFStoreTest, BlockRuleReferences) {
  auto rule = CreateWAFRule(store(), Custom("Named"));
  ASSERT_TRUE(rule);
  // The id of a deleted rule has a different shape in each mode. In the table it is a UUID that no
  // longer names a row; in memory it is a "waf-custom-" id that is neither in the map nor shaped
  // like a UUID. Both end up without a reference.
  auto gone = CreateWAFRule(store(), Custom("Gone"));
  ASSERT_TRUE(*DeleteWAFRule(store(), gone->id));
  std::string uuid_unknown = "6f1c8a5e-0000-4000-8000-0000000000b1";
  struct Case {
    std::optional<std::string> ref;
    // The modes need separate answers because the memory store does not look a rule up by its
    // name, and keeps a UUID it does not know.
    std::optional<std::string> want_pg, want_memory;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"Named", rule->id, std::nullopt},
      {rule->id, rule->id, rule->id},
      {"no such rule", std::nullopt, std::nullopt},
      // A UUID of no stored rule: kept in memory, stored without the
      // reference in the table (the foreign key would refuse it).
      {uuid_unknown, std::nullopt, uuid_unknown},
      {gone->id, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(AddWAFBlock(store(), {.rule_id = c.ref, .client_ip = "198.51.100.1", .request_uri = "/x",
                                      .request_method = "GET"}))
        << c.ref.value_or("(none)");
    auto blocks = ListWAFBlocks(store(), 1, 0);
    ASSERT_TRUE(blocks && blocks->size() == 1);
    auto want = pg() ? c.want_pg : c.want_memory;
    EXPECT_EQ((*blocks)[0].rule_id, want) << c.ref.value_or("(none)");
    // Moves on so that the next block is the newest, since the listing above asks for one block
    // and takes it to be the one just added.
    clock_.Advance(Duration::Seconds(1));
  }
}

TEST_P(WAFStoreTest, MemoryKeepsTheNewestThousand) {
  if (pg()) GTEST_SKIP() << "the table keeps every block";
  for (int i = 0; i < 1001; i++) {
    // The remainder keeps the last part of the address between 0 and 249, so it stays a valid
    // address while the URI carries the running number.
    ASSERT_TRUE(AddWAFBlock(store(), {.client_ip = "198.51.100." + std::to_string(i % 250), .request_uri =
                                          "/" + std::to_string(i), .request_method = "GET"}));
  }
  // Of the 1001 blocks "/0" is dropped, which leaves "/1000" at the front and "/1" at the back.
  // The limit of 5000 lies above the cap, so it is the cap that shortens the answer.
  auto all = ListWAFBlocks(store(), 5000, 0);
  ASSERT_EQ(all->size(), 1000u);
  EXPECT_EQ(all->front().request_uri, "/1000");
  EXPECT_EQ(all->back().request_uri, "/1");
  // An offset equal to the length of the list gives an empty answer rather than an error, and the
  // negative offset below counts as 0.
  EXPECT_TRUE(ListWAFBlocks(store(), 10, 1000)->empty());
  EXPECT_EQ((*ListWAFBlocks(store(), 1, -5))[0].request_uri, "/1000");
}

// The memory list keeps arrival order and the newest 1000, in its answers,
// in the snapshot and after a restart; a restored document that holds more
// stays as it is until the next block trims it.
TEST_P(WAFStoreTest, MemoryListOrderAndCapThroughSnapshots) {
  if (pg()) GTEST_SKIP() << "the table keeps every block";
  struct Case {
    const char* name;
    int restored;  // blocks "/r<i>" of an imported document
    int added;     // then blocks "/a<i>"
    size_t kept;
    std::string oldest, newest;
  } cases[] = {
      {"a few", 0, 3, 3, "/a0", "/a2"},
      {"the cap", 0, 1000, 1000, "/a0", "/a999"},
      {"one past the cap", 0, 1001, 1000, "/a1", "/a1000"},
      {"a restored list past the cap", 1005, 0, 1005, "/r0", "/r1004"},
      {"then one block", 1005, 1, 1000, "/r6", "/a0"},
  };
  // In the last case 1005 restored blocks and one new one make 1006, so the six oldest, "/r0" to
  // "/r5", go and the list runs from "/r6" to "/a0".
  for (const Case& c : cases) {
    StoreSnapshot doc = Must(ExportSnapshot(store()));
    // The import replaces the block list, so a case does not see the blocks of the one before it.
    // The rest of the exported document goes back as it was.
    doc.waf_blocks = json::List<WAFBlock>::Empty();
    for (int i = 0; i < c.restored; i++) {
      // The restored blocks share one time, so their order can be told by their place in the list
      // but not by blocked_at.
      doc.waf_blocks.push_back({.id = "r" + std::to_string(i), .client_ip = "198.51.100.1",
                                .request_uri = "/r" + std::to_string(i), .request_method = "GET",
                                .blocked_at = clock_.Now()});
    }
    ASSERT_TRUE(ImportSnapshot(store(), std::move(doc))) << c.name;
    for (int i = 0; i < c.added; i++) {
      ASSERT_TRUE(AddWAFBlock(store(), {.client_ip = "198.51.100.2", .request_uri = "/a" + std::to_string(i),
                                        .request_method = "GET"}));
    }
    // The same checks run on the live store and again after a reopen, so the saved state must
    // carry both the order and the length, even when the list is longer than the cap.
    for (bool restarted : {false, true}) {
      if (restarted) Reopen();
      std::vector<WAFBlock> listed = Must(ListWAFBlocks(store(), 5000, 0));
      json::List<WAFBlock> saved = Must(ExportSnapshot(store())).waf_blocks;
      ASSERT_EQ(listed.size(), c.kept) << c.name << (restarted ? " after a restart" : "");
      ASSERT_EQ(saved.size(), c.kept) << c.name;
      EXPECT_EQ(saved.front().request_uri, c.oldest) << c.name;
      EXPECT_EQ(saved.back().request_uri, c.newest) << c.name;
      // The list answers newest first, the snapshot holds oldest first.
      EXPECT_TRUE(std::equal(listed.rbegin(), listed.rend(), saved.begin(), saved.end(),
                             [](const WAFBlock& a, const WAFBlock& b) { return a.id == b.id; }))
          << c.name;
    }
  }
}

// Block records and unbans wake no peer view but are saved; a save's copy
// taken before an unban keeps the record as it was.
TEST_P(WAFStoreTest, BlocksWakeNoPeerViewAndSavesShareRecords) {
  auto views = store().Subscribe(HybridStore::kPeerViewScopes);
  auto all = store().Subscribe();
  uint64_t view_count = store().ChangeCount(HybridStore::kPeerViewScopes);
  uint64_t changes = store().snapshot_book().changes.load();
  // An escalated block without an expiry counts as an active ban until it is unbanned. The
  // assertion inside the lambda leaves the lambda alone, so the test itself goes on after a
  // failure.
  auto ban = [&](std::string ip) {
    ASSERT_TRUE(AddWAFBlock(store(), {.client_ip = std::move(ip), .request_uri = "/", .request_method = "GET",
                                      .escalate_to_firewall = true}));
  };
  ban("198.51.100.7");
  EXPECT_EQ(*UnbanWAFBan(store(), "198.51.100.7", "op"), 1);
  EXPECT_FALSE(views.signal->TryTake());
  EXPECT_TRUE(all.signal->TryTake());
  EXPECT_EQ(store().ChangeCount(HybridStore::kPeerViewScopes), view_count);
  // Two changes to save: one for the block and one for the unban. The counter for peer views
  // checked above must stay where it was.
  EXPECT_EQ(store().snapshot_book().changes.load(), changes + 2);
  if (pg()) return;
  ban("198.51.100.8");
  WAFPart part;
  StoreSnapshot copy;
  {
    // The lock must end with this block, because UnbanWAFBan may not be called while the store
    // lock is held. The unban then falls between CopyLocked and FinishCopy, the gap in which a
    // shared record could change under the copy.
    StoreWriteLock lock(store().mu());
    part.CopyLocked(store(), copy, Context::Background(), clock_.Now());
  }
  EXPECT_EQ(*UnbanWAFBan(store(), "198.51.100.8", "op"), 1);
  part.FinishCopy(copy);
  // The copy holds both bans, oldest first, so index 1 is 198.51.100.8. It must still look banned
  // there although the live list already shows the unban.
  ASSERT_EQ(copy.waf_blocks.size(), 2u);
  EXPECT_FALSE(copy.waf_blocks[1].unbanned_at.has_value());
  EXPECT_TRUE(Must(ListActiveWAFBans(store(), 0)).empty());
  EXPECT_EQ(Must(ListWAFBlocks(store(), 1, 0))[0].unbanned_by, "op");
}

TEST_P(WAFStoreTest, ASNReputationScores) {
  if (!pg()) GTEST_SKIP() << "reputation lives in the table only";
  auto add = [&](std::optional<std::string> isp, std::optional<std::string> country) {
    ASSERT_TRUE(AddWAFBlock(store(), {.client_ip = "198.51.100.1", .asn = 64500, .isp = isp, .country = country,
                                      .request_uri = "/", .request_method = "GET"}));
  };
  auto row = [&] {
    // In SQL a null joined with || makes the whole text null, so a missing country is turned into
    // an empty text first.
    return Value("SELECT reputation_score || '|' || total_blocks || '|' || isp_name || '|' || COALESCE(country, '') "
                 "FROM asn_reputation WHERE asn = 64500");
  };
  // The expected scores fit 100 less 5 for each block, with a floor of 5: 95 after 1 block, 50
  // after 10, 5 after 19 and still 5 after 20. A blank or missing name or country keeps the stored
  // one, a given one replaces it, and the country is stored in capitals.
  add("Example Net", "de");
  EXPECT_EQ(row(), "95|1|Example Net|DE");
  for (int i = 2; i <= 10; i++) add(" ", std::nullopt);
  EXPECT_EQ(row(), "50|10|Example Net|DE");
  for (int i = 11; i <= 19; i++) add(std::nullopt, "fr");
  EXPECT_EQ(row(), "5|19|Example Net|FR");
  add("Other", std::nullopt);
  EXPECT_EQ(row(), "5|20|Other|FR");
  // No ASN or 0 leaves the table alone.
  ASSERT_TRUE(AddWAFBlock(store(), {.client_ip = "198.51.100.2", .asn = 0, .request_uri = "/", .request_method = "GET"}));
  EXPECT_EQ(Value("SELECT count(*) FROM asn_reputation"), "1");
  // Values the columns refuse fail the block.
  EXPECT_FALSE(AddWAFBlock(store(), {.client_ip = "not-an-ip", .request_uri = "/", .request_method = "GET"}));
  EXPECT_FALSE(AddWAFBlock(store(), {.client_ip = "198.51.100.3", .asn = 64500, .country = "DEU", .request_uri = "/",
                                     .request_method = "GET"}));
}

TEST_P(WAFStoreTest, BansUnbanAndRetention) {
  Time now = clock_.Now().UTC();
  auto ban = [&](std::string ip, Time at, std::optional<Time> expires) {
    ASSERT_TRUE(AddWAFBlock(store(), {.client_ip = ip, .request_uri = "/", .request_method = "GET", .blocked_at = at,
                                      .escalate_to_firewall = true, .ban_expires_at = expires}));
  };
  // Forty days lies beyond the 30 days of retention used below, so what keeps an old block is its
  // ban and not its age.
  Time old = now.AddDate(0, 0, -40);
  ban("198.51.100.1", old, std::nullopt);                      // active, no expiry
  ban("198.51.100.2", old, now.Add(-Duration::Hours(1)));      // expired
  ban("198.51.100.3", now, now.Add(Duration::Hours(1)));       // active
  ASSERT_TRUE(AddWAFBlock(store(), {.client_ip = "198.51.100.4", .request_uri = "/", .request_method = "GET",
                                    .blocked_at = old}));
  if (pg()) {
    // The table's clock is the database's: keep the test's times near it.
    Exec("UPDATE waf_blocks SET ban_expires_at = NOW() - interval '1 hour' WHERE client_ip = '198.51.100.2'");
    Exec("UPDATE waf_blocks SET ban_expires_at = NOW() + interval '1 hour' WHERE client_ip = '198.51.100.3'");
  }
  std::vector<std::string> active;
  // The limit of 0 is read as 100. The expired ban and the plain block are left out, and the newer
  // ban comes first.
  for (auto& b : Must(ListActiveWAFBans(store(), 0))) active.push_back(b.client_ip);
  EXPECT_EQ(active, (std::vector<std::string>{"198.51.100.3", "198.51.100.1"}));
  // The expired one is still marked by an unban.
  EXPECT_EQ(*UnbanWAFBan(store(), "198.51.100.2", "op"), 1);
  EXPECT_EQ(*UnbanWAFBan(store(), "198.51.100.2", "op"), 0);
  EXPECT_EQ(*UnbanWAFBan(store(), "198.51.100.4", "op"), 0);
  EXPECT_EQ(UnbanWAFBan(store(), " ", "op").error().message(), "client_ip is required");
  // Whether a ban is active is judged at the time passed in. With PostgreSQL the expiries were
  // rewritten from the database's clock, so the real time is passed here instead of the test
  // clock's.
  auto n = CleanupWAFBlocksPG(store(), pg() ? Time::FromUnix(std::time(nullptr)) : now, 30);
  ASSERT_TRUE(n);
  if (!pg()) {
    EXPECT_EQ(*n, 0);
    return;
  }
  // The old unbanned and the old plain block go; the old active ban stays.
  EXPECT_EQ(*n, 2);
  // host() gives the address without a network mask, so the text compares with plain addresses.
  EXPECT_EQ(Value("SELECT string_agg(host(client_ip), ',' ORDER BY client_ip) FROM waf_blocks"),
            "198.51.100.1,198.51.100.3");
}

TEST_P(WAFStoreTest, MemoryMetrics) {
  if (pg()) GTEST_SKIP() << "the statistics route queries the table itself";
  auto rule = CreateWAFRule(store(), Custom("Named"));
  WAFRule blank = Custom("blank");
  blank.category = " ";
  auto blank_rule = CreateWAFRule(store(), blank);
  Time now = clock_.Now().UTC();
  auto add = [&](std::string ip, std::optional<std::string> rule_id, Time at) {
    ASSERT_TRUE(AddWAFBlock(store(), {.rule_id = rule_id, .client_ip = ip, .request_uri = "/", .request_method = "GET",
                                      .blocked_at = at}));
  };
  add("198.51.100.2", rule->id, now);
  add("198.51.100.2", std::nullopt, now);
  add("198.51.100.1", blank_rule->id, now);
  add("198.51.100.1", "6f1c8a5e-0000-4000-8000-0000000000b1", now);
  add("198.51.100.9", rule->id, now.Add(-Duration::Hours(72)));
  WAFMetrics m = GetMemoryWAFMetrics(store());
  EXPECT_EQ(m.total_rules, 5);  // three of the bundle, two custom
  EXPECT_EQ(m.enabled_rules, 5);
  EXPECT_EQ(m.total_blocks_24h, 4);
  EXPECT_EQ(m.total_blocks_7d, 5);
  ASSERT_EQ(m.top_attackers.size(), 2u);
  EXPECT_EQ(m.top_attackers[0].ip, "198.51.100.1");  // tie: address order
  ASSERT_EQ(m.top_categories.size(), 2u);
  EXPECT_EQ(m.top_categories[0].category, "unknown");
  // Three recent blocks have no usable category: one without a rule, one whose rule has a blank
  // category and one whose UUID names no stored rule. They are counted together as "unknown".
  EXPECT_EQ(m.top_categories[0].count, 3);
  EXPECT_EQ(m.top_categories[1].category, "sqli");
}

TEST(WAFStoreUUIDTest, UUIDShapes) {
  // Spaces around the text and capital digits are accepted. The refused ones below are an empty
  // text, one without hyphens, one with a "g", one with a last group of 11 digits and one in
  // braces.
  EXPECT_TRUE(IsUUIDLike(" 6F1C8A5E-0000-4000-8000-0000000000b1 "));
  for (const char* s : {"", "6f1c8a5e00004000800000000000000000b1", "6f1c8a5e-0000-4000-8000-0000000000bg",
                        "6f1c8a5e-0000-4000-8000-0000000000b", "{6f1c8a5e-0000-4000-8000-0000000000b1}"}) {
    EXPECT_FALSE(IsUUIDLike(s)) << s;
  }
}

// Runs each TEST_P case above once per storage mode; cases that make sense in one mode skip
// themselves in the other. The UUID test is a plain TEST because it needs no store.
INSTANTIATE_TEST_SUITE_P(Modes, WAFStoreTest, ::testing::Values(Mode::kMemory, Mode::kPostgres), testing::ModeName);

}  // namespace
}  // namespace velnor::store
