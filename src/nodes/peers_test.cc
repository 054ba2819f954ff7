/*
 * Checks the peer list endpoint and its event stream against an in-memory store, from the
 * request's credential down to the exact JSON sent. A PeerFeed sits between the two: it reads the
 * store, and the handlers answer with its frames, one view per credential. Tests change the store
 * through Change, which raises the structure count, or Record, which acts as a heartbeat and
 * leaves that count alone; the feed's read and encoding counters then show how much work followed.
 * Effects are checked right after the call that causes them, without waiting, so the fakes must
 * call back on the calling thread and outside their locks.
 */
#include "nodes/peers.h"

#include <gtest/gtest.h>

#include <deque>

#include "auth/identity.h"
#include "base/json.h"
#include "core/http_testing.h"

namespace velnor::nodes {
namespace {

namespace http = core::http;
using http::testing::NewRequest;
using http::testing::ResponseRecorder;

// A node registry in memory with a change signal per subscriber; a set
// failure makes every read fail as an outage would.
class FakeStore : public PeerStore {
 public:
  Result<std::optional<types::Node>> GetNode(std::string_view id) override {
    std::lock_guard lock(mu_);
    if (fail_) return Fail("database is unavailable");
    for (const auto& n : nodes_) {
      if (n.id == id) return std::optional<types::Node>(n);
    }
    return std::optional<types::Node>();
  }
  Result<std::vector<types::Node>> ListNodes() override {
    std::lock_guard lock(mu_);
    if (fail_) return Fail("database is unavailable");
    return nodes_;
  }
  Result<std::vector<types::PeerStatus>> ListPeers() override {
    std::lock_guard lock(mu_);
    list_calls_++;
    if (fail_) return Fail("database is unavailable");
    std::vector<types::PeerStatus> out;
    // PeerEntry is called with mu_ held, and a std::mutex cannot be locked twice by one thread, so
    // PeerEntry must stay free of locking.
    for (const auto& n : nodes_) out.push_back(PeerEntry(n, Time()));
    return out;
  }
  types::PeerStatus PeerEntry(const types::Node& n, Time) override {
    types::PeerStatus p;
    p.id = n.id;
    p.name = n.name;
    p.kind = n.kind;
    p.mesh_ipv6 = n.mesh_ipv6;
    p.selected_exit_node_id = n.selected_exit_node_id;
    p.last_seen = n.last_seen;
    p.endpoints = json::List<std::string>(n.endpoints);
    // A fixed status keeps the encoded entry predictable; the heartbeat test matches it as part of
    // a longer piece of JSON.
    p.status = "unknown";
    return p;
  }
  Result<types::PeerACLSync> BuildPeerACLSync(std::string_view node_id) override {
    std::lock_guard lock(mu_);
    if (fail_) return Fail("database is unavailable");
    types::PeerACLSync doc;
    // Indexing the map adds an empty list for a node without one, so such a node gets a document
    // without peers instead of an error. The insertion is a write, which is why even this read
    // needs mu_.
    for (const auto& a : allowed_[std::string(node_id)]) doc.allowed_peers.push_back(a);
    return doc;
  }
  Result<AllowedPeers> AllowedPeersOf(std::string_view node_id) override {
    std::lock_guard lock(mu_);
    if (fail_) return Fail("database is unavailable");
    AllowedPeers out;
    auto ids = std::make_shared<std::vector<std::string>>();
    for (const auto& n : nodes_) ids->push_back(n.id);
    // The flags follow the order of ids, one for each node, whether allowed or not. With the
    // fixture's nodes a, b, c, d, sys and a's list of b and sys, node a gets false, true, false,
    // false, true.
    for (const auto& id : *ids) {
      const auto& list = allowed_[std::string(node_id)];
      out.allowed.push_back(std::any_of(list.begin(), list.end(), [&](const auto& a) { return a.id == id; }));
    }
    out.ids = std::move(ids);
    // The generation is the structure count, so each Change moves it and a heartbeat through
    // Record does not.
    out.generation = changes_.load();
    return out;
  }
  Result<uint64_t> AccessGeneration() override {
    std::lock_guard lock(mu_);
    if (fail_) return Fail("database is unavailable");
    return changes_.load();
  }
  // There is one slot for a listener: a later registration replaces the earlier one, so a test
  // keeps a single feed registered at a time. The registration holds a bare pointer to the store
  // and must end before the store does.
  Registration OnNodeRecorded(std::function<void(const types::Node&)> fn) override {
    std::lock_guard lock(mu_);
    heard_ = std::move(fn);
    return Registration([this] {
      std::lock_guard lock(mu_);
      heard_ = nullptr;
      return true;
    });
  }
  Result<bool> PeerEntriesNeedGateways() override { return false; }
  bool OrderEndpointsAsListed(std::vector<std::string>&) override { return true; }
  class Sub : public ChangeSubscription {
   public:
    // The store pointer is not owned; a subscription has to be destroyed while its store still
    // exists, because the destructor locks the store's mutex.
    Sub(FakeStore* s, std::shared_ptr<ChangeSignal> sig) : store_(s), sig_(std::move(sig)) {}
    ~Sub() override {
      std::lock_guard lock(store_->mu_);
      // The signal is found by pointer identity, so ending one subscription leaves the others in
      // place. This is what lets subscribers() show that a finished stream really let go.
      std::erase(store_->subs_, sig_);
      sig_->Close();
    }
    const std::shared_ptr<ChangeSignal>& signal() const override { return sig_; }

