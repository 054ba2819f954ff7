// The node registry's contract, run against both storage modes.
#include <atomic>
#include <set>
#include <thread>

#include "store/parts/nodes_dns.h"
#include "store/parts/nodes_integrity.h"
#include "store/parts/nodes_test_util.h"
#include "store/snapshot.h"
#include "types/addressing.h"

namespace velnor::store {
namespace {

using testing::Mode;
using testing::NodeStoreTest;
using testing::TestNode;

// ------------------------------------------------------------- enrolment

TEST_P(NodeStoreTest, EnrolmentGivesIdsAddressesOfOneSequenceAndUniqueNames) {
  // The subscription is opened before the first enrolment, because TryTake can show the notice of
  // a change only to a subscriber that was already there.
  auto sub = store().Subscribe();
  // The key's surrounding blanks and the newline are cut before it is stored, as the later check
  // for "key-a" shows. The name keeps its spelling, and the DNS label is derived from it
  // separately.
  types::Node a = Enrolled("Web Server", "  key-a \n");
  EXPECT_TRUE(sub.signal->TryTake());
  types::Node b = Enrolled("web_server", "key-b");
  // Three spellings reduce to one label: case is lowered, outer blanks go, and a space, an
  // underscore or a double dash becomes a single dash. All three therefore ask for web-server, and
  // the second and third are told apart by -2 and -3.
  types::Node c = Enrolled("  WEB--server ", "key-c");
  // With no name given, the node is called "node", and the label derived from that is numbered
  // like any other, so the next nameless node gets node-2.
  types::Node d = Enrolled("");
  types::Node e = Enrolled("");

  EXPECT_EQ(a.mesh_ip, "100.64.0.1");
  EXPECT_EQ(a.mesh_ipv6, "fd76:656c:6e6f::1");
  EXPECT_EQ(b.mesh_ip, "100.64.0.2");
  EXPECT_EQ(b.mesh_ipv6, "fd76:656c:6e6f::2");
  EXPECT_EQ(a.dns_name, "web-server.velnor.mesh");
  EXPECT_EQ(b.dns_name, "web-server-2.velnor.mesh");
  EXPECT_EQ(c.dns_name, "web-server-3.velnor.mesh");
  EXPECT_EQ(d.name, "node");
  EXPECT_EQ(d.dns_name, "node.velnor.mesh");
  EXPECT_EQ(e.dns_name, "node-2.velnor.mesh");
  EXPECT_EQ(a.e2e_public_key, "key-a");
  EXPECT_EQ(c.name, "  WEB--server ") << "the name is stored as given";
  EXPECT_EQ(a.registered_at, clock_.Now());
  EXPECT_EQ(a.last_seen, a.registered_at);
  // The form of the id is checked with PostgreSQL only. For both modes the contract is just that
  // ids differ, which the set below checks by its size.
  if (pg()) {
    EXPECT_EQ(a.id, "node-1");
  }
  std::set<std::string> ids{a.id, b.id, c.id, d.id, e.id};
  EXPECT_EQ(ids.size(), 5u);

  // Reads hand back what enrolment stored.
  auto got = Get(b.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, b.name);
  EXPECT_EQ(got->mesh_ip, b.mesh_ip);
  EXPECT_EQ(got->mesh_ipv6, b.mesh_ipv6);
  EXPECT_EQ(got->dns_name, b.dns_name);
  EXPECT_EQ(got->registered_at, b.registered_at);
  EXPECT_EQ(got->e2e_public_key, "key-b");
  EXPECT_EQ(got->kind, "peer");
  EXPECT_TRUE(got->can_be_exit_node);
  EXPECT_TRUE(got->endpoints.empty());
}

TEST_P(NodeStoreTest, EnrolmentNormalisesTheKindAndDecidesExitEligibility) {
  // The kind is trimmed and lowercased, "system" becomes "platform", and a blank or unknown kind
  // becomes "peer". The os and env are compared exactly, so "Linux" or "server " with its trailing
  // blank makes a peer ineligible. A node is eligible when its kind comes out as peer and it
  // reports linux and server.
  struct Case {
    std::string_view kind, os, env;
    std::string_view want_kind;
    bool eligible;
  } cases[] = {
      {"peer", "linux", "server", "peer", true},  {"", "linux", "server", "peer", true},
      {"laptop", "linux", "server", "peer", true}, {" System ", "linux", "server", "platform", false},
      {"CORE", "linux", "server", "core", false},  {"peer", "Linux", "server", "peer", false},
      {"peer", "linux", "server ", "peer", false}, {"peer", "darwin", "desktop", "peer", false},
  };
  for (const auto& c : cases) {
    // The rows share the name "n" and a blank key. Names are numbered apart and blank keys may
    // repeat, so no row can be refused because of an earlier one.
    types::Node n = Enrolled("n", "", c.os, c.env, c.kind);
    EXPECT_EQ(n.kind, c.want_kind) << c.kind;
    EXPECT_EQ(n.can_be_exit_node, c.eligible) << c.kind << "/" << c.os << "/" << c.env;
    // Eligibility is permission, not the role: even an eligible node does not start out as an exit
    // node.
    EXPECT_FALSE(n.is_exit_node);
    auto got = Get(n.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, c.want_kind);
    EXPECT_EQ(got->can_be_exit_node, c.eligible);
  }
}

TEST_P(NodeStoreTest, RepeatedEnrolmentsNeverReuseANode) {
  types::Node a = Enrolled("db", "key-a");
  types::Node b = Enrolled("db", "key-b");
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a.mesh_ip, b.mesh_ip);
  EXPECT_EQ(b.dns_name, "db-2.velnor.mesh");
  auto all = ListNodes(store());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

// A key another node holds (compared trimmed) makes no node: two nodes
// with one key would fail the integrity check of every later start. Blank
// keys are no identity and may repeat.
TEST_P(NodeStoreTest, AKeyAnotherNodeHoldsMakesNoNode) {
  Enrolled("a", "key-held");
  // Enrolled returns a plain node, so a refusal has to be examined through the result of
  // EnrollWithKind. The key is padded to show that the comparison is made after trimming.
  auto dup = EnrollWithKind(store(), "b", " key-held ", "linux", "server", "peer");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(ErrE2EPublicKeyInUse)) << dup.error().message();
  Enrolled("c", "");
  Enrolled("d", "  ");
  auto all = ListNodes(store());
  ASSERT_TRUE(all);
  // The three are a, c and d. The refused b left no row behind.
  EXPECT_EQ(all->size(), 3u);
}

TEST_P(NodeStoreTest, ConcurrentEnrolmentsGetDistinctAddressesAndNames) {
  constexpr int kThreads = 8, kEach = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      // Every enrolment asks for the same name, so the threads compete for the label as well as
      // the address. The key is blank because a shared real key would be refused.
      for (int i = 0; i < kEach; i++) EXPECT_TRUE(Enroll(store(), "same", "", "linux", "server"));
    });
  }
  // The threads use the store and this frame's variables by reference, so they must have ended
  // before the list is read and before the test returns.
  for (auto& t : threads) t.join();
  auto all = ListNodes(store());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), size_t{kThreads * kEach});
  std::set<std::string> ips, names;
  for (const auto& n : *all) {
    ips.insert(n.mesh_ip);
    names.insert(n.dns_name);
  }
  EXPECT_EQ(ips.size(), all->size());
  EXPECT_EQ(names.size(), all->size());
  EXPECT_TRUE(names.contains("same.velnor.mesh"));
  // 8 threads with 6 enrolments make 48 nodes. The first label has no number and the second is -2,
  // so the last of an unbroken run is same-48.
  EXPECT_TRUE(names.contains("same-48.velnor.mesh"));
  EXPECT_TRUE(CheckNodeAddressIssues(&store()).empty());
}

