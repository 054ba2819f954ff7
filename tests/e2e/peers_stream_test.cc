// The peer stream over the real HTTP server and a real store: the first
// event at once, an event after a change, one encoding for the streams of
// one view, a reader that takes nothing holding up no one, and the end of
// the stream when the client leaves or the server stops.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "api/node_api.h"
#include "core/http_server.h"
#include "tests/http_test_util.h"
#include "store/hybrid_store_test_util.h"
#include "store/parts/nodes_ops.h"

namespace velnor {
namespace {

using core::http::Server;
using velnor::testing::Client;

class PeerStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = store::testing::TestConfig(dir_, &sink_, &SystemClock());
    auto s = store::NewHybridStore(cfg);
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
    for (std::string name : {"alpha", "beta"}) {
      auto n = store::EnrollWithKind(*store_, name, "key-" + name, "linux", "server", "peer");
      ASSERT_TRUE(n) << n.error().message();
      ids_.push_back(n->id);
    }
    api_ = api::NewNodeAPI(store_, nullptr, stop_);
    // Far below one frame: a whole list must still go out.
    core::http::ServerOptions opts;
    opts.stream_buffer_bytes = 64;
    server_ = std::make_unique<Server>(api_->stream, opts);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { server_->Serve().IgnoreError("the test checks the streams"); });
    addr_ = server_->Addr();
  }
  void TearDown() override {
    if (server_) server_->Shutdown(Duration::Seconds(10)).IgnoreError("teardown");
    if (serving_.joinable()) serving_.join();
    if (store_) store_->Close().IgnoreError("teardown");
  }
  void Rename(const std::string& name) {
    auto n = store::UpdateNodeMetadata(*store_, ids_[0], name, "alpha");
    ASSERT_TRUE(n && *n);
  }
  // Waits until the store has want subscribers (a stream's end is noticed
  // on the server's threads).
  bool Subscribers(size_t want) {
    for (int i = 0; i < 500; i++) {
      if (store_->SubscriberCount() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  store::testing::TempDir dir_;
  core::MemorySink sink_;
  std::shared_ptr<store::HybridStore> store_;
  std::vector<std::string> ids_;
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
  std::shared_ptr<const api::NodeAPI> api_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::string addr_;
};

constexpr const char* kOpen = "GET /v1/peers/stream HTTP/1.1\r\nHost: x\r\n\r\n";

TEST_F(PeerStreamTest, EventsAfterChangesSharedAcrossStreamsUntilTheClientLeaves) {
  Client a(addr_), b(addr_);
  ASSERT_TRUE(a.Send(kOpen));
  std::string got;
  ASSERT_TRUE(a.ReadUntil("\"name\":\"beta\"", &got));
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(got.find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_NE(got.find("data: [{\"id\":\""), std::string::npos);
  ASSERT_TRUE(b.Send(kOpen));
  ASSERT_TRUE(b.ReadUntil("\"name\":\"beta\"", &got));
  ASSERT_TRUE(Subscribers(2));
  uint64_t before = api_->feed->encodings();

  Rename("renamed-once");
  std::string ga, gb;
  ASSERT_TRUE(a.ReadUntil("\"name\":\"renamed-once\"", &ga));
  ASSERT_TRUE(b.ReadUntil("\"name\":\"renamed-once\"", &gb));
  EXPECT_EQ(api_->feed->encodings(), before + 1);  // one frame for both

  a.Close();
  ASSERT_TRUE(Subscribers(1));
  Rename("renamed-twice");
  ASSERT_TRUE(b.ReadUntil("\"name\":\"renamed-twice\"", &gb));

  // Closing the API object ends the rest, each with its last chunk.
  stop_->Fire();
  ASSERT_TRUE(b.ReadUntil("0\r\n\r\n", &gb));
  ASSERT_TRUE(Subscribers(0));
}

// A change that leaves the list as it was sends nothing: the next event
// is the next list that differs.
TEST_F(PeerStreamTest, AnUnchangedListIsNotSentAgain) {
  Client a(addr_);
  ASSERT_TRUE(a.Send(kOpen));
  std::string got;
  ASSERT_TRUE(a.ReadUntil("\"name\":\"beta\"", &got));
  ASSERT_TRUE(a.ReadUntil("\n\n", &got));
  ASSERT_TRUE(Subscribers(1));
  uint64_t before = api_->feed->encodings();
  auto same = store::UpdateNodeMetadata(*store_, ids_[0], "alpha", "alpha");
  ASSERT_TRUE(same && *same);
  for (int i = 0; i < 500 && api_->feed->encodings() == before; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(api_->feed->encodings(), before + 1) << "the stream looked at the change";
  Rename("renamed");
  ASSERT_TRUE(a.ReadUntil("\"name\":\"renamed\"", &got));
  EXPECT_EQ(got.find("data: "), got.rfind("data: ")) << "one event, the changed list: " << got;
}

TEST_F(PeerStreamTest, AReaderThatTakesNothingDelaysNoOne) {
  Client slow(addr_);
  int small = 4096;
  setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(slow.Send(kOpen));
  Client fast(addr_);
  ASSERT_TRUE(fast.Send(kOpen));
  std::string got;
  ASSERT_TRUE(fast.ReadUntil("\"name\":\"beta\"", &got));
  ASSERT_TRUE(Subscribers(2));
  // Many changes while one reader takes nothing: the other sees the last.
  for (int i = 0; i < 50; i++) Rename("name-" + std::to_string(i) + std::string(100, 'x'));
  ASSERT_TRUE(fast.ReadUntil("\"name\":\"name-49" + std::string(100, 'x'), &got, 10000));
  // The server's stop ends both.
  server_->Shutdown(Duration::Seconds(10)).IgnoreError("the test checks the end");
  serving_.join();
  EXPECT_TRUE(fast.WaitClosed());
  ASSERT_TRUE(Subscribers(0));
}

}  // namespace
}  // namespace velnor
