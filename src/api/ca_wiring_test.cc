// The API object builds the mesh and SSH certificate authorities over its
// store.
#include <gtest/gtest.h>

#include <filesystem>

#include "api/handler.h"
#include "base/encoding.h"
#include "core/http_testing.h"
#include "core/pem.h"
#include "meshca/ca_records.h"
#include "meshca/testing_util.h"

namespace velnor::api {
namespace {

// Runs the task on the calling thread before Submit returns, so hashing is finished when the call
// is and the tests need no waiting.
class InlineRunner : public auth::TaskRunner {
 public:
  bool Submit(std::function<void()> task) override {
    task();
    return true;
  }
};

struct Built {
  std::shared_ptr<store::HybridStore> store;
  std::unique_ptr<Handler> handler;
  // The handler works over the store, so it goes first and the store is closed after it. store is
  // still null when Build stopped before setting it.
  ~Built() {
    handler.reset();
    if (store) store->Close().IgnoreError("test cleanup");
  }
};

class CAWiringTest : public ::testing::Test {
 protected:
  // Fills b instead of returning a value because ASSERT_TRUE needs a void function. Every Build
  // within one test uses the same directory, so a second one opens the database and key file the
  // first left behind; the restart test depends on this.
  void Build(Built& b, std::string kek, bool with_records, bool require_kek = false,
             std::shared_ptr<DefaultGroups> groups = nullptr) {
    store::HybridStoreConfig c;
    c.sqlite_path = dir_.File("coordinator.db");
    c.ca_kek = std::move(kek);
    c.clock = &clock_;
    c.logger = std::make_shared<core::Logger>("coordinator", &sink_, &clock_);
    if (with_records) c.hooks.ca = std::make_shared<meshca::CARecords>();
    auto s = store::NewHybridStore(std::move(c));
    ASSERT_TRUE(s) << s.error().message();
    b.store = *s;
    HandlerServices services;
    services.clock = &clock_;
    services.hash_runner = std::make_shared<InlineRunner>();
    services.delay_scheduler = [](Duration, std::function<void()> fn) { fn(); };
    services.default_groups = std::move(groups);
    HandlerOptions opts;
    opts.require_ca_kek = require_kek;
    b.handler = NewHandlerWithOptions(b.store, "static-admin", "", {}, nullptr, &logger_, Duration(), opts, services);
  }
  // The search covers the whole quoted value of "msg", so a shorter name does not match by
  // accident: "mesh_ca" does not find a line for "mesh_ca_init_failed".
  bool Logged(std::string_view event) {
    for (const auto& l : sink_.Lines()) {
      if (l.find("\"msg\":\"" + std::string(event) + "\"") != std::string::npos) return true;
    }
    return false;
  }
  // Calls the mesh CA handler directly and not through the mux, so no route guard takes part and
  // the status is the handler's own.
  int GetMeshCA(const Handler& h) {
    core::http::testing::ResponseRecorder w;
    auto r = core::http::testing::NewRequest("GET", "/v1/mesh-ca");
    h.meshCAHandlers().HandleMeshCA(w, r);
    return w.code;
  }