TEST_P(NodeStoreTest, AddressesFollowTheHighestSequenceOrSkipHeldOnes) {
  if (pg()) {
    // The sequence lags behind rows written past the allocator.
    Put(TestNode("node-900", "100.64.0.1"));
    Put(TestNode("node-901", "100.64.0.2"));
    // The two rows were put in without drawing from the sequence, so it would still hand out 1 and
    // 2. The allocator has to pass over both held addresses and settles on 3.
    EXPECT_EQ(Enrolled("x").mesh_ip, "100.64.0.3");
    Exec("SELECT setval('coordinator_ip_seq', 4194301)");
    EXPECT_EQ(Enrolled("y").mesh_ip, "100.127.255.254");
  } else {
    Put(TestNode("node-a", "100.64.1.0"));  // sequence 256
    EXPECT_EQ(Enrolled("x").mesh_ip, "100.64.1.1");
    // Holding the top address is enough to exhaust memory mode, since it does not go back to fill
    // the gaps below.
    Put(TestNode("node-top", "100.127.255.254"));
  }
  auto full = Enroll(store(), "z", "", "", "");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(ErrMeshIPExhausted));
  EXPECT_EQ(full.error().message(), "mesh ip subnet exhausted");
}

TEST_P(NodeStoreTest, AnEnrolmentMeetingAHeldNameOrAddressStoresNothing) {
  if (!pg()) GTEST_SKIP() << "only rows written past the advisory lock can collide";
  Enrolled("a");
  // A row that takes the next id, written by a path without the lock.
  Put(TestNode("node-2", "100.64.0.200"));
  auto again = Enroll(store(), "b", "", "", "");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrNodeAlreadyExists));
  EXPECT_EQ(again.error().message(), "node already exists with this identity, mesh ip, or dns name");
  // The two are the enrolled a and the row put in by hand. The failed enrolment added nothing.
  EXPECT_EQ(ListNodes(store())->size(), 2u);
}

TEST_P(NodeStoreTest, AnEnrolledNodeIsDurableAtOnce) {
  types::Node n = Enrolled("durable");
  // No persistence loop runs here: what reopening finds was written by
  // the enrolment itself.
  Reopen();
  auto got = Get(n.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dns_name, "durable.velnor.mesh");
  // The names in use are known again after the start as well, or this second "durable" would be
  // given the label the first one holds.
  EXPECT_EQ(Enrolled("durable").dns_name, "durable-2.velnor.mesh");
}

TEST_P(NodeStoreTest, EnrolmentFindsFreeNamesAndAddressesAcrossOtherChanges) {
  // Name and address are joined into one string, so that one comparison checks both and a failure
  // shows both.
  auto enrol = [&](std::string_view name) {
    types::Node n = Enrolled(name);
    return n.dns_name + " " + n.mesh_ip;
  };
  types::Node a = Enrolled("web");
  // A heartbeat changes the node without touching its name. The next enrolment must still find
  // "web" held.
  ASSERT_EQ(Beat(a.id, {"203.0.113.1:1"})->status, HeartbeatStatus::kRecorded);
  EXPECT_EQ(enrol("web"), "web-2.velnor.mesh 100.64.0.2");
  // A rename frees the old name and holds the new one.
  ASSERT_TRUE(UpdateNodeMetadata(store(), a.id, "api", "api").value());
  EXPECT_EQ(enrol("web"), "web.velnor.mesh 100.64.0.3");
  types::Node d = Enrolled("api");
  // This node takes sequence number 4. Its label is numbered because the first node has held "api"
  // since its rename.
  EXPECT_EQ(d.dns_name, "api-2.velnor.mesh");
  // A node written past the operations.
  types::Node other = TestNode("node-x", "100.64.0.50");
  other.dns_name = "db.velnor.mesh";
  Put(other);
  // (With PostgreSQL the address comes from its sequence.)
  EXPECT_EQ(enrol("db"), pg() ? "db-2.velnor.mesh 100.64.0.5" : "db-2.velnor.mesh 100.64.0.51");
  if (pg()) return;
  // Memory changes made elsewhere, with notice: a node's name taken over,
  // then a name no allocation can reserve (its holder then holds the name
  // its node name asks for).
  {
    // The change is made on a copy, which then replaces the record in the map under the write
    // lock. NotifyLocked belongs inside the same lock, so that no enrolment runs between the
    // change and its notice.
    types::Node changed = *Get(d.id);
    changed.dns_name = "mail.velnor.mesh";
    store::StoreWriteLock lock(store().mu());
    store().MemoryLocked().nodes[d.id] = changed;
    store().NotifyLocked();
  }
  EXPECT_EQ(enrol("mail"), "mail-2.velnor.mesh 100.64.0.52");
  // The first node still holds "api", but the record changed above gave up api-2 when it became
  // "mail". The number 2 is free again and is reused in place of going on to api-3.
  EXPECT_EQ(enrol("api"), "api-2.velnor.mesh 100.64.0.53");
  {
    types::Node refused = TestNode("node-y", "100.64.0.60");
    refused.name = "files";
    refused.dns_name = "bad_name";
    store::StoreWriteLock lock(store().mu());
    store().MemoryLocked().nodes[refused.id] = refused;
    store().NotifyLocked();
  }
  // The stored bad_name does not count as a name, so node-y is taken to hold files.velnor.mesh and
  // the newcomer gets files-2. Its odd name does not hide its address: 60 is the highest, so 61
  // follows.
  EXPECT_EQ(enrol("files"), "files-2.velnor.mesh 100.64.0.61");
}

