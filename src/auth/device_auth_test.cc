/*
 * Checks the device flow at three levels: the code generators alone, DeviceAuthStore driven
 * directly, and the HTTP handlers called through a fixture. The handler tests often create a
 * request straight in the service's store and then approve and poll it by path, so both routes
 * work on the same state. Where expiry matters the clock is a fake one that moves only by Advance.
 * Enrolment is a callback set by the fixture, which lets a test make it fail or attach a minter
 * that refuses a spent key.
 */
#include "auth/device_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "auth/service.h"
#include "core/http_testing.h"

namespace velnor::auth {
namespace {

using core::http::testing::NewRequest;
using core::http::testing::ResponseRecorder;

// The codes are random, so the shape is checked over 50 draws. Nine characters are four letters,
// the dash at index 4 and digits at indexes 5 to 8; the size is asserted first because the
// indexing below relies on it.
TEST(DeviceCodesTest, Shapes) {
  for (int i = 0; i < 50; ++i) {
    auto u = GenerateUserCode();
    ASSERT_TRUE(u);
    ASSERT_EQ(u->size(), 9u);
    EXPECT_EQ((*u)[4], '-');
    for (int j = 0; j < 4; ++j) {
      char c = (*u)[j];
      EXPECT_TRUE(c >= 'A' && c <= 'Z' && c != 'I' && c != 'O') << *u;
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>((*u)[5 + j]))) << *u;
    }
  }
  auto d = GenerateDeviceCode();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), 64u);
}

// The first request takes codes[0]. The second draws codes[1], which is taken, then codes[2],
// which is the same code once upper-cased, and settles on codes[3], "WXYZ-0001". Had it replaced
// the open entry, the operator typing the first device's code would approve the second device.
TEST(DeviceAuthStoreTest, CollidingUserCodeDoesNotReplaceAnOpenRequest) {
  FakeClock clock;
  std::vector<std::string> codes = {"ABCD-1234", "ABCD-1234", "abcd-1234", "WXYZ-0001"};
  size_t next = 0;
  // The modulo keeps the index in range however many times the store draws.
  DeviceAuthStore store(&clock, [&]() -> Result<std::string> { return codes[next++ % codes.size()]; });
  auto first = store.CreateRequest("a", "", "", "", "198.51.100.1");
  auto second = store.CreateRequest("b", "", "", "", "198.51.100.2");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->user_code, "ABCD-1234");
  EXPECT_EQ(second->user_code, "WXYZ-0001") << "a taken code, in any case, is drawn again";
  auto approved = store.BeginApproval("abcd-1234", "ops");
  ASSERT_EQ(approved.second, DeviceApprovalState::kOK);
  EXPECT_EQ(approved.first.node_name, "a") << "the operator approves the device that showed the code";

  // A source that can only repeat itself must end in an error, not an endless loop. The two
  // clients differ, so the per-client cap cannot be the cause, and a size of 1 shows that the
  // refused request left nothing behind.
  std::vector<std::string> stuck = {"QQQQ-0000"};
  DeviceAuthStore full(&clock, [&]() -> Result<std::string> { return stuck[0]; });
  ASSERT_TRUE(full.CreateRequest("x", "", "", "", "c"));
  auto refused = full.CreateRequest("y", "", "", "", "c2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(full.Size(), 1u);
}

TEST(DeviceAuthStoreTest, CapsPerClientAndExpiryFreesThem) {
  FakeClock clock;
  DeviceAuthStore store(&clock);
  for (size_t i = 0; i < kMaxOpenDeviceRequestsPerClient; ++i) {
    ASSERT_TRUE(store.CreateRequest("n", "", "", "", "203.0.113.9"));
  }
  auto over = store.CreateRequest("n", "", "", "", "203.0.113.9");
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrDeviceAuthLimit));
  EXPECT_TRUE(store.CreateRequest("n", "", "", "", "203.0.113.10")) << "other clients are not held back";
  // One second past the 10 minutes, 601 in all, puts all six open requests beyond their expiry.
  // The size of 1 below therefore means that they were dropped from the store, not merely left out
  // of the client's count.
  clock.Advance(kDeviceCodeTTL + Duration::Seconds(1));
  EXPECT_TRUE(store.CreateRequest("n", "", "", "", "203.0.113.9")) << "expired requests no longer count";
  EXPECT_EQ(store.Size(), 1u);
}

// Eight threads approve the same code. One kOK and seven kAlreadyApproved add up to eight, so no
// thread saw any other state. The counters are atomic because the threads share them, and they are
// read after every join.
TEST(DeviceAuthStoreTest, OneApprovalWins) {
  DeviceAuthStore store;
  auto req = store.CreateRequest("n", "", "", "", "c");
  ASSERT_TRUE(req);
  std::atomic<int> ok{0}, already{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      auto s = store.BeginApproval(req->user_code, "ops").second;
      if (s == DeviceApprovalState::kOK) ++ok;
      if (s == DeviceApprovalState::kAlreadyApproved) ++already;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(already.load(), 7);
  // This early collection must leave the request in place, or SetEnrollmentResult below would have
  // nothing to attach the result to.
  EXPECT_FALSE(store.ConsumeIfReady(req->device_code)) << "approved but no result yet";
  DeviceAuthEnrollment e;
  e.id = "node-1";
  store.SetEnrollmentResult(req->device_code, e);
  auto got = store.ConsumeIfReady(req->device_code);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "node-1");
  EXPECT_FALSE(store.GetByDeviceCode(req->device_code));
}