  // clock_ and sink_ are declared before logger_, which is given their addresses: members are
  // built in this order and destroyed in reverse, so both outlive it.
  FakeClock clock_;
  catest::TempDir dir_;
  core::MemorySink sink_;
  core::Logger logger_{"coordinator", &sink_, &clock_};
  // A key of 32 equal bytes, passed as its 44 characters of base64, because the configuration
  // takes the key as text.
  const std::string kek_ = Base64Encode(std::string(32, '\x0c'));
};

TEST_F(CAWiringTest, BuildsBothAuthoritiesAndKeepsThemAcrossRestarts) {
  std::string ca_cert, ssh_line;
  {
    // The inner block ends the first handler and closes its store before the second Build opens
    // the same file, as a restart would.
    Built b;
    Build(b, kek_, true);
    ASSERT_TRUE(b.handler->meshCAService());
    EXPECT_EQ(GetMeshCA(*b.handler), 200);
    ASSERT_TRUE(b.handler->sshca().ca);
    EXPECT_EQ(b.handler->sshca().rotation_id, 0);
    EXPECT_TRUE(std::filesystem::exists(dir_.File("sshca.key")));
    // Both values are copied into strings outside the block, since the authorities they come from
    // are gone when it ends.
    ca_cert = b.handler->meshCAService()->ca()->ca_cert_pem();
    ssh_line = b.handler->sshca().PublicKeyLine();
    // Trust health is built over both and refreshed once.
    auto view = b.handler->trustHealth().registry().Snapshot();
    EXPECT_EQ(view.current_ca_id, core::CAIdentityFromPEM(ca_cert));
    EXPECT_EQ(view.sshca_key_id, b.handler->sshca().KeyID());
  }
  Built again;
  Build(again, kek_, true);
  ASSERT_TRUE(again.handler->meshCAService());
  // Equality shows that the authority was loaded again: a newly generated one would have another
  // key, and so another certificate.
  EXPECT_EQ(again.handler->meshCAService()->ca()->ca_cert_pem(), ca_cert);
  EXPECT_EQ(again.handler->sshca().PublicKeyLine(), ssh_line);
}

TEST_F(CAWiringTest, WithoutAuthoritiesTheRoutesSay503) {
  Built b;
  Build(b, "", true, /*require_kek=*/true);
  // No KEK: the mesh CA refuses to store its key, and under require-ca-kek
  // the SSH CA writes no clear key either.
  EXPECT_FALSE(b.handler->meshCAService());
  // The log line shows that building the mesh CA was tried and failed, which a null service alone
  // would not tell.
  EXPECT_TRUE(Logged("mesh_ca_init_failed"));
  EXPECT_EQ(GetMeshCA(*b.handler), 503);
  EXPECT_FALSE(b.handler->sshca().ca);
  EXPECT_EQ(b.handler->sshca().PublicKeyLine(), "");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("sshca.key")));
  auto view = b.handler->trustHealth().registry().Snapshot();
  EXPECT_EQ(view.current_ca_id, "");
  EXPECT_EQ(view.sshca_key_id, "");
}


// The whole construction order, with the certificate authorities present
// and absent: the same steps in the same order, absent ones marked, and the
// registry refreshed after both authorities (empty ids without them).
TEST_F(CAWiringTest, ConstructionOrderWithSubServicesPresentAndAbsent) {
  // Gives the expected step list. cas marks three entries, the SSH gateway and the two
  // authorities; groups marks both "default_groups" entries, since that step runs twice. For
  // example, order(true, false) differs from order(true, true) in those two entries only.
  // "resources" and "bootstrap_token" are expected absent in every case here. A step added to the
  // construction must be added here at the same position.
  auto order = [](bool cas, bool groups) {
    using S = Handler::ConstructionStep;
    return std::vector<S>{{"remote_ssh_gateway", cas}, {"auth_service", true}, {"mesh_ca", cas},
                          {"sshca", cas},                {"trust_health", true}, {"default_groups", groups},
                          {"policy", true},              {"firewall", true},     {"threat", true},
                          {"peers", true},
                          {"nodes", true},              {"agent_callbacks", true}, {"monitoring", true},
                          {"users", true},               {"resources", false},   {"system", true},
                          {"relays", true},             {"relay_health", true}, {"bootstrap_token", false},
                          {"default_groups", groups},
                          {"janitors", true},            {"waf_reload", true}};
  };
  {
    Built b;
    Build(b, kek_, true);
    EXPECT_EQ(b.handler->construction(), order(true, true));
    EXPECT_NE(b.handler->trustHealth().registry().Snapshot().current_ca_id, "");
  }
  {
    // This uses the directory of the build above, now without a key-encryption key, so authorities
    // stored by an earlier run must count as absent too.
    Built absent;
    Build(absent, "", true, /*require_kek=*/true);
    EXPECT_EQ(absent.handler->construction(), order(false, true));
    EXPECT_EQ(absent.handler->trustHealth().registry().Snapshot().current_ca_id, "");
  }
  // A group store that cannot make the "All" group: both seeding steps
  // absent.
  class NoAllGroup : public DefaultGroups {
   public:
    // The empty id is how a group store reports that it has no "All" group.
    std::string EnsureAllGroup() override { return ""; }
    void EnsureDefaultPolicy(std::string_view) override {}
  };
  Built groups;
  Build(groups, kek_, true, false, std::make_shared<NoAllGroup>());
  EXPECT_EQ(groups.handler->construction(), order(true, false));
}

}  // namespace
}  // namespace velnor::api