TEST_P(NodeStoreTest, AMemoryEnrolmentIsOneRowUntilTheNextStoredSnapshot) {
  if (pg()) GTEST_SKIP() << "with PostgreSQL the rows are the registry";
  // A failed read gives -1, so that it cannot pass for the 0 of an empty table in the checks
  // below.
  auto count = [&](SQLiteDB& db) {
    auto row = db.QueryRow(Context::Background(), "SELECT count(*) FROM enrolled_nodes");
    EXPECT_TRUE(row) << row.error().message();
    return row ? row->Int(0).value_or(-1) : -1;
  };
  // What a crash leaves behind: the file as it is, nothing saved on the way out.
  auto crashed = [&](const std::string& name) -> std::shared_ptr<HybridStore> {
    std::string path = dir_.File(name);
    // VACUUM INTO writes a consistent copy of the open database to a new file, including what has
    // not yet been moved out of a write-ahead log. It refuses a file that already has content, so
    // each call needs its own name.
    auto r = store().sqlite()->Exec(Context::Background(), "VACUUM INTO $1", {path});
    EXPECT_TRUE(r) << r.error().message();
    auto config = TestConfig(dir_, &sink_, &clock_);
    config.sqlite_path = path;
    auto s = NewHybridStore(config);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  };
  types::Node a = Enrolled("a");
  {
    SCOPED_TRACE("no snapshot stored yet");
    auto rows = store().sqlite()->Query(Context::Background(), "SELECT id FROM snapshots");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->empty()) << "the first enrolment comes before any save";
    // The copy holds an enrolment row and no snapshot, so the node found in it can have come from
    // the row alone.
    auto copy = crashed("first.db");
    ASSERT_TRUE(copy);
    auto got = GetNode(*copy, a.id);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->dns_name, "a.velnor.mesh");
    ASSERT_TRUE(copy->Close());
  }
  ASSERT_TRUE(SaveSnapshot(store()));
  EXPECT_EQ(count(*store().sqlite()), 0) << "the stored snapshot covers the row";
  // This second node asks for the same name as the first. It is in a row of its own and not in the
  // stored snapshot, so the table count goes from 0 to 1.
  types::Node b = Enrolled("a");
  EXPECT_EQ(count(*store().sqlite()), 1);
  {
    SCOPED_TRACE("enrolled after the stored snapshot");
    // The first node is now in the snapshot and the second in a row. A start has to bring the two
    // together, and the list of two shows that neither source replaces the other.
    auto copy = crashed("second.db");
    ASSERT_TRUE(copy);
    auto list = ListNodes(*copy);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].dns_name, "a-2.velnor.mesh");
    // The next node follows both, and the next save there drops the row.
    auto c = Enroll(*copy, "a", "", "", "");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->mesh_ip, "100.64.0.3");
    EXPECT_EQ(c->dns_name, "a-3.velnor.mesh");
    ASSERT_TRUE(SaveSnapshot(*copy));
    EXPECT_EQ(count(*copy->sqlite()), 0);
    ASSERT_TRUE(copy->Close());
  }
  // Closing stores the snapshot, with what happened since, and drops the row.
  ASSERT_EQ(Beat(b.id, {"203.0.113.9:1"})->status, HeartbeatStatus::kRecorded);
  Reopen();
  // The endpoint was reported after the enrolment row had been written. If the row won over the
  // snapshot at the start, the node would come back without it.
  EXPECT_EQ(Get(b.id)->endpoints, std::vector<std::string>{"203.0.113.9:1"});
  EXPECT_EQ(count(*store().sqlite()), 0);
}

// ----------------------------------------------------------------- reads

TEST_P(NodeStoreTest, ReadsAdjustKindAddressAndOrder) {
  // The records are put in with spellings that enrolment would not store, to show that reads
  // normalise the kind and fill in a missing IPv6 address from the IPv4 one.
  types::Node sys = TestNode("node-1", "100.64.0.1");
  sys.kind = "system";
  sys.mesh_ipv6 = "";
  types::Node core = TestNode("node-2", "100.64.0.2");
  core.kind = " Core ";
  types::Node blank = TestNode("node-10", "100.64.0.10");
  blank.kind = "";
  Put(sys);
  Put(core);
  Put(blank);

  auto one = Get("node-1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->kind, "platform");
  EXPECT_EQ(one->mesh_ipv6, "fd76:656c:6e6f::1");
  EXPECT_EQ(Get("node-2")->kind, "core");
  EXPECT_EQ(Get("node-10")->kind, "peer");
  EXPECT_FALSE(Get("node-404"));

  auto all = ListNodes(store());
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const auto& n : *all) ids.push_back(n.id);
  // The order is that of the ids as text, not of their numbers: "node-10" comes before "node-2"
  // because the characters 1 and 2 decide.
  EXPECT_EQ(ids, (std::vector<std::string>{"node-1", "node-10", "node-2"}));
  EXPECT_EQ((*all)[0].kind, "platform");
  EXPECT_EQ((*all)[0].mesh_ipv6, "fd76:656c:6e6f::1");

  // A copy: changing it changes nothing stored.
  one->endpoints.push_back("198.51.100.1:1");
  // The one endpoint is the one TestNode supplied. A result of 2 would mean that Get had handed
  // out the stored record itself.
  EXPECT_EQ(Get("node-1")->endpoints.size(), 1u);
  // The stored record keeps its own kind.
  if (!pg()) {
    store::StoreReadLock lock(store().mu());
    EXPECT_EQ(store().MemoryLocked().nodes.at("node-1")->kind, "system");
  }
}

TEST_P(NodeStoreTest, AFailedReadIsAnErrorNotAMissingNode) {
  if (!pg()) GTEST_SKIP() << "the memory map cannot fail";
  Enrolled("a");
  // With the table renamed the connection still works but the query fails. A caller must be able
  // to tell this from an empty result, or an outage would look like a deleted node.
  Exec("ALTER TABLE nodes RENAME TO nodes_away");
  auto got = GetNode(store(), "node-1");
  ASSERT_FALSE(got);
  auto all = ListNodes(store());
  ASSERT_FALSE(all);
  Exec("ALTER TABLE nodes_away RENAME TO nodes");
}

// ------------------------------------------------------------- heartbeat

TEST_P(NodeStoreTest, HeartbeatKeyRules) {
  types::Node n = Enrolled("k");  // no key yet
  // The subscription starts after the enrolment, so the signals taken below come from the
  // heartbeats.
  auto sub = store().Subscribe();
  // The steps build on each other: the first sets the key that the following three are judged
  // against, so their order matters.
  struct Step {
    std::string key;
    HeartbeatStatus want;
    std::string stored;
  } steps[] = {
      {" first-key ", HeartbeatStatus::kRecorded, "first-key"},  // the first key is set
      {"first-key  ", HeartbeatStatus::kRecorded, "first-key"},  // padded, same key
      {"", HeartbeatStatus::kRecorded, "first-key"},             // no key keeps it
      {"other-key", HeartbeatStatus::kKeyRefused, "first-key"},  // never replaced
  };
  for (const auto& s : steps) {
    // The clock moves before each heartbeat, so last_seen tells whether it was written. After the
    // refused fourth step it still shows the third step's time, 10 seconds back.
    clock_.Advance(Duration::Seconds(10));
    auto r = Beat(n.id, {"203.0.113.1:1"}, s.key);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, s.want) << s.key;
    auto got = Get(n.id);
    EXPECT_EQ(got->e2e_public_key, s.stored);
    if (s.want == HeartbeatStatus::kRecorded) {
      EXPECT_EQ(got->last_seen, clock_.Now());
      EXPECT_TRUE(sub.signal->TryTake());
    } else {
      EXPECT_EQ(got->last_seen, clock_.Now().Add(Duration::Seconds(-10))) << "a refused heartbeat writes nothing";
      EXPECT_FALSE(sub.signal->TryTake());
    }
  }
  auto missing = Beat("node-404");
  ASSERT_TRUE(missing);
  // An unknown node is a status in a successful result. Errors are kept for a heartbeat that could
  // not be judged or that claims a key in use.
  EXPECT_EQ(missing->status, HeartbeatStatus::kNodeNotFound);
}