   private:
    FakeStore* store_;
    std::shared_ptr<ChangeSignal> sig_;
  };
  std::unique_ptr<ChangeSubscription> Subscribe() override {
    auto sig = std::make_shared<ChangeSignal>();
    std::lock_guard lock(mu_);
    subs_.push_back(sig);
    return std::make_unique<Sub>(this, sig);
  }
  // The count is atomic, so it can be read without mu_, also by code that is called while the lock
  // is held.
  uint64_t StructureChangeCount() override { return changes_.load(); }
  Result<std::vector<types::Team>> ListTeams() override { return std::vector<types::Team>{}; }

  // Applies fn to the nodes and wakes the subscribers, outside the lock.
  void Change(const std::function<void(std::vector<types::Node>&)>& fn) {
    std::vector<std::shared_ptr<ChangeSignal>> subs;
    {
      std::lock_guard lock(mu_);
      fn(nodes_);
      // Raised under the same lock as the edit and before any wake-up, so a woken reader finds
      // both the new nodes and a count that differs from the one it remembers.
      changes_++;
      subs = subs_;
    }
    // A wake-up can make a stream read the store again on this very thread; with mu_ still held
    // that read would deadlock. The copied pointers also keep each signal alive if its
    // subscription ends meanwhile.
    for (auto& s : subs) s->Notify();
  }
  // A heartbeat of node i: its record changes, the listener hears of it,
  // and the subscribers wake, as the store does.
  void Record(size_t i, const std::function<void(types::Node&)>& fn) {
    std::vector<std::shared_ptr<ChangeSignal>> subs;
    types::Node n;
    std::function<void(const types::Node&)> heard;
    {
      // The structure count is left alone here on purpose: an unchanged count is how a heartbeat
      // differs from a change that calls for a new list. The copies taken under the lock let the
      // listener and the signals run without it.
      std::lock_guard lock(mu_);
      fn(nodes_[i]);
      n = nodes_[i];
      heard = heard_;
      subs = subs_;
    }
    // The listener must hear the record before the subscribers wake, otherwise a stream could
    // build its next frame from the entry as it was before the heartbeat.
    if (heard) heard(n);
    for (auto& s : subs) s->Notify();
  }
  void CloseAll() {
    std::vector<std::shared_ptr<ChangeSignal>> subs;
    {
      // Works on a copy because closing a signal can end its stream, whose subscription then locks
      // mu_ and erases itself from subs_. Holding the lock or walking subs_ itself would break on
      // that.
      std::lock_guard lock(mu_);
      subs = subs_;
    }
    for (auto& s : subs) s->Close();
  }
  void SetFail(bool f) {
    std::lock_guard lock(mu_);
    fail_ = f;
  }
  // Adds to the node's list without raising the count or waking anyone, so call it before a feed
  // first reads the access lists, as SetUp does.
  void Allow(const std::string& node, types::AllowedPeer p) {
    std::lock_guard lock(mu_);
    allowed_[node].push_back(std::move(p));
  }
  size_t subscribers() {
    std::lock_guard lock(mu_);
    return subs_.size();
  }
  int list_calls() {
    std::lock_guard lock(mu_);
    return list_calls_;
  }