// Builds a real AuthService on a fake clock with a canned enrolment. clock_ is declared before
// svc_ and so outlives it, which matters because the service's configuration holds a pointer to
// the clock.
class DeviceHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AuthServiceConfig cfg;
    cfg.clock = &clock_;
    auto svc = NewAuthService(cfg);
    ASSERT_TRUE(svc);
    svc_ = *svc;
    // As the transaction does: the key is spent in the commit that makes
    // the node, and a spent key makes nothing.
    svc_->enroll = [this](std::string_view name, std::string_view, std::string_view, std::string_view,
                          std::string_view auth_key) -> Result<EnrollResult> {
      // Fails before the key is touched, so a failed enrolment spends nothing.
      if (fail_enroll_) return Fail("store down");
      // Without a key or a minter the enrolment simply succeeds, which is what the tests that set
      // no minter rely on.
      if (!auth_key.empty() && svc_->auth_key_minter) {
        // The minter's error is passed on unchanged, so the approval handler can tell a key
        // refusal from other failures.
        if (Status st = svc_->auth_key_minter->ConsumeAuthKey(auth_key, "node-3"); !st) return Fail(st.error());
      }
      EnrollResult r;
      r.node_id = "node-3";
      r.node_name = std::string(name);
      r.mesh_ip = "100.64.0.3";
      r.dns_name = "n.velnor.mesh";
      r.token = "nt_abc";
      return r;
    };
  }
  // Picks the handler by exact path and bypasses the router, so method checks such as the 405 for
  // GET come from the handler itself. Any path not listed goes to the pending list.
  ResponseRecorder Call(std::string method, std::string path, std::string body) {
    auto r = NewRequest(method, path, std::move(body));
    ResponseRecorder w;
    DeviceAuthHandlers& h = svc_->device_handlers();
    if (path == "/v1/auth/device") h.HandleDeviceRequest(w, r);
    else if (path == "/v1/auth/device/poll") h.HandleDevicePoll(w, r);
    else if (path == "/v1/auth/device/approve") h.HandleDeviceApprove(w, r);
    else h.HandleDevicePending(w, r);
    return w;
  }
  FakeClock clock_;
  std::shared_ptr<AuthService> svc_;
  bool fail_enroll_ = false;
};

TEST_F(DeviceHandlersTest, RequestAnswersAndBounds) {
  auto ok = Call("POST", "/v1/auth/device", "{}");
  ASSERT_EQ(ok.code, 200);
  EXPECT_NE(ok.body.find("\"verification_uri\":\"/auth/device\""), std::string::npos);
  EXPECT_NE(ok.body.find("\"expires_in\":600"), std::string::npos) << "a fake clock does not move";
  EXPECT_NE(ok.body.find("\"interval\":5"), std::string::npos);
  // The body was "{}", so "node" is the default name for a device that gives none.
  EXPECT_EQ(svc_->device_auth().Pending().at(0).node_name, "node");
  // Each oversized field is one byte over its bound: 254, 1025 and 65 bytes. An empty error text
  // matches any body, so the GET case checks the status alone.
  struct Case {
    std::string method, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "", 405, ""},
      {"POST", "", 400, "invalid json"},
      {"POST", R"({"node_name":")" + std::string(kMaxDeviceNodeNameBytes + 1, 'a') + "\"}", 400,
       "node_name too long"},
      {"POST", R"({"e2e_public_key":")" + std::string(kMaxDevicePublicKeyBytes + 1, 'k') + "\"}", 400,
       "e2e_public_key too long"},
      {"POST", R"({"os":")" + std::string(kMaxDevicePlatformBytes + 1, 'o') + "\"}", 400, "os too long"},
  };
  for (const Case& c : cases) {
    auto w = Call(c.method, "/v1/auth/device", c.body);
    EXPECT_EQ(w.code, c.status);
    EXPECT_NE(w.body.find(c.error), std::string::npos) << w.body;
  }
  // Starts at 1 because the first request of this test is still open: 1 + 4 reaches the cap of 5,
  // and the next call gets 429. That all four succeed also shows that the refused bodies above did
  // not count.
  for (size_t i = 1; i < kMaxOpenDeviceRequestsPerClient; ++i) ASSERT_EQ(Call("POST", "/v1/auth/device", "{}").code, 200);
  auto capped = Call("POST", "/v1/auth/device", "{}");
  EXPECT_EQ(capped.code, 429);
  EXPECT_EQ(capped.body, "{\"error\":\"too many pending device requests\"}\n");
}