TEST_P(NodeStoreTest, HeartbeatJudgesStoredKeysAndKindsAsTheyAreTrimmed) {
  // An accepted heartbeat also tidies the row: the key is stored trimmed and the kind in its
  // normal form. A refused one leaves even the untidy values alone, such as " k1" and "odd kind".
  // Only outer blanks are ignored, so "a b" does not match "a".
  struct Case {
    std::string stored_key, stored_kind, reported_key;
    HeartbeatStatus want;
    std::string want_key, want_kind;
  } cases[] = {
      {"", "PEER", "k1", HeartbeatStatus::kRecorded, "k1", "peer"},
      {"k1", "Core", "k1", HeartbeatStatus::kRecorded, "k1", "core"},
      {"k1", "", "", HeartbeatStatus::kRecorded, "k1", "peer"},
      {"  k1 ", " Platform ", "k1", HeartbeatStatus::kRecorded, "k1", "platform"},
      {"k1", " system", "", HeartbeatStatus::kRecorded, "k1", "platform"},
      {"k1\u00a0", "peer", "k1", HeartbeatStatus::kRecorded, "k1", "peer"},  // a no-break space pads too
      {" ", "peer", "k2", HeartbeatStatus::kRecorded, "k2", "peer"},
      {" k1", "peer", "k2", HeartbeatStatus::kKeyRefused, " k1", "peer"},
      {"k1", "odd kind", "k2", HeartbeatStatus::kKeyRefused, "k1", "odd kind"},
      {"a b", "peer", "a", HeartbeatStatus::kKeyRefused, "a b", "peer"},
  };
  int i = 0;
  for (const auto& c : cases) {
    i++;
    types::Node n = TestNode(fmt::format("node-{}", i), fmt::format("100.64.1.{}", i));
    n.e2e_public_key = c.stored_key;
    n.kind = c.stored_kind;
    // With linux and server fixed, the kind alone decides eligibility, which is what the last
    // check in the loop relies on.
    n.os = "linux";
    n.env = "server";
    Put(n);
    // Several of these nodes hold k1, and reporting one's own key still passes. Node 8 reports k2,
    // which node 7 took just before, yet gets kKeyRefused and not the key-in-use error: a node's
    // own stored key is judged before anyone else's.
    auto r = Beat(n.id, {}, c.reported_key);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.want) << i;
    // The kind is read straight from the store, because Get normalises it and would show "core"
    // even if the row still said "Core".
    std::string kind;
    if (pg()) {
      auto row = store().DB()->Exec(Context::Background(), "SELECT kind FROM nodes WHERE id = $1", {n.id});
      ASSERT_TRUE(row && row->Rows() == 1);
      kind = std::string(row->Text(0, 0));
    } else {
      std::shared_lock lock(store().mu());
      kind = store().MemoryLocked().nodes.at(n.id)->kind;
    }
    EXPECT_EQ(kind, c.want_kind) << i;
    auto got = Get(n.id);
    EXPECT_EQ(got->e2e_public_key, c.want_key) << i;
    if (c.want == HeartbeatStatus::kRecorded) {
      EXPECT_EQ(r->node.kind, c.want_kind) << i;
      EXPECT_EQ(r->node.can_be_exit_node, c.want_kind == "peer") << i;
    }
  }
}

// A node enrolled without a key may take one by heartbeat, but not one
// another node holds (compared trimmed): refused as enrolment refuses it,
// with nothing written. Of two keyless nodes reaching for one key at once,
// one gets it.
TEST_P(NodeStoreTest, AHeartbeatCannotTakeAKeyAnotherNodeHolds) {
  Enrolled("a", "key-held");
  types::Node b = Enrolled("b", "");
  // There are two refusals to tell apart. A node that has another key gets the status kKeyRefused,
  // while a keyless node reaching for a key in use gets an error, as here.
  auto taken = Beat(b.id, {}, " key-held ");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Is(ErrE2EPublicKeyInUse)) << taken.error().message();
  EXPECT_EQ(Get(b.id)->e2e_public_key, "");
  auto own = Beat(b.id, {}, "key-b");
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->status, HeartbeatStatus::kRecorded);
  EXPECT_EQ(Get(b.id)->e2e_public_key, "key-b");
  auto again = Beat(b.id, {}, "key-b");
  ASSERT_TRUE(again) << "its own key is no claim";
  EXPECT_EQ(again->status, HeartbeatStatus::kRecorded);

  types::Node c = Enrolled("c", ""), d = Enrolled("d", "");
  std::atomic<int> recorded{0}, refused{0};
  std::vector<std::thread> threads;
  for (const std::string& id : {c.id, d.id}) {
    // The id is captured by value, since the loop variable is gone by the time the thread may read
    // it. The rest is captured by reference and outlives the threads because they are joined
    // below.
    threads.emplace_back([&, id] {
      auto r = Beat(id, {}, "key-race");
      if (r && r->status == HeartbeatStatus::kRecorded) recorded++;
      if (!r && r.error().Is(ErrE2EPublicKeyInUse)) refused++;
    });
  }
  for (auto& t : threads) t.join();
  // Exactly one heartbeat is recorded and the other gets the key-in-use error. If looking for the
  // key and writing it were separate steps, both could find it free and the first count would be
  // 2.
  EXPECT_EQ(recorded.load(), 1);
  EXPECT_EQ(refused.load(), 1);
}

// Keys are compared trimmed of blanks whatever wrote them: an update, a
// deletion, rows written while nothing kept the key index (a store of an
// older version, opened again) and rows an index kept of nodes gone.
TEST_P(NodeStoreTest, KeysInUseFollowEveryWriteOfTheKey) {
  // This tests a key by trying to enrol with it. When that works, the probe node is deleted at
  // once, as it would otherwise hold the key and make the next question about it come out wrong.
  // Some other failure counts as not refused.
  auto refused = [&](const std::string& key) {
    auto r = EnrollWithKind(store(), "probe", key, "linux", "server", "peer");
    if (r) {
      EXPECT_TRUE(DeleteNode(store(), r->id).value());
    }
    return !r && r.error().Is(ErrE2EPublicKeyInUse);
  };
  types::Node a = Enrolled("a", "key-a");
  types::Node moved = *Get(a.id);
  moved.e2e_public_key = "  key-moved  ";
  ASSERT_TRUE(UpdateNode(store(), a.id, moved).value());
  // The update replaced the key, so the old one is free at once, and the new one is found by its
  // trimmed form although it was written with blanks.
  EXPECT_FALSE(refused("key-a"));
  EXPECT_TRUE(refused("key-moved"));
  types::Node b = Enrolled("b", "key-b");
  ASSERT_TRUE(DeleteNode(store(), b.id).value());
  EXPECT_FALSE(refused("key-b"));
  types::Node c = Enrolled("c", "");
  ASSERT_TRUE(Beat(c.id, {}, "key-c"));
  EXPECT_TRUE(refused(" key-c"));
  if (!pg()) return;

  // A heartbeat that keeps its key writes nothing to the key index.
  auto row_version = [&](const std::string& id) {
    // xmin is the transaction that wrote the current version of the row. It changes with any
    // rewrite, even one that stores equal values, so an unchanged xmin shows that the row was not
    // written.
    auto r = store().DB()->Exec(Context::Background(), "SELECT xmin::text FROM node_keys WHERE node_id = $1", {id});
    EXPECT_TRUE(r && r->Rows() == 1);
    return r && r->Rows() == 1 ? std::string(r->At(0).Text(0)) : std::string();
  };
  std::string before = row_version(c.id);
  ASSERT_TRUE(Beat(c.id, {}, "key-c"));
  ASSERT_TRUE(Beat(c.id, {}, ""));
  EXPECT_EQ(row_version(c.id), before);

  // A store of an older version: no index, a padded key written directly.
  Exec("DROP TABLE node_keys");
  // The triggers must go along with the table. Left in place they would run on the update below
  // and fail for want of node_keys.
  Exec("DROP TRIGGER velnor_node_keys_inserted ON nodes");
  Exec("DROP TRIGGER velnor_node_keys_updated ON nodes");
  Exec("DROP TRIGGER velnor_node_keys_deleted ON nodes");
  Exec("DROP TRIGGER velnor_node_keys_truncated ON nodes");
  Exec("UPDATE nodes SET e2e_public_key = ' key-legacy ' WHERE id = $1", {c.id});
  // The start has to build the index anew from the nodes table. The three checks that follow cover
  // a key written while there was no index, one that was there before, and key-c, which the direct
  // update overwrote.
  Reopen();
  EXPECT_TRUE(refused("key-legacy"));
  EXPECT_TRUE(refused("key-moved"));
  EXPECT_FALSE(refused("key-c"));
  // Rows of an index left without its triggers: the node gone, the key
  // free after the next start.
  Exec("DROP TRIGGER velnor_node_keys_deleted ON nodes");
  Exec("DELETE FROM nodes WHERE id = $1", {c.id});
  // The node is gone but its index row remains, so the key is still refused: the question is
  // answered from the index, not from the nodes.
  EXPECT_TRUE(refused("key-legacy"));
  Reopen();
  EXPECT_FALSE(refused("key-legacy"));
  // TRUNCATE does not fire row-level delete triggers, so the index needs a trigger of its own for
  // it. Without that, key-moved would stay taken by a node that no longer exists.
  Exec("TRUNCATE nodes CASCADE");
  EXPECT_FALSE(refused("key-moved"));
}

