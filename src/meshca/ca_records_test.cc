#include "meshca/ca_records.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "meshca/keywrap.h"
#include "meshca/testing_util.h"
#include "metrics/self_metrics.h"
#include "store/snapshot.h"
#include "store/store_config_ops.h"

namespace velnor::meshca {
namespace {

using catest::Message;
using catest::TempDir;


const std::string kKEK = Base64Encode(std::string(32, '\x01'));
const std::string kOtherKEK = Base64Encode(std::string(32, '\x02'));

class CARecordsTest : public ::testing::Test {
 protected:
  // A store over the test's SQLite file, with its own records (as a
  // restarted coordinator has).
  std::shared_ptr<store::HybridStore> Open(std::string kek) {
    records_ = std::make_shared<CARecords>();
    store::HybridStoreConfig c;
    c.sqlite_path = dir_.File("coordinator.db");
    c.api_token = "internal-token";
    c.ca_kek = std::move(kek);
    c.clock = &clock_;
    c.logger = std::make_shared<core::Logger>("coordinator", &sink_, &clock_);
    c.hooks.ca = records_;
    auto s = store::NewHybridStore(std::move(c));
    EXPECT_TRUE(s) << Message(s);
    store_ = s ? *s : nullptr;
    return store_;
  }
  void TearDown() override {
    if (store_) store_->Close().IgnoreError("test cleanup");
  }
  std::string RowKey() {
    auto row = store_->sqlite()->QueryRow(Context::Background(), "SELECT key FROM mesh_ca WHERE id = 1");
    return row ? *row->Text(0) : "<no row>";
  }
  void SetRowKey(const std::string& key) {
    ASSERT_TRUE(store_->sqlite()->Exec(Context::Background(), "UPDATE mesh_ca SET key = ? WHERE id = 1", {key}));
  }
  Result<std::shared_ptr<MeshCAService>> Service() {
    MeshCAServiceOptions o;
    o.clock = &clock_;
    o.metrics = &metrics_;
    return MeshCAService::New(std::make_shared<HybridCAStore>(store_, records_), o);
  }

  FakeClock clock_{Time::Date(2026, 6, 1)};
  TempDir dir_;
  core::MemorySink sink_;
  metrics::EnhancedMetrics metrics_;
  std::shared_ptr<CARecords> records_;
  std::shared_ptr<store::HybridStore> store_;
};

TEST_F(CARecordsTest, FirstStartCreatesThenLoads) {
  Open(kKEK);
  auto none = records_->GetMeshCA(*store_);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->cert, "");
  EXPECT_EQ(none->key, "");
  auto svc = Service();
  ASSERT_TRUE(svc) << Message(svc);
  std::string stored = RowKey();
  EXPECT_TRUE(stored.starts_with("enc:v3:"));
  EXPECT_EQ(*DecryptCAKeyV3(stored, kKEK), (*svc)->ca()->ca_key_pem());

  // A restart loads the same authority and leaves the row alone.
  store_->Close().IgnoreError("the restart below is what is checked");
  Open(kKEK);
  auto again = Service();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->ca()->ca_cert_pem(), (*svc)->ca()->ca_cert_pem());
  EXPECT_EQ(RowKey(), stored);
  EXPECT_EQ(records_->GetMeshCARotationSeq(*store_), 0);
}

// The snapshot saves the key in the wrapped form already stored: no new
// wrap (64 MiB of Argon2id) per save.
TEST_F(CARecordsTest, SnapshotKeepsStoredWrap) {
  Open(kKEK);
  ASSERT_TRUE(Service());
  std::string stored = RowKey();
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(store::SaveSnapshot(*store_));
    auto row = store_->sqlite()->QueryRow(Context::Background(), "SELECT data FROM snapshots WHERE id = 1");
    ASSERT_TRUE(row);
    store::StoreSnapshot snap;
    ASSERT_TRUE(json::Decode(*row->Text(0), snap));
    EXPECT_EQ(snap.mesh_ca_key, stored);
  }
}

TEST_F(CARecordsTest, RefusedRowsAreLeftAlone) {
  Open(kKEK);
  auto svc = Service();
  ASSERT_TRUE(svc);
  std::string pem = (*svc)->ca()->ca_key_pem();
  struct Case {
    const char* name;
    std::string row_key;
    std::string kek;
    std::string want_prefix;
  } cases[] = {
      {"plaintext", pem, kKEK, "mesh CA key in mesh_ca table is plaintext"},
      {"legacy v2", *EncryptCAKey(pem, "internal-token"), kKEK, "mesh CA key in mesh_ca table is plaintext"},
      {"wrong kek", *EncryptCAKeyV3(pem, kKEK), kOtherKEK,
       "decrypt mesh CA key with KEK: decrypt v3: cipher: message authentication failed (the KEK file at "
       "/etc/velnor/coordinator.kek may be wrong or corrupted)"},
      {"blank kek", *EncryptCAKeyV3(pem, kKEK), "  ",
       "mesh CA key is v3-encrypted but the KEK is not loaded (VELNOR_COORDINATOR_CA_KEK is empty)"},
  };
  for (const auto& c : cases) {
    SetRowKey(c.row_key);
    store_->Close().IgnoreError("the reopen below is what is checked");
    Open(c.kek);
    for (int attempt = 0; attempt < 2; attempt++) {  // nothing is cached: the second read fails the same way
      auto got = records_->GetMeshCA(*store_);
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().message().starts_with(c.want_prefix)) << c.name << ": " << got.error().message();
    }
    auto built = Service();
    ASSERT_FALSE(built) << c.name;
    EXPECT_TRUE(built.error().message().starts_with("load mesh ca: ")) << c.name;
    EXPECT_EQ(RowKey(), c.row_key) << c.name;
  }
}