// Follows one request through its life: pending, approved with the code typed in lower case,
// refused with 409 on a second approval, collected once, then gone. The last poll answers
// expired_token although the clock never moved, so a collected request looks the same to the
// device as an expired one.
TEST_F(DeviceHandlersTest, ApproveWithoutMinterPollsOnceThenExpiredToken) {
  auto created = svc_->device_auth().CreateRequest("laptop", "", "", "", "c");
  ASSERT_TRUE(created);
  std::string poll = R"({"device_code":")" + created->device_code + "\"}";
  EXPECT_NE(Call("POST", "/v1/auth/device/poll", poll).body.find("authorization_pending"), std::string::npos);
  EXPECT_EQ(Call("POST", "/v1/auth/device/approve", R"({"user_code":""})").code, 400);
  EXPECT_EQ(Call("POST", "/v1/auth/device/approve", R"({"user_code":"ZZZZ-9999"})").code, 404);
  std::string lower = created->user_code;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto approved = Call("POST", "/v1/auth/device/approve", R"({"user_code":")" + lower + "\"}");
  ASSERT_EQ(approved.code, 200) << approved.body;
  EXPECT_NE(approved.body.find("\"node_id\":\"node-3\""), std::string::npos);
  EXPECT_EQ(Call("POST", "/v1/auth/device/approve", R"({"user_code":")" + created->user_code + "\"}").code, 409);
  auto collected = Call("POST", "/v1/auth/device/poll", poll);
  EXPECT_NE(collected.body.find("\"token\":\"nt_abc\""), std::string::npos);
  auto gone = Call("POST", "/v1/auth/device/poll", poll);
  EXPECT_EQ(gone.code, 400);
  EXPECT_EQ(gone.body, "{\"error\":\"expired_token\"}\n");
}

// A general failure ends the request instead of reopening it: the poll gets 400 and the pending
// list is empty. The callback's own text, "store down", does not reach the client.
TEST_F(DeviceHandlersTest, FailedEnrolmentRemovesTheRequest) {
  fail_enroll_ = true;
  auto created = svc_->device_auth().CreateRequest("laptop", "", "", "", "c");
  ASSERT_TRUE(created);
  auto w = Call("POST", "/v1/auth/device/approve", R"({"user_code":")" + created->user_code + "\"}");
  EXPECT_EQ(w.code, 400);
  EXPECT_EQ(w.body, "{\"error\":\"enrollment failed\"}\n");
  EXPECT_EQ(Call("POST", "/v1/auth/device/poll", R"({"device_code":")" + created->device_code + "\"}").code, 400);
  EXPECT_EQ(Call("GET", "/v1/auth/device/pending", "").body, "[]\n");
}

// One key enrols one node: approvals of two devices with one key leave
// one node, and the refused device can be approved again with another key.
class OneUseMinter : public AuthKeyMinter {
 public:
  Status ConsumeAuthKey(std::string_view key, std::string_view) override {
    // insert reports false in second when the key is already in the set, so the first caller
    // spends it and later ones get the typed kConsumed error.
    if (!used.insert(std::string(key)).second) {
      return Fail(types::AuthKeyError(types::AuthKeyErrorKind::kConsumed, "auth_key already consumed"));
    }
    return Ok();
  }
  Result<MintedAuthKey> MintAuthKey(std::string_view, Duration, std::string_view, std::string_view) override {
    return Fail("unused");
  }
  // Both approvals see the key unused, as when they race.
  Result<MintedAuthKey> ValidateAuthKey(std::string_view) override { return MintedAuthKey{}; }
  std::set<std::string> used;
};

// Device a spends ak_1, so b's approval with the same key gets 403. The poll that follows answers
// authorization_pending, which shows that b's approval was undone, and ak_2 then enrols b through
// the same user code. Compare the general failure above, which removes the request.
TEST_F(DeviceHandlersTest, AKeySpentMeanwhileMakesNothingAndReopensTheRequest) {
  svc_->auth_key_minter = std::make_shared<OneUseMinter>();
  auto a = svc_->device_auth().CreateRequest("a", "", "", "", "c");
  auto b = svc_->device_auth().CreateRequest("b", "", "", "", "c");
  ASSERT_TRUE(a && b);
  auto approve = [&](const DeviceAuthRequest& req, const char* key) {
    return Call("POST", "/v1/auth/device/approve",
                R"({"user_code":")" + req.user_code + R"(","auth_key":")" + key + "\"}");
  };
  EXPECT_EQ(approve(*a, "ak_1").code, 200);
  auto second = approve(*b, "ak_1");
  EXPECT_EQ(second.code, 403);
  EXPECT_EQ(second.body, "auth_key already consumed\n");
  std::string poll = R"({"device_code":")" + b->device_code + "\"}";
  EXPECT_NE(Call("POST", "/v1/auth/device/poll", poll).body.find("authorization_pending"), std::string::npos);
  EXPECT_EQ(approve(*b, "ak_2").code, 200);
  EXPECT_NE(Call("POST", "/v1/auth/device/poll", poll).body.find("\"token\":\"nt_abc\""), std::string::npos);
}

}  // namespace
}  // namespace velnor::auth