TEST_P(NodeStoreTest, HeartbeatRecordsWhatTheAgentReports) {
  // The node is enrolled with blank os and env and so is not eligible yet. The heartbeat's linux
  // and server are what make it so.
  types::Node n = Enrolled("h", "", "", "", "peer");
  HeartbeatReport r;
  r.node_id = n.id;
  // The blank endpoint and the repeated one are dropped, and the first mention decides the order:
  // four reported values leave the one ending in .9 and then the one ending in .2.
  r.endpoints = {"198.51.100.9:51820", "", "198.51.100.2:51820", "198.51.100.9:51820"};
  r.os = "linux";
  r.env = "server";
  r.agent_version = " 1.2.3 ";
  r.stats = types::NodeStats{};
  r.stats->cpu_usage = 12.5;
  r.inventory = types::NodeInventory{};
  r.inventory->host.hostname = "h1";
  auto rec = UpdateHeartbeat(store(), r);
  ASSERT_TRUE(rec) << rec.error().message();
  ASSERT_EQ(rec->status, HeartbeatStatus::kRecorded);
  EXPECT_EQ(rec->node.endpoints, (std::vector<std::string>{"198.51.100.9:51820", "198.51.100.2:51820"}));
  EXPECT_TRUE(rec->node.can_be_exit_node);
  EXPECT_EQ(rec->node.agent_version, "1.2.3");

  auto got = Get(n.id);
  ASSERT_TRUE(got);
  // PostgreSQL reads endpoints back sorted, memory in the reported order.
  std::vector<std::string> sorted{"198.51.100.2:51820", "198.51.100.9:51820"};
  std::vector<std::string> reported{"198.51.100.9:51820", "198.51.100.2:51820"};
  EXPECT_EQ(got->endpoints, pg() ? sorted : reported);
  EXPECT_EQ(got->os, "linux");
  EXPECT_TRUE(got->can_be_exit_node);
  ASSERT_TRUE(got->stats);
  EXPECT_EQ(got->stats->cpu_usage, 12.5);
  EXPECT_EQ(got->inventory->host.hostname, "h1");

  // Absent reports keep the stored ones; no endpoints clear them.
  HeartbeatReport bare;
  // This report carries an os and nothing else, which separates the two rules: blank or missing
  // fields keep what is stored, while the endpoint list is replaced even when it is empty.
  bare.node_id = n.id;
  bare.os = "Linux";
  ASSERT_TRUE(UpdateHeartbeat(store(), bare));
  got = Get(n.id);
  EXPECT_TRUE(got->endpoints.empty());
  ASSERT_TRUE(got->stats);
  EXPECT_EQ(got->stats->cpu_usage, 12.5);
  EXPECT_EQ(got->inventory->host.hostname, "h1");
  EXPECT_EQ(got->agent_version, "1.2.3");
  EXPECT_EQ(got->env, "server");
  EXPECT_FALSE(got->can_be_exit_node) << "\"Linux\" is not \"linux\"";
}

TEST_P(NodeStoreTest, AnExitNodeThatBecomesIneligibleLosesItsRoleOnce) {
  types::Node exit = Enrolled("exit");
  types::Node client = Enrolled("client");
  // Make it an exit node that itself routes through the client (rollout-like writes).
  types::Node e = *Get(exit.id);
  e.is_exit_node = true;
  e.selected_exit_node_id = client.id;
  ASSERT_TRUE(UpdateNode(store(), exit.id, e).value());

  // A heartbeat that confirms linux and server leaves the role alone, so it is the change of
  // environment below that takes it away.
  auto same = Beat(exit.id, {}, "", "linux", "server");
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->lost_exit_role);
  // The blank os keeps the stored linux, and "desktop" alone is enough to end eligibility.
  auto r = Beat(exit.id, {}, "", "", "desktop");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->lost_exit_role);
  EXPECT_FALSE(r->node.is_exit_node);
  EXPECT_FALSE(r->node.can_be_exit_node);
  // The node no longer has the role when this identical heartbeat arrives, so there is nothing
  // left to lose. One failover entry after three heartbeats shows that the handover is triggered
  // by the change and not by the state.
  ASSERT_TRUE(Beat(exit.id, {}, "", "", "desktop"));
  EXPECT_EQ(failovers(), std::vector<std::string>{exit.id});
  auto got = Get(exit.id);
  EXPECT_FALSE(got->is_exit_node);
  // Without PostgreSQL the node's own selection goes too; with it, it stays.
  EXPECT_EQ(got->selected_exit_node_id, pg() ? client.id : "");

  // Core and platform nodes are never eligible.
  types::Node core = Enrolled("core", "", "linux", "server", "core");
  EXPECT_FALSE(Beat(core.id, {}, "", "linux", "server")->node.can_be_exit_node);
}