TEST_F(CARecordsTest, SetMeshCA) {
  Open(kKEK);
  auto svc = *Service();
  auto other = *GenerateMeshCA(clock_);
  // After a write the next read goes to the row and finds the new key (the
  // blob it wrote, so without unwrapping it again).
  ASSERT_TRUE(records_->SetMeshCA(*store_, other->ca_cert_pem(), other->ca_key_pem()));
  auto got = records_->GetMeshCA(*store_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->cert, other->ca_cert_pem());
  EXPECT_EQ(got->key, other->ca_key_pem());

  // An "enc:v3:" key is stored as given; an empty key stays empty.
  std::string blob = *EncryptCAKeyV3(svc->ca()->ca_key_pem(), kKEK);
  ASSERT_TRUE(records_->SetMeshCA(*store_, svc->ca()->ca_cert_pem(), blob));
  EXPECT_EQ(RowKey(), blob);
  ASSERT_TRUE(records_->SetMeshCA(*store_, "cert", ""));
  EXPECT_EQ(RowKey(), "");
  auto empty = records_->GetMeshCA(*store_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->key, "");

  // Without a KEK nothing is stored, not even an empty key.
  store_->Close().IgnoreError("test cleanup");
  Open(" \t");
  auto refused = records_->SetMeshCA(*store_, "cert2", "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("SetMeshCA: KEK is not loaded"));
  auto row = store_->sqlite()->QueryRow(Context::Background(), "SELECT cert FROM mesh_ca WHERE id = 1");
  EXPECT_EQ(*row->Text(0), "cert");
}

TEST_F(CARecordsTest, MissingRowAndCounters) {
  Open(kKEK);
  ASSERT_TRUE(store_->sqlite()->Exec(Context::Background(), "DELETE FROM mesh_ca"));
  auto got = records_->GetMeshCA(*store_);
  ASSERT_TRUE(got) << Message(got);
  EXPECT_EQ(got->cert, "");
  EXPECT_EQ(records_->GetMeshCARotationSeq(*store_), 0);
  EXPECT_EQ(records_->GetSSHCARotationID(*store_), 0);
  ASSERT_TRUE(store_->sqlite()->Exec(Context::Background(),
                                     "INSERT INTO mesh_ca (id, cert, key, rotation_seq) VALUES (1, '', '', 4)"));
  ASSERT_TRUE(store_->sqlite()->Exec(Context::Background(),
                                     "INSERT INTO sshca_rotation (id, rotation_id) VALUES (1, 3)"));
  EXPECT_EQ(records_->GetMeshCARotationSeq(*store_), 4);
  EXPECT_EQ(records_->GetSSHCARotationID(*store_), 3);
}

TEST_F(CARecordsTest, PreviousAuthority) {
  Open(kKEK);
  EXPECT_FALSE(records_->GetMeshCAPrev(*store_).found);
  struct Case {
    std::string grace;
    Time want;
  } cases[] = {
      {"2026-06-08T00:00:00Z", Time::Date(2026, 6, 8)},
      {"2026-06-08T02:00:00+02:00", Time::Date(2026, 6, 8)},
      {"not a time", Time()},
      {" 2026-06-08T00:00:00Z", Time()},  // not trimmed
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->sqlite()->Exec(
        Context::Background(),
        "INSERT OR REPLACE INTO mesh_ca_prev (id, cert, grace_until, rotated_at) VALUES (1, 'old', ?, 'x')",
        {c.grace}));
    PreviousMeshCA prev = records_->GetMeshCAPrev(*store_);
    EXPECT_TRUE(prev.found) << c.grace;
    EXPECT_EQ(prev.cert, "old");
    EXPECT_EQ(prev.grace_until, c.want) << c.grace;
  }
}

TEST_F(CARecordsTest, TrustRemediationWindow) {
  Open(kKEK);
  EXPECT_TRUE(records_->TrustRemediationUntil(*store_).IsZero());
  EXPECT_FALSE(records_->IsTrustRemediationActive(*store_));
  struct Case {
    std::string value;
    Time want;
    bool active;
  } cases[] = {
      {"  2026-06-02T00:00:00Z\n", Time::Date(2026, 6, 2), true},
      {"2026-06-01T02:00:00.5+02:00", Time::Date(2026, 6, 1, 0, 0, 0, 500000000), true},
      {"2026-06-01T00:00:00Z", Time::Date(2026, 6, 1), false},  // now itself is outside
      {"2026-05-01T00:00:00Z", Time::Date(2026, 5, 1), false},
      {"soon", Time(), false},
      {"   ", Time(), false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store::SetSQLiteConfig(*store_, kTrustRemediationKey, c.value));
    EXPECT_EQ(records_->TrustRemediationUntil(*store_), c.want) << c.value;
    EXPECT_EQ(records_->IsTrustRemediationActive(*store_), c.active) << c.value;
  }
  ASSERT_TRUE(records_->SetTrustRemediationUntil(*store_, Time::Date(2026, 9, 20, 2).WithOffset(7200).Add(
                                                              Duration::Milliseconds(250))));
  EXPECT_EQ(*store::GetSQLiteConfig(*store_, kTrustRemediationKey), "2026-09-20T02:00:00Z");
  ASSERT_TRUE(records_->SetTrustRemediationUntil(*store_, Time()));
  EXPECT_FALSE(store::GetSQLiteConfig(*store_, kTrustRemediationKey));
  ASSERT_TRUE(records_->SetTrustRemediationUntil(*store_, Time()));  // clearing twice is fine
}

}  // namespace
}  // namespace velnor::meshca