 private:
  std::mutex mu_;
  std::vector<types::Node> nodes_;
  std::map<std::string, std::vector<types::AllowedPeer>> allowed_;
  std::vector<std::shared_ptr<ChangeSignal>> subs_;
  std::atomic<uint64_t> changes_{0};
  std::function<void(const types::Node&)> heard_;
  bool fail_ = false;
  int list_calls_ = 0;
};

// Without an IPv6 address the node gets neither inventory nor stats, and the two capability flags
// are ignored. With "fd76:656c:6e6f::1" the interface lists "fd76:656c:6e6f::1/48" and the stats
// carry both flags.
types::Node MakeNode(std::string id, std::string kind, std::string ipv6 = "", bool overlay = false,
                     bool ipv6_dns = false) {
  types::Node n;
  n.id = id;
  n.name = id;
  n.kind = kind;
  n.mesh_ipv6 = ipv6;
  if (!ipv6.empty()) {
    types::NodeInventory inv;
    types::NodeInventoryNetworkNIC nic;
    nic.name = "velnor0";
    nic.ip_addresses = json::List<std::string>(std::vector<std::string>{ipv6 + "/48"});
    inv.network.push_back(nic);
    n.inventory = inv;
    types::NodeStats st;
    types::AgentCapabilities caps;
    caps.supports_ipv6_overlay = overlay;
    caps.supports_ipv6_dns = ipv6_dns;
    st.capabilities = caps;
    n.stats = st;
  }
  return n;
}

// ids and mesh_ipv6 of a JSON array of peers: "id" or "id=ipv6".
std::vector<std::string> Summary(std::string_view body) {
  std::vector<types::PeerStatus> peers;
  // An EXPECT, since the ASSERT macros return without a value and cannot be used in a function
  // that returns one. After a failed decode the caller still gets a list to compare.
  EXPECT_TRUE(json::Decode(body, peers)) << body;
  std::vector<std::string> out;
  for (const auto& p : peers) out.push_back(p.mesh_ipv6.empty() ? p.id : p.id + "=" + p.mesh_ipv6);
  return out;
}

// Marks the request as made with a node token by putting the node id in its context. An empty id
// is not the same as leaving the mark out: it stands for a token without a node, which is refused
// with 403.
http::Request AsNode(http::Request r, std::string node_id) {
  r.ctx = auth::WithAuthNodeID(r.ctx, std::move(node_id));
  return r;
}

// Gives each test its own store with five nodes. Tests address them by position, 0 for a, 1 for b,
// 2 for c and 3 for d, so new nodes belong at the end.
class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_->Change([](auto& nodes) {
      nodes.push_back(MakeNode("a", "peer", "fd76:656c:6e6f::1", true, true));
      nodes.push_back(MakeNode("b", "peer", "fd76:656c:6e6f::2", true, false));
      nodes.push_back(MakeNode("c", "core", "fd76:656c:6e6f::3", false, false));
      nodes.push_back(MakeNode("d", "peer"));
      nodes.push_back(MakeNode("sys", "platform"));
      nodes.back().selected_exit_node_id = "";
      nodes[3].selected_exit_node_id = "a";  // d uses a as its exit node
    });
    // Access is one-way: a may reach b, while b has no list of its own and so sees nobody.
    store_->Allow("a", {"b", "", "fd76:656c:6e6f::2", "", ""});
    store_->Allow("a", {"sys", "", "", "", ""});
  }

  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
};