TEST_P(NodeStoreTest, HeartbeatWritesOnlyItsOwnColumnsAndNeverRecreatesANode) {
  types::Node n = Enrolled("owner");
  types::Node changed = *Get(n.id);
  // These fields belong to other operations. A heartbeat that wrote back a whole record would risk
  // undoing a change made between its read and its write.
  changed.auto_update_enabled = true;
  changed.pinned_version = "1.0.0";
  changed.exposure_mode = "strict_mesh_only";
  ASSERT_TRUE(UpdateNode(store(), n.id, changed).value());
  ASSERT_TRUE(UpdateNodeMetadata(store(), n.id, "Renamed", "renamed").value());

  ASSERT_EQ(Beat(n.id, {"203.0.113.5:1"}, "key")->status, HeartbeatStatus::kRecorded);
  auto got = Get(n.id);
  EXPECT_EQ(got->name, "Renamed");
  EXPECT_EQ(got->dns_name, "renamed.velnor.mesh");
  EXPECT_TRUE(got->auto_update_enabled);
  EXPECT_EQ(got->pinned_version, "1.0.0");
  EXPECT_EQ(got->exposure_mode, "strict_mesh_only");

  if (pg()) {
    // The write keeps to the row it decided from: a key stored meanwhile
    // (or a changed kind, or a deleted row) makes it write nothing.
    auto stale = store().DB()->Exec(Context::Background(), UpdateHeartbeatSQL(),
                                    {n.id, clock_.Now(), "", "", "", "key", SqlValue(), SqlValue(), "peer",
                                     "another-key", "peer", std::vector<std::string>{}});
    ASSERT_TRUE(stale) << stale.error().message();
    // The statement is told that the decision was made from "another-key", while the row holds
    // "key". Its condition matches no row, so nothing is written and nothing comes back.
    EXPECT_EQ(stale->Rows(), 0);
    Exec("DELETE FROM nodes WHERE id = $1", {n.id});
  } else {
    store::StoreWriteLock lock(store().mu());
    store().MemoryLocked().nodes.erase(n.id);
  }
  // The node was removed behind the operations' back. The heartbeat must look for it and report it
  // missing, since an insert-or-update here would bring a deleted node back.
  EXPECT_EQ(Beat(n.id, {"203.0.113.5:1"})->status, HeartbeatStatus::kNodeNotFound);
  EXPECT_FALSE(Get(n.id)) << "a heartbeat never re-creates a deleted node";
}

TEST_P(NodeStoreTest, FingerprintsAndTokenTimesLiveInPostgreSQLOnly) {
  types::Node n = Enrolled("fp");
  auto first = UpdateHostFingerprint(store(), n.id, " fp-1 ");
  ASSERT_TRUE(first);
  // A blank fingerprint is not recorded. The returned flag says whether something changed, so it
  // is false here.
  EXPECT_FALSE(*UpdateHostFingerprint(store(), n.id, "  "));
  NodeTokenTimes times{clock_.Now(), clock_.Now().Add(Duration::Hours(24)), Time()};
  ASSERT_TRUE(UpdateNodeTokenExpiry(store(), n.id, times));
  auto read = GetNodeTokenExpiry(store(), n.id);
  ASSERT_TRUE(read);
  // In memory mode the calls succeed but keep nothing: the flag is false, the times are zero and
  // the fingerprint is empty. Callers need no separate path for that mode.
  if (!pg()) {
    EXPECT_FALSE(*first);
    EXPECT_TRUE(read->issued_at.IsZero() && read->expires_at.IsZero());
    EXPECT_TRUE(GetHostFingerprint(store(), n.id)->current.empty());
    return;
  }
  EXPECT_TRUE(*first);
  auto fp = GetHostFingerprint(store(), n.id);
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->current, "fp-1");
  EXPECT_EQ(fp->first, "fp-1");
  EXPECT_EQ(fp->changed_at, clock_.Now());
  // Reporting the same fingerprint again is no change. It matches although the first report was
  // padded, because the stored value had been trimmed.
  EXPECT_FALSE(*UpdateHostFingerprint(store(), n.id, "fp-1"));
  clock_.Advance(Duration::Minutes(5));
  // The first fingerprint stays as the reference while the current one and its time move on, so a
  // later reader can see that the host has changed since it was first seen.
  EXPECT_TRUE(*UpdateHostFingerprint(store(), n.id, "fp-2"));
  fp = GetHostFingerprint(store(), n.id);
  EXPECT_EQ(fp->current, "fp-2");
  EXPECT_EQ(fp->first, "fp-1");
  EXPECT_EQ(fp->changed_at, clock_.Now());
  EXPECT_FALSE(*UpdateHostFingerprint(store(), "node-404", "fp"));
  EXPECT_TRUE(GetHostFingerprint(store(), "node-404")->current.empty());

  EXPECT_EQ(read->issued_at, times.issued_at);
  EXPECT_EQ(read->expires_at, times.expires_at);
  EXPECT_TRUE(read->grace_until.IsZero());
  EXPECT_TRUE(GetNodeTokenExpiry(store(), "node-404")->issued_at.IsZero());
  ASSERT_TRUE(UpdateNodeTokenExpiry(store(), "node-404", times)) << "an unknown node is no error";
}

// --------------------------------------------------------------- updates

TEST_P(NodeStoreTest, UpdateNodeKeepsIdentityAndNeverCreates) {
  types::Node n = Enrolled("u");
  ASSERT_EQ(Beat(n.id, {"203.0.113.1:1"})->status, HeartbeatStatus::kRecorded);
  types::Node w = *Get(n.id);
  // The record differs from the stored one in its identity fields and in what heartbeats report.
  // Only the name and the rollout id are meant to have a chance of getting through.
  w.name = "new name";
  w.mesh_ip = "100.100.100.100";
  w.mesh_ipv6 = "fd76:656c:6e6f::9999";
  w.dns_name = "elsewhere.velnor.mesh";
  w.registered_at = Time::Date(2001, 1, 1);
  w.endpoints = json::List<std::string>();
  w.last_seen = Time();
  w.current_rollout_id = "rollout-1";
  clock_.Advance(Duration::Minutes(1));
  auto written = UpdateNode(store(), n.id, w);
  ASSERT_TRUE(written) << written.error().message();
  ASSERT_TRUE(*written);
  auto got = Get(n.id);
  EXPECT_EQ(got->name, "new name");
  EXPECT_EQ(got->mesh_ip, n.mesh_ip);
  EXPECT_EQ(got->mesh_ipv6, n.mesh_ipv6);
  EXPECT_EQ(got->dns_name, n.dns_name);
  EXPECT_EQ(got->registered_at, n.registered_at);
  EXPECT_EQ(got->endpoints, std::vector<std::string>{"203.0.113.1:1"});
  // Memory mode takes the record's rollout fields; PostgreSQL leaves the
  // rollout columns to the rollout operations.
  EXPECT_EQ(got->current_rollout_id, pg() ? "" : "rollout-1");
  if (!pg()) {
    // The time comes from the store's clock, which was moved on by a minute, and not from the zero
    // time in the record.
    EXPECT_EQ(got->last_seen, clock_.Now());
  }

  auto missing = UpdateNode(store(), "node-404", w);
  ASSERT_TRUE(missing);
  // A missing node gives false in a successful result, and the record passed in is not inserted.
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(Get("node-404"));
}

