#include "meshca/rotation.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "meshca/keywrap.h"
#include "meshca/mesh_ca.h"
#include "meshca/testing_util.h"
#include "store/sqlite_db.h"

namespace velnor::meshca {
namespace {

using catest::Message;
using catest::TempDir;


const std::string kKEK = Base64Encode(std::string(32, '\x03'));

struct Rows {
  std::string cert, key, prev_cert, grace_until, rotated_at, prev_created, updated_at;
  int64_t seq = -1;
};

class MeshRotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<store::SQLiteDB>(dir_.File("side.db"));
    // A database from before rotations: no rotation_seq, no mesh_ca_prev.
    ASSERT_TRUE(db_->ExecScript(ctx_,
                                "CREATE TABLE mesh_ca (id INTEGER PRIMARY KEY CHECK (id = 1), cert TEXT NOT NULL, "
                                "key TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT (datetime('now')), "
                                "updated_at TEXT NOT NULL DEFAULT '2000-01-01 00:00:00');"));
    ca_ = *GenerateMeshCA(clock_);
    blob_ = *EncryptCAKeyV3(ca_->ca_key_pem(), kKEK);
    ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO mesh_ca (id, cert, key) VALUES (1, ?, ?)", {ca_->ca_cert_pem(), blob_}));
  }

  Rows Read() {
    Rows r;
    auto cur = db_->QueryRow(ctx_, "SELECT cert, key, rotation_seq, updated_at FROM mesh_ca WHERE id = 1");
    if (cur) {
      r.cert = *cur->Text(0);
      r.key = *cur->Text(1);
      r.seq = *cur->Int(2);
      r.updated_at = *cur->Text(3);
    }
    auto prev = db_->QueryRow(ctx_, "SELECT cert, grace_until, rotated_at, created_at FROM mesh_ca_prev WHERE id = 1");
    if (prev) {
      r.prev_cert = *prev->Text(0);
      r.grace_until = *prev->Text(1);
      r.rotated_at = *prev->Text(2);
      r.prev_created = *prev->Text(3);
    }
    return r;
  }

  FakeClock clock_{Time::Date(2026, 2, 10, 9, 0, 30, 999)};
  Context ctx_ = Context::Background();
  TempDir dir_;
  std::unique_ptr<store::SQLiteDB> db_;
  std::shared_ptr<const MeshCA> ca_;
  std::string blob_;
};

TEST_F(MeshRotationTest, PlanChecks) {
  struct Case {
    int days;
    std::string want;
  } cases[] = {
      {-1, "grace_days must be >= 0 (got -1)"},
      {366, "grace_days must be <= 365 (got 366; refusing to keep a stale CA for over a year)"},
      {365, ""},
      {0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Message(RotateMeshCA(ca_->ca_cert_pem(), ca_->ca_key_pem(), c.days, clock_)), c.want) << c.days;
  }
  auto zero = *RotateMeshCA(ca_->ca_cert_pem(), ca_->ca_key_pem(), 0, clock_);
  EXPECT_EQ(zero.grace_until, zero.rotated_at);
  EXPECT_EQ(zero.old_cert_pem, ca_->ca_cert_pem());
  EXPECT_NE(zero.new_cert_pem, zero.old_cert_pem);
  EXPECT_TRUE(LoadMeshCA(zero.new_cert_pem, zero.new_key_pem));
  EXPECT_TRUE(Message(RotateMeshCA("junk", ca_->ca_key_pem(), 7, clock_)).starts_with("load current CA: "));
}

TEST_F(MeshRotationTest, ApplyTwice) {
  ASSERT_TRUE(EnsureRotationSchema(db_.get()));
  ASSERT_TRUE(EnsureRotationSchema(db_.get()));  // the column already there counts as done
  EXPECT_EQ(Read().seq, 0);

  auto first = *RotateMeshCA(ca_->ca_cert_pem(), ca_->ca_key_pem(), 7, clock_);
  ASSERT_TRUE(ApplyMeshCARotation(db_.get(), &first, kKEK));
  Rows a = Read();
  EXPECT_EQ(a.seq, 1);
  EXPECT_EQ(a.cert, first.new_cert_pem);
  EXPECT_TRUE(a.key.starts_with("enc:v3:"));
  EXPECT_EQ(*DecryptCAKeyV3(a.key, kKEK), first.new_key_pem);
  EXPECT_NE(a.updated_at, "2000-01-01 00:00:00");
  EXPECT_EQ(a.prev_cert, ca_->ca_cert_pem());
  EXPECT_EQ(a.grace_until, "2026-02-17T09:00:30Z");
  EXPECT_EQ(a.rotated_at, "2026-02-10T09:00:30Z");

  clock_.Advance(Duration::Hours(24));
  auto second = *RotateMeshCA(a.cert, first.new_key_pem, 30, clock_);
  ASSERT_TRUE(ApplyMeshCARotation(db_.get(), &second, kKEK));
  Rows b = Read();
  EXPECT_EQ(b.seq, 2);
  EXPECT_EQ(b.cert, second.new_cert_pem);
  // Only the authority current before the second rotation stays trusted.
  EXPECT_EQ(b.prev_cert, first.new_cert_pem);
  EXPECT_EQ(b.grace_until, "2026-03-13T09:00:30Z");
  EXPECT_EQ(b.prev_created, a.prev_created);
}

TEST_F(MeshRotationTest, FailedApplyChangesNothing) {
  ASSERT_TRUE(EnsureRotationSchema(db_.get()));
  auto plan = *RotateMeshCA(ca_->ca_cert_pem(), ca_->ca_key_pem(), 7, clock_);
  Rows before = Read();

  // No KEK: the clear key would be stored; refused before any write.
  EXPECT_EQ(Message(ApplyMeshCARotation(db_.get(), &plan, "")),
            "new key is not v3+KEK encrypted (got prefix: -----BEGIN EC PR)");
  EXPECT_EQ(Message(ApplyMeshCARotation(db_.get(), &plan, "short")),
            "encrypt new CA key: decode kek: illegal base64 data at input byte 5");
  EXPECT_EQ(Message(ApplyMeshCARotation(db_.get(), nullptr, kKEK)), "nil rotation result");
  EXPECT_EQ(Message(ApplyMeshCARotation(nullptr, &plan, kKEK)), "nil db");

  // Without row 1 nothing would become current: the previous row written
  // in the same transaction is rolled back with it.
  ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM mesh_ca"));
  EXPECT_EQ(Message(ApplyMeshCARotation(db_.get(), &plan, kKEK)), "update mesh_ca: no mesh_ca row with id=1");
  EXPECT_FALSE(db_->QueryRow(ctx_, "SELECT cert FROM mesh_ca_prev"));
  EXPECT_EQ(before.prev_cert, "");
  EXPECT_EQ(Message(EnsureRotationSchema(nullptr)), "EnsureRotationSchema: nil db");
}

}  // namespace
}  // namespace velnor::meshca