TEST_F(PeersTest, ListFiltersPerCredential) {
  struct Case {
    std::string name;
    std::string target;
    std::string node;  // node token's node; "-" for none
    int status;
    std::vector<std::string> want;
  };
  // The value %20YES%20 decodes to " YES " and still counts as set, so blanks and letter case do
  // not matter, whereas "on" does not count.
  std::vector<Case> cases = {
      {"console", "/v1/peers", "-", 200, {"a=fd76:656c:6e6f::1", "b=fd76:656c:6e6f::2", "c=fd76:656c:6e6f::3", "d"}},
      {"console with system", "/v1/peers?include_system=%20YES%20", "-", 200,
       {"a=fd76:656c:6e6f::1", "b=fd76:656c:6e6f::2", "c=fd76:656c:6e6f::3", "d", "sys"}},
      {"console with 'on'", "/v1/peers?include_system=on", "-", 200,
       {"a=fd76:656c:6e6f::1", "b=fd76:656c:6e6f::2", "c=fd76:656c:6e6f::3", "d"}},
      // a may reach b (allowed, both run the overlay, a takes IPv6) and is
      // d's exit node; the platform entry it is allowed never shows.
      {"node a", "/v1/peers?include_system=1", "a", 200, {"b=fd76:656c:6e6f::2", "d"}},
      // b reports no IPv6 DNS: no addresses; nothing allowed, no exit links.
      {"node b", "/v1/peers", "b", 200, {}},
      // d selected a as its exit node.
      {"node d", "/v1/peers", "d", 200, {"a"}},
      {"platform identity", "/v1/peers", "sys", 200,
       {"a=fd76:656c:6e6f::1", "b=fd76:656c:6e6f::2", "c=fd76:656c:6e6f::3", "d"}},
      {"node token without node", "/v1/peers", "", 403, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new feed for each case, so no answer can come from a frame an earlier case left behind.
    auto h = ListPeersHandler(std::make_shared<PeerFeed>(store_, &SystemClock()));
    auto r = NewRequest("GET", c.target);
    if (c.node != "-") r = AsNode(r, c.node);
    ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.code, c.status);
    if (c.status == 200) {
      EXPECT_EQ(Summary(w.body), c.want);
      EXPECT_EQ(w.sent_header.Get("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(w.body, "{\"error\":\"invalid node token\"}\n");
    }
  }
  ResponseRecorder w;
  auto r = NewRequest("HEAD", "/v1/peers");
  ListPeersHandler(std::make_shared<PeerFeed>(store_, &SystemClock()))(w, r);
  EXPECT_EQ(w.code, 405);
  EXPECT_EQ(w.body, "");
}

// A heartbeat patches its node's entry: every view shows it at once, and
// the list is not read again; other changes read it.
TEST_F(PeersTest, AHeartbeatPatchesItsEntryWithoutAReadOfTheList) {
  auto feed = std::make_shared<PeerFeed>(store_, &SystemClock());
  PeerView console, node_a;
  node_a.node_token = true;
  node_a.node_id = "a";
  ASSERT_TRUE(feed->Frame(console));
  ASSERT_TRUE(feed->Frame(node_a));
  // Both views were built from a single read of the list; a view is a selection from it, not a
  // query of its own.
  EXPECT_EQ(feed->reads(), 1u);
  // Position 1 is b, which the console and node a both see, so one record has to show up in both
  // views.
  store_->Record(1, [](types::Node& n) {
    n.last_seen = Time::Date(2026, 5, 1);
    n.endpoints = {"198.51.100.2:41641"};
  });
  for (const auto& v : {console, node_a}) {
    auto f = feed->Frame(v);
    ASSERT_TRUE(f);
    // The search covers several neighbouring fields at once, so it also fixes their order in the
    // JSON.
    EXPECT_NE((*f)->find("{\"id\":\"b\",\"name\":\"b\",\"mesh_ip\":\"\""), std::string::npos) << **f;
    EXPECT_NE((*f)->find("\"last_seen\":\"2026-05-01T00:00:00Z\",\"status\":\"unknown\",\"endpoints\":[\"198.51.100.2:41641\"]"),
              std::string::npos)
        << **f;
  }
  EXPECT_EQ(feed->reads(), 1u);
  // A record older than the one listed changes nothing.
  uint64_t encodings = feed->encodings();
  store_->Record(1, [](types::Node& n) { n.last_seen = Time::Date(2026, 4, 1); });
  ASSERT_TRUE(feed->Frame(console));
  EXPECT_EQ(feed->encodings(), encodings);
  // A rename is no heartbeat's: the list is read.
  store_->Change([](auto& nodes) { nodes[1].name = "b2"; });
  auto f = feed->Frame(console);
  ASSERT_TRUE(f);
  EXPECT_NE((*f)->find("\"name\":\"b2\""), std::string::npos);
  EXPECT_EQ(feed->reads(), 2u);
  // A record whose other fields differ from the list's is no patch either.
  store_->Record(2, [](types::Node& n) {
    n.name = "c-renamed-by-a-heartbeat";
    n.last_seen = Time::Date(2026, 6, 1);
  });
  f = feed->Frame(console);
  ASSERT_TRUE(f);
  EXPECT_NE((*f)->find("c-renamed-by-a-heartbeat"), std::string::npos);
  EXPECT_EQ(feed->reads(), 3u);
}

TEST_F(PeersTest, OutageAnswers503WithoutTheStoresText) {
  store_->SetFail(true);
  for (std::string node : {"-", "a"}) {
    auto r = NewRequest("GET", "/v1/peers");
    if (node != "-") r = AsNode(r, node);
    ResponseRecorder w;
    ListPeersHandler(std::make_shared<PeerFeed>(store_, &SystemClock()))(w, r);
    EXPECT_EQ(w.code, 503);
    EXPECT_EQ(w.body, "{\"error\":\"store unavailable\"}\n");

    auto feed = std::make_shared<PeerFeed>(store_, &SystemClock());
    ResponseRecorder ws;
    StreamHandler(feed, {}, nullptr)(ws, r);
    // The failure has to be noticed before the response is detached: only then can a plain 503 be
    // sent, with no stream opened and no subscription left.
    EXPECT_EQ(ws.code, 503);
    EXPECT_EQ(ws.stream(), nullptr);
    EXPECT_EQ(store_->subscribers(), 0u);
  }
}

// A detached response whose bytes reach the client only when the test says
// so, as over a slow socket.
class SlowStream : public http::ResponseStream {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int) override {}
  bool Write(std::string data) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    frames_.push_back(std::move(data));
    // Counts the frames still on their way; any number above zero makes OnDrained hold its
    // callback back until Drain.
    if (!at_once_) pending_++;
    return true;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  bool Closed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }
  Context context() const override { return ctx_.ctx; }
  void SetWriteTimeout(Duration) override {}
  // Runs the work on the caller's thread, which lets the tests look at the frames as soon as a
  // change returns.
  bool Run(std::function<void()> work) override {
    work();
    return true;
  }
  size_t Buffered() const override { return 0; }
  void OnDrained(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    if (pending_ == 0) {
      // The callback may write the next frame, and Write locks mu_, so the lock is given up first.
      lock.unlock();
      fn();
      return;
    }
    drained_.push_back(std::move(fn));
  }
  // Everything queued reached the client.
  void Drain() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(mu_);
      pending_ = 0;
      // Swapping empties the list before any callback runs. A callback that writes a frame and
      // waits again is thus kept for the next Drain instead of running in this one.
      fns.swap(drained_);
    }
    for (auto& f : fns) f();
  }
  // From now on every write reaches the client at once, as on a fast socket.
  void DrainAtOnce() {
    {
      std::lock_guard lock(mu_);
      // Set before Drain, so that a frame written by a callback inside Drain already counts as
      // delivered, and a wait for it calls back at once, nested in the first callback.
      at_once_ = true;
    }
    Drain();
  }
  void Leave() { ctx_.cancel(); }
  std::vector<std::string> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  mutable std::mutex mu_;
  http::Header header_;
  std::vector<std::string> frames_;
  int pending_ = 0;
  bool at_once_ = false;
  bool closed_ = false;
  std::vector<std::function<void()>> drained_;
  CancelableContext ctx_ = WithCancel(Context::Background());
};