TEST_P(NodeStoreTest, KindChangesBringEligibilityAndGroupsInLine) {
  types::Node n = Enrolled("kind");
  types::Node e = *Get(n.id);
  e.is_exit_node = true;
  e.selected_exit_node_id = "node-x";
  // The role and the selection are set first, so that the change of kind has something to clear.
  ASSERT_TRUE(UpdateNode(store(), n.id, e).value());

  auto sub = store().Subscribe();
  auto same = SetNodeKind(store(), n.id, " PEER ");
  ASSERT_TRUE(same && *same);
  EXPECT_TRUE((*same)->is_exit_node);
  EXPECT_FALSE(sub.signal->TryTake()) << "the same kind writes nothing";

  auto platform = SetNodeKind(store(), n.id, "System");
  ASSERT_TRUE(platform && *platform);
  EXPECT_EQ((*platform)->kind, "platform");
  EXPECT_FALSE((*platform)->is_exit_node);
  EXPECT_FALSE((*platform)->can_be_exit_node);
  EXPECT_EQ((*platform)->selected_exit_node_id, "");
  EXPECT_TRUE(sub.signal->TryTake());
  // Leaving the peer kind takes the node out of its groups and asks for one reconcile. The earlier
  // call with the same kind did neither, or the counts would be higher.
  EXPECT_EQ(removed_from_groups_, std::vector<std::string>{n.id});
  EXPECT_EQ(reconciles_, 1);

  auto core = SetNodeKind(store(), n.id, "core");
  ASSERT_TRUE(core && *core);
  // An unknown kind becomes peer here just as in enrolment. Eligibility is worked out again from
  // the stored os and env, but the role lost on the way is not given back.
  auto peer = SetNodeKind(store(), n.id, "anything");
  ASSERT_TRUE(peer && *peer);
  EXPECT_EQ((*peer)->kind, "peer");
  EXPECT_TRUE((*peer)->can_be_exit_node) << "linux/server is eligible again";
  EXPECT_FALSE((*peer)->is_exit_node) << "but not made an exit node";
  // The two reconciles belong to the moves to platform and to core.
  EXPECT_EQ(reconciles_, 2) << "a move to peer does not re-apply the route";

  auto missing = SetNodeKind(store(), "node-404", "core");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_P(NodeStoreTest, RenameRules) {
  types::Node a = Enrolled("alpha");
  types::Node b = Enrolled("beta");
  types::Node sys = Enrolled("platform-coordinator-ssh", "", "linux", "server", "platform");
  // The rows run in order and the first one matters to the rest: it makes web.velnor.mesh a held
  // name, which the later refusals for the second node depend on. Input may be a bare label or a
  // full name in the mesh zone, in either case and with or without the final dot, but a name in
  // another zone is invalid.
  struct Case {
    std::string id, name, dns;
    std::string want_dns;   // "" when refused
    const Error* want_err;  // nullptr when accepted
  } cases[] = {
      {a.id, " Web ", "WEB.", "web.velnor.mesh", nullptr},
      {a.id, "Web", "web.velnor.mesh", "web.velnor.mesh", nullptr},  // its own name again
      {b.id, "Web", "beta2", "beta2.velnor.mesh", nullptr},          // display names may repeat
      {b.id, "x", "web", "", &ErrDNSNameInUse},
      {b.id, "x", "WEB.velnor.mesh.", "", &ErrDNSNameInUse},
      {b.id, "x", "host.example.com", "", &ErrInvalidNodeMetadata},
      {b.id, "x", "-bad", "", &ErrInvalidNodeMetadata},
      {b.id, "  ", "ok", "", &ErrInvalidNodeMetadata},
      {sys.id, "x", "ok", "", &ErrPlatformIdentityEdit},
  };
  for (const auto& c : cases) {
    auto r = UpdateNodeMetadata(store(), c.id, c.name, c.dns);
    if (c.want_err != nullptr) {
      ASSERT_FALSE(r) << c.dns;
      EXPECT_TRUE(r.error().Is(*c.want_err)) << c.dns << ": " << r.error().message();
      // A refused result holds no node, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(r) << c.dns << ": " << r.error().message();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->dns_name, c.want_dns);
    EXPECT_EQ((*r)->name, std::string(TrimSpace(c.name)));
    EXPECT_EQ(Get(c.id)->dns_name, c.want_dns);
  }
  EXPECT_EQ(Get(sys.id)->dns_name, "platform-coordinator-ssh.velnor.mesh") << "the refusal changed nothing";
  // Five refused renames were aimed at this node after its one accepted rename, and none of them
  // left a trace.
  EXPECT_EQ(Get(b.id)->dns_name, "beta2.velnor.mesh");
  auto missing = UpdateNodeMetadata(store(), "node-404", "n", "n");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // Names chosen later avoid the renamed ones.
  EXPECT_EQ(Enrolled("web").dns_name, "web-2.velnor.mesh");
}

// ------------------------------------------------------- snapshot, names

TEST_P(NodeStoreTest, MemoryChangesReachTheSnapshot) {
  if (pg()) GTEST_SKIP() << "with PostgreSQL the rows are the registry";
  types::Node n = Enrolled("snap");
  ASSERT_EQ(Beat(n.id, {"203.0.113.8:1"}, "snap-key")->status, HeartbeatStatus::kRecorded);
  ASSERT_TRUE(UpdateNodeMetadata(store(), n.id, "Snap", "snap-renamed").value());
  ASSERT_TRUE(SaveSnapshot(store()));
  auto row = store().sqlite()->QueryRow(Context::Background(), "SELECT data FROM snapshots WHERE id = 1");
  ASSERT_TRUE(row);
  // The stored document itself is decoded, so the checks cover what a start would read and not
  // what is still in memory.
  StoreSnapshot snap;
  ASSERT_TRUE(json::Decode(*row->Text(0), snap));
  ASSERT_TRUE(snap.nodes.contains(n.id));
  const types::Node& saved = *snap.nodes.at(n.id);
  EXPECT_EQ(saved.e2e_public_key, "snap-key");
  EXPECT_EQ(saved.dns_name, "snap-renamed.velnor.mesh");
  EXPECT_EQ(saved.endpoints, std::vector<std::string>{"203.0.113.8:1"});
}

// With PostgreSQL a save encodes each node as it reads it, a batch at a
// time; the document it stores is byte for byte the one the full records
// (the export's read) encode to, across batch edges and ids whose
// collation order is not their byte order.
TEST_P(NodeStoreTest, TheSavedDocumentIsTheFullRecordsEncoding) {
  if (!pg()) GTEST_SKIP() << "without PostgreSQL the save copies the memory map";
  // This record fills nearly all fields with telling values: characters that need escaping, a
  // fraction of a second, unsorted endpoints and a kind that has to be normalised. A difference
  // between the two ways of encoding would show up in one of them.
  types::Node full = TestNode("node-1", "100.64.0.1");
  full.name = "Ünïcode \"quoted\" \\ name";
  full.mesh_ipv6 = "";  // derived on the read
  full.kind = " Core ";
  full.last_seen = Time::Date(2026, 2, 3, 4, 5, 6).Add(Duration::Milliseconds(789));
  full.endpoints = std::vector<std::string>{"[2001:db8::1]:51820", "198.51.100.2:51820", "10.0.0.1:1"};
  full.e2e_public_key = "pk-full";
  full.is_exit_node = true;
  full.can_be_exit_node = true;
  full.selected_exit_node_id = "node-2";
  full.exposure_mode = "exit";
  full.os = "linux";
  full.env = "server";
  full.agent_version = "1.4.2";
  full.auto_update_enabled = true;
  full.auto_update_strategy = "canary";
  full.auto_update_window = "01:00-03:00";
  full.pinned_version = "1.4.0";
  full.last_update_at = Time::Date(2026, 2, 1);
  full.last_update_status = "failed";
  full.current_rollout_id = "rollout-7";
  full.current_rollout_status = "running";
  full.rollout_target_version = "1.5.0";
  full.rollout_dry_run = true;
  Put(full);
  Exec("UPDATE nodes SET node_stats = $1, node_inventory = $2 WHERE id = 'node-1'",
       {R"({"cpu_usage":12.5,"memory_usage":41.5,"network_rx_bytes":123,"uptime_seconds":3600,)"
        R"("mesh_routes":[{"peer_id":"node-2","mesh_ip":"100.64.0.2","path":"relay","direct_bytes_in":9}]})",
        R"({"host":{"hostname":"h-1","os":"linux","kernel":"6.1"},"cpu":{"model":"x","cores":4}})"});
  // The opposite extreme: a blank kind and no endpoints, which tests how empty values are written.
  // It is also the pattern for the bulk rows below.
  types::Node bare = TestNode("node-2", "100.64.0.2");
  bare.kind = "";
  bare.endpoints = {};
  Put(bare);
  // More than two batches of node-2's like, with ids that sort
  // differently by collation.
  std::string like(kNodeColumns.substr(kNodeColumns.find("registered_at")));
  // Each g makes one row for each prefix, so 1100 numbers give 2200 rows. The last octet is g %
  // 250 + 1 and stays within 1 to 250; g = 1100 with 'bulk-' gives 100.65.4.101. The prefixes have
  // separate second octets, and their lowercased names differ by dash or underscore, so neither
  // addresses nor names collide.
  Exec(fmt::format("INSERT INTO nodes (id, name, mesh_ip, dns_name, {0}) "
                   "SELECT p || g, 'bulk ' || g, "
                   "CASE p WHEN 'bulk-' THEN '100.65.' ELSE '100.66.' END || (g / 250) || '.' || (g % 250 + 1), "
                   "lower(p) || g || '.velnor.mesh', {0} "
                   "FROM nodes, generate_series(1, 1100) g, unnest(ARRAY['bulk-', 'Bulk_']) p WHERE id = 'node-2'",
                   like));
  // Only part of the bulk nodes get an endpoint, so the batches mix nodes with and without one.
  // The port is the length of the id, for example 6 for bulk-1, so the value varies with the node.
  Exec("INSERT INTO node_endpoints (node_id, endpoint) SELECT id, '203.0.113.9:' || length(id) FROM nodes "
       "WHERE id LIKE 'bulk-1%'");

  ASSERT_TRUE(SaveSnapshot(store()));
  auto row = store().sqlite()->QueryRow(Context::Background(), "SELECT data FROM snapshots WHERE id = 1");
  ASSERT_TRUE(row && row->Text(0));
  auto exported = ExportSnapshot(store());
  ASSERT_TRUE(exported) << exported.error().message();
  // The count is 2200 bulk rows and the two nodes put in by hand.
  EXPECT_EQ(exported->nodes.size(), 2202u);
  auto records = EncodeSnapshotForStorage(store(), std::move(*exported));
  ASSERT_TRUE(records) << records.error().message();
  // The comparison sits inside EXPECT_TRUE because EXPECT_EQ would print both documents, with
  // thousands of nodes, when they differ.
  EXPECT_TRUE(*row->Text(0) == *records) << "the saved document differs from the records' encoding";
  // Two encodings could agree and both lack something. These two searches make sure that the
  // derived IPv6 address and the raw inventory are really in the document.
  EXPECT_NE(records->find(R"("mesh_ipv6":"fd76:656c:6e6f::1")"), std::string::npos);
  EXPECT_NE(records->find(R"("hostname":"h-1")"), std::string::npos);

  // A read that fails part-way leaves no partial list to be saved.
  Exec("ALTER TABLE node_endpoints RENAME TO node_endpoints_away");
  store().NotifyLocked();
  // The nodes can still be read and only their endpoints cannot. The save has to fail as a whole,
  // since a document with empty endpoint lists would look valid and replace a good one.
  Status saved = SaveSnapshot(store());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "store unavailable: snapshot copy failed: unreadable nodes");
  Exec("ALTER TABLE node_endpoints_away RENAME TO node_endpoints");
  // Nor is an export without its nodes a backup.
  Exec("ALTER TABLE nodes RENAME TO nodes_away");
  auto without = ExportSnapshot(store());
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().message(), "store unavailable: snapshot copy failed: unreadable nodes");
  Exec("ALTER TABLE nodes_away RENAME TO nodes");
}

