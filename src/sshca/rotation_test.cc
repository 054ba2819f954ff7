/*
 * Runs rotations against real SQLite and key files in a temporary directory, covering planning,
 * applying, failed writes and a crash in mid-write. The fixture starts each test with empty
 * rotation tables and a clear key file; tests plan with RotateSSHCA, apply the plan, then compare
 * the table contents and the key on disk. The last two tests need no fixture: one checks the id
 * arithmetic alone, the other reads through a whole store.
 */
#include "sshca/rotation.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/encoding.h"
#include "meshca/testing_util.h"
#include "sshca/keyfile.h"
#include "store/hybrid_store.h"
#include "store/sqlite_db.h"

namespace velnor::sshca {
namespace {

using catest::Message;
using catest::TempDir;


// Fixed, so a file wrapped in one step can be opened in the next.
const std::string kKEK = Base64Encode(std::string(32, '\x09'));

class SSHCARotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<store::SQLiteDB>(dir_.File("side.db"));
    ASSERT_TRUE(EnsureSSHCASchema(db_.get()));
    ASSERT_TRUE(EnsureSSHCASchema(db_.get()));  // repeatable
    current_ = *NewSSHCA(clock_);
    path_ = dir_.File("sshca.key");
    ASSERT_TRUE(SaveEncryptedToFile(current_.get(), path_, ""));  // a clear file, as before a migration
  }

  // Dereferences without checking, so db_ must be open; the crash test reopens it before calling
  // this.
  RotationRecord Record() { return *ReadRotationRecord(db_.get()); }
  // Gives the error as text when loading fails, so a comparison shows the cause. It also works on
  // a clear file, although it always passes the KEK.
  std::string FileLine() {
    auto ca = LoadSSHCAFromFile(path_, kKEK);
    return ca ? (*ca)->PublicKeyLine() : "unreadable: " + ca.error().message();
  }

  // A fixed start lets the tests compare stored times as exact strings; the 500 below the second
  // shows that the stored form drops fractions.
  FakeClock clock_{Time::Date(2026, 5, 1, 8, 30, 15, 500)};
  // Members are destroyed in reverse order, so the database handle goes before the directory that
  // holds its file.
  TempDir dir_;
  std::unique_ptr<store::SQLiteDB> db_;
  std::shared_ptr<const SSHCA> current_;
  std::string path_;
};

// 63 bytes, -1 and 366 each lie one step outside the limits, while 365 is the last value allowed;
// an empty want stands for success.
TEST_F(SSHCARotationTest, PlanChecks) {
  std::string key = current_->PrivateKeyBytes();
  struct Case {
    std::string key;
    int days;
    std::string want;
  } cases[] = {
      {key.substr(1), 7, "invalid current SSHCA private key size: got 63 want 64"},
      {key, -1, "graceDays must be >= 0, got -1"},
      {key, 366, "graceDays must be <= 365, got 366"},
      {key, 365, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Message(RotateSSHCA(c.key, c.days, clock_)), c.want) << c.days;
  auto zero = RotateSSHCA(key, 0, clock_);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->grace_until, zero->rotated_at);
  EXPECT_EQ(zero->rotated_at, clock_.Now());
  EXPECT_EQ(zero->old_cert, current_->PublicKeyLine());
  EXPECT_NE(zero->new_cert, zero->old_cert);
  EXPECT_EQ(zero->new_private_key.size(), 64u);
  // Loading the returned bytes again proves that the new private key and the new public line
  // belong together.
  EXPECT_EQ((*LoadSSHCA(zero->new_private_key))->PublicKeyLine(), zero->new_cert);
}

TEST_F(SSHCARotationTest, ApplyTwice) {
  EXPECT_EQ(Record().rotation_id, 0);
  // The key is read back from disk as a real rotation would do it: clear this time, wrapped in the
  // second round.
  auto first = *RotateSSHCA(*ReadSSHCAFromFileForRotation(path_, kKEK), 7, clock_);
  ASSERT_TRUE(ApplySSHCARotation(db_.get(), path_, &first, kKEK));
  EXPECT_EQ(Record().rotation_id, 1);
  EXPECT_EQ(Record().prev_cert, current_->PublicKeyLine());
  // The clear file was replaced by the new key, wrapped.
  EXPECT_TRUE(catest::ReadAllFile(path_).starts_with("enc:sshca-file:v1:"));
  EXPECT_EQ(FileLine(), first.new_cert);
  auto row = db_->QueryRow(Context::Background(), "SELECT grace_until, rotated_at FROM sshca_prev WHERE id = 1");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row->Text(0), "2026-05-08T08:30:15Z");
  EXPECT_EQ(*row->Text(1), "2026-05-01T08:30:15Z");
  // This column is filled from the system clock, not clock_, so it can only be compared with its
  // own earlier value.
  auto created = *db_->QueryRow(Context::Background(), "SELECT created_at FROM sshca_prev")->Text(0);

  clock_.Advance(Duration::Hours(48));
  auto second = *RotateSSHCA(*ReadSSHCAFromFileForRotation(path_, kKEK), 30, clock_);
  ASSERT_TRUE(ApplySSHCARotation(db_.get(), path_, &second, kKEK));
  EXPECT_EQ(Record().rotation_id, 2);
  // The second rotation overwrites the first one's record, so the line of current_ is no longer
  // stored.
  EXPECT_EQ(Record().prev_cert, first.new_cert);
  EXPECT_EQ(FileLine(), second.new_cert);
  EXPECT_EQ(*db_->QueryRow(Context::Background(), "SELECT count(*) FROM sshca_prev")->Int(0), 1);
  EXPECT_EQ(*db_->QueryRow(Context::Background(), "SELECT created_at FROM sshca_prev")->Text(0), created);
}