// Hands the handler a stream the test also holds, so the test can drain it, cancel it and read its
// frames after the handler has returned.
class SlowWriter : public ResponseRecorder {
 public:
  std::shared_ptr<http::ResponseStream> Detach() override { return stream; }
  std::shared_ptr<SlowStream> stream = std::make_shared<SlowStream>();
};

TEST_F(PeersTest, StreamSendsAtOnceAfterChangesAndCoalescesBursts) {
  auto feed = std::make_shared<PeerFeed>(store_, &SystemClock());
  int gauge = 0;
  StreamMetrics m{[&] { gauge++; }, [&] { gauge--; }};
  auto stop = std::make_shared<StopSignal>();
  auto h = StreamHandler(feed, m, stop);

  SlowWriter w;
  auto r = NewRequest("GET", "/v1/peers/stream");
  h(w, r);
  EXPECT_EQ(w.header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.header().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(w.header().Get("Connection"), "keep-alive");
  EXPECT_EQ(gauge, 1);
  ASSERT_EQ(w.stream->frames().size(), 1u);  // the first frame without any change
  auto first = w.stream->frames()[0];
  // Each event is one "data: " line closed by an empty line, hence the two newlines at the end.
  EXPECT_TRUE(first.starts_with("data: [{\"id\":\"a\"")) << first;
  EXPECT_TRUE(first.ends_with("}]\n\n"));

  // A burst while the first frame is still on its way: one more frame.
  for (int i = 0; i < 5; i++) {
    store_->Change([&](auto& nodes) { nodes[0].name = "a" + std::to_string(i); });
  }
  EXPECT_EQ(w.stream->frames().size(), 1u);
  // The first frame arrives, and the waiting callback sends the state as it is now: a0 to a3 were
  // overwritten, only a4 is seen. That second frame is then itself on its way, so it takes another
  // Drain to show that nothing follows it.
  w.stream->Drain();
  ASSERT_EQ(w.stream->frames().size(), 2u);
  EXPECT_NE(w.stream->frames()[1].find("\"name\":\"a4\""), std::string::npos);
  w.stream->Drain();
  EXPECT_EQ(w.stream->frames().size(), 2u);  // no change, no frame

  // The client leaves: unsubscribed, gauge back.
  EXPECT_EQ(store_->subscribers(), 1u);
  // Cancelling the context ends the stream within this call, so the subscription and the gauge can
  // be checked on the next lines.
  w.stream->Leave();
  EXPECT_EQ(store_->subscribers(), 0u);
  EXPECT_EQ(gauge, 0);
  EXPECT_TRUE(w.stream->Closed());
  store_->Change([](auto& nodes) { nodes[0].name = "later"; });
  EXPECT_EQ(w.stream->frames().size(), 2u);
}

// A change that waits while a frame is on its way is sent as soon as the
// frame drains; when that frame drains at once, the stream must still wait
// for the changes after it.
TEST_F(PeersTest, StreamKeepsWaitingAfterAFrameThatDrainedAtOnce) {
  auto feed = std::make_shared<PeerFeed>(store_, &SystemClock());
  auto h = StreamHandler(feed, StreamMetrics{}, std::make_shared<StopSignal>());
  SlowWriter w;
  auto r = NewRequest("GET", "/v1/peers/stream");
  h(w, r);
  ASSERT_EQ(w.stream->frames().size(), 1u);
  store_->Change([](auto& nodes) { nodes[0].name = "first"; });
  // The waiting change is sent from inside the drain callback, and that frame drains at once, so
  // the next wait is set up while the first callback is still running. A stream that lost track
  // there would stay silent for the changes below.
  w.stream->DrainAtOnce();
  ASSERT_EQ(w.stream->frames().size(), 2u);
  for (const char* name : {"second", "third"}) {
    store_->Change([&](auto& nodes) { nodes[0].name = name; });
    ASSERT_NE(w.stream->frames().back().find(std::string("\"name\":\"") + name + "\""), std::string::npos)
        << "no frame after the change to " << name;
  }
  // One opening frame and one for each of "first", "second" and "third".
  EXPECT_EQ(w.stream->frames().size(), 4u);
  w.stream->Leave();
}

TEST_F(PeersTest, StreamsEndWhenTheServerStopsOrTheStoreCloses) {
  auto feed = std::make_shared<PeerFeed>(store_, &SystemClock());
  int gauge = 0;
  StreamMetrics m{[&] { gauge++; }, [&] { gauge--; }};
  auto stop = std::make_shared<StopSignal>();
  auto h = StreamHandler(feed, m, stop);
  // Pointers keep every recorder at a fixed address while the vector grows, since the streams go
  // on after the handler returns.
  std::vector<std::unique_ptr<ResponseRecorder>> ws;
  for (int i = 0; i < 4; i++) {
    ws.push_back(std::make_unique<ResponseRecorder>());
    auto r = NewRequest("GET", "/v1/peers/stream");
    h(*ws.back(), r);
    ASSERT_NE(ws.back()->stream(), nullptr);
  }
  EXPECT_EQ(gauge, 4);
  EXPECT_EQ(store_->subscribers(), 4u);
  // Four streams of one view after one change: one encoding.
  EXPECT_EQ(feed->encodings(), 1u);
  store_->Change([](auto& nodes) { nodes[1].name = "b2"; });
  // One change adds one encoding, not four: streams with the same view share the frame.
  EXPECT_EQ(feed->encodings(), 2u);
  for (auto& w : ws) EXPECT_EQ(w->stream()->data(), ws[0]->stream()->data());

  store_->CloseAll();  // the store closed
  for (auto& w : ws) EXPECT_TRUE(w->stream()->closed_by_handler());
  EXPECT_EQ(gauge, 0);

  // A new stream then the server's stop.
  ResponseRecorder w;
  // The fake still accepts subscriptions after CloseAll, so the same handler can open another
  // stream and the server's stop is tested apart from the store's close.
  auto r = NewRequest("GET", "/v1/peers/stream");
  h(w, r);
  EXPECT_EQ(gauge, 1);
  stop->Fire();
  EXPECT_TRUE(w.stream()->closed_by_handler());
  EXPECT_EQ(gauge, 0);
  EXPECT_EQ(store_->subscribers(), 0u);
}

TEST_F(PeersTest, StreamGivesNodeTokensTheirOwnView) {
  auto feed = std::make_shared<PeerFeed>(store_, &SystemClock());
  auto h = StreamHandler(feed, {}, nullptr);
  struct Case {
    std::string node;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{{"a", {"b=fd76:656c:6e6f::2", "d"}}, {"d", {"a"}}, {"b", {}}}) {
    SCOPED_TRACE(c.node);
    ResponseRecorder w;
    // The request asks for system nodes, yet a's allowed entry sys stays out: the parameter does
    // not widen a node token's view.
    auto r = AsNode(NewRequest("GET", "/v1/peers/stream?include_system=1"), c.node);
    h(w, r);
    ASSERT_NE(w.stream(), nullptr);
    std::string data = w.stream()->data();
    ASSERT_TRUE(data.starts_with("data: ") && data.ends_with("\n\n")) << data;
    // Six is the length of "data: ". The newlines left at the end are blanks that JSON permits
    // after a value.
    EXPECT_EQ(Summary(data.substr(6)), c.want);
    // Ends the stream before the next case, so that the subscriber count at the end of the test
    // can be zero.
    w.stream()->ClientGone();
  }
  ResponseRecorder w;
  auto r = AsNode(NewRequest("GET", "/v1/peers/stream"), "");
  h(w, r);
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(store_->subscribers(), 0u);
}

TEST_F(PeersTest, StreamRefusesOtherMethods) {
  auto feed = std::make_shared<PeerFeed>(store_, &SystemClock());
  // HTTP method names are case-sensitive, so "get" is refused like any other method.
  for (std::string m : {"POST", "HEAD", "get"}) {
    ResponseRecorder w;
    auto r = NewRequest(m, "/v1/peers/stream");
    StreamHandler(feed, {}, nullptr)(w, r);
    EXPECT_EQ(w.code, 405);
    EXPECT_EQ(w.body, "");
  }
  EXPECT_EQ(store_->subscribers(), 0u);
}

}  // namespace
}  // namespace velnor::nodes