TEST_P(NodeStoreTest, StartUpRepairMakesNamesCanonicalAndUnique) {
  // The number given as registered is both the last octet of the address and the registration time
  // in seconds, so a higher number means a younger node.
  auto node = [&](std::string id, std::string name, std::string dns, int registered) {
    types::Node n = TestNode(id, fmt::format("100.64.0.{}", registered));
    n.name = std::move(name);
    n.dns_name = std::move(dns);
    n.registered_at = Time::Date(2026, 1, 1).Add(Duration::Seconds(registered));
    return n;
  };
  Put(node("node-1", "Web", "Web.VELNOR.mesh.", 1));
  if (pg()) {
    // Contested and refused names: the earliest holder keeps a name, and a
    // name can move to another node within one repair.
    Put(node("node-2", "b", "bad_name", 2));
    // Judged from the oldest, node-2 has no usable name and takes b from its node name. That
    // leaves node-3 without b, so it takes a, and node-4 loses a and takes c. Of the last two,
    // node-5 keeps db in its canonical spelling and node-6 becomes db-2.
    Put(node("node-3", "a", "b.velnor.mesh", 3));
    Put(node("node-4", "c", "a.velnor.mesh", 4));
    Put(node("node-5", "db", "DB.velnor.mesh", 5));
    Put(node("node-6", "db", "db.velnor.mesh", 6));
  }
  ASSERT_TRUE(RepairNodeDNSNames(store()));
  EXPECT_EQ(Get("node-1")->dns_name, "web.velnor.mesh");
  if (pg()) {
    EXPECT_EQ(Get("node-2")->dns_name, "b.velnor.mesh");
    EXPECT_EQ(Get("node-3")->dns_name, "a.velnor.mesh");
    EXPECT_EQ(Get("node-4")->dns_name, "c.velnor.mesh");
    EXPECT_EQ(Get("node-5")->dns_name, "db.velnor.mesh");
    EXPECT_EQ(Get("node-6")->dns_name, "db-2.velnor.mesh");
  }
  EXPECT_TRUE(CheckNodeAddressIssues(&store()).empty());
  // A second repair plans nothing.
  auto sub = store().Subscribe();
  ASSERT_TRUE(RepairNodeDNSNames(store()));
  // No signal means that nothing was written. The repair must come to rest after one run, or each
  // start would change the registry again.
  EXPECT_FALSE(sub.signal->TryTake());

  // The repair runs at every start.
  if (pg()) {
    // The name is spoilt directly in the row, so the correct one found after reopening must come
    // from the repair made at the start.
    Exec("UPDATE nodes SET dns_name = 'WEB.velnor.mesh' WHERE id = 'node-1'");
  } else {
    types::Node n = *Get("node-1");
    n.dns_name = " WEB.velnor.mesh";
    Put(n);
    ASSERT_TRUE(SaveSnapshot(store()));
  }
  Reopen();
  EXPECT_EQ(Get("node-1")->dns_name, "web.velnor.mesh");
}

// Each test runs once for each mode. Inside a test pg() chooses the expectations where the two
// modes differ on purpose, and the other checks must hold for both.
INSTANTIATE_TEST_SUITE_P(Modes, NodeStoreTest, ::testing::Values(Mode::kMemory, Mode::kPostgres), testing::ModeName);

}  // namespace
}  // namespace velnor::store