// Each call spoils one argument and leaves the rest valid, so the message must come from that
// argument's check. The counter at the end shows that none of them reached the tables.
TEST_F(SSHCARotationTest, ApplyArgumentChecks) {
  auto plan = *RotateSSHCA(current_->PrivateKeyBytes(), 7, clock_);
  RotationResult short_key = plan;
  short_key.new_private_key.pop_back();
  RotationResult no_old = plan;
  no_old.old_cert.clear();
  EXPECT_EQ(Message(ApplySSHCARotation(nullptr, path_, &plan, kKEK)), "ApplySSHCARotation: nil db");
  EXPECT_EQ(Message(ApplySSHCARotation(db_.get(), "", &plan, kKEK)), "ApplySSHCARotation: empty sshcaPath");
  EXPECT_EQ(Message(ApplySSHCARotation(db_.get(), path_, nullptr, kKEK)), "ApplySSHCARotation: nil result");
  EXPECT_EQ(Message(ApplySSHCARotation(db_.get(), path_, &short_key, kKEK)),
            "ApplySSHCARotation: invalid new private key size: got 63 want 64");
  EXPECT_EQ(Message(ApplySSHCARotation(db_.get(), path_, &no_old, kKEK)), "ApplySSHCARotation: empty old cert");
  EXPECT_EQ(Record().rotation_id, 0);
}

// A key file that cannot be written leaves the counter where it was: no
// agent is told of a rotation whose key does not exist.
TEST_F(SSHCARotationTest, FailedKeyWriteChangesNothing) {
  auto plan = *RotateSSHCA(current_->PrivateKeyBytes(), 7, clock_);
  // The parent of this path is a regular file, so creating the directory fails even for a user
  // whom permissions would not stop.
  std::string blocked = dir_.Write("not-a-dir", "x") + "/sshca.key";
  Status st = ApplySSHCARotation(db_.get(), blocked, &plan, kKEK);
  ASSERT_FALSE(st);
  // This prefix places the failure in the save, after both table writes were staged, so the zero
  // counter below proves the rollback.
  EXPECT_TRUE(st.error().message().starts_with("write new SSHCA to file: create sshca dir")) << Message(st);
  EXPECT_TRUE(st.error().message().ends_with("(nothing was changed)"));
  EXPECT_EQ(Record().rotation_id, 0);
  EXPECT_EQ(Record().prev_cert, "");
}

// A rotation that dies between writing the new key and renaming it leaves
// the old key usable and the side store unrotated.
TEST_F(SSHCARotationTest, CrashBeforeRenameChangesNothing) {
  auto plan = *RotateSSHCA(current_->PrivateKeyBytes(), 7, clock_);
  // An SQLite connection must not be carried across fork, so the parent closes its own first and
  // each process opens a new one.
  db_->Close().value();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    store::SQLiteDB db(dir_.File("side.db"));
    // The child dies with its transaction still open and the new key not yet renamed into place.
    // Exit code 0 can come only from this hook, as falling through gives 3, so the parent knows
    // the intended point was reached.
    testing::SetBeforeRenameHook([](const std::string&) { ::_exit(0); });
    ApplySSHCARotation(&db, path_, &plan, kKEK).IgnoreError("the hook ends the child before it returns");
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  db_ = std::make_unique<store::SQLiteDB>(dir_.File("side.db"));
  EXPECT_EQ(Record().rotation_id, 0);
  EXPECT_EQ(FileLine(), current_->PublicKeyLine());
}

// A key that is not the recorded retired one, such as k9 beside k2, takes the counter unchanged.
TEST(SSHCARotationIDTest, BelongsToLoadedKey) {
  struct Case {
    RotationRecord rec;
    std::string loaded;
    int64_t want;
  } cases[] = {
      {{0, ""}, "k0", 0},
      {{1, "k0"}, "k1", 1},
      {{1, "k0"}, "k0", 0},  // the key file still holds the retired key
      {{3, "k2"}, "k2", 2},
      {{3, "k2"}, "k9", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(RotationIDForKey(c.rec, c.loaded), c.want) << c.loaded;
}

TEST(SSHCARotationStoreTest, ReadsThroughARunningStore) {
  TempDir dir;
  store::HybridStoreConfig c;
  c.sqlite_path = dir.File("coordinator.db");
  auto s = store::NewHybridStore(std::move(c));
  ASSERT_TRUE(s) << Message(s);
  EXPECT_EQ(ReadRotationRecord(**s)->rotation_id, 0);
  // EnsureSSHCASchema is not called here, so the insert succeeds only if opening the store created
  // the tables. 'g' and 'r' are no real times, which does no harm because the reader selects only
  // cert.
  ASSERT_TRUE((*s)->sqlite()->Exec(Context::Background(),
                                   "INSERT INTO sshca_prev (id, cert, grace_until, rotated_at) VALUES (1, 'k1', 'g', 'r')"));
  ASSERT_TRUE((*s)->sqlite()->Exec(Context::Background(), "INSERT INTO sshca_rotation (id, rotation_id) VALUES (1, 2)"));
  auto rec = ReadRotationRecord(**s);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->rotation_id, 2);
  EXPECT_EQ(rec->prev_cert, "k1");
  (*s)->Close().IgnoreError("test cleanup");
}

}  // namespace
}  // namespace velnor::sshca
