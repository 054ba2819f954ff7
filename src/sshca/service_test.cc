/*
 * Starts the SSH CA repeatedly on one temporary directory, as restarts of a service would, and
 * checks the resulting key, the rotation id, the files and the logged events. The database and key
 * file last from one Init to the next within a test, while the log is cleared each time. Two tests
 * stand apart from that pattern: one keeps the key in memory, and one calls the public key route
 * directly.
 */
#include "sshca/service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/encoding.h"
#include "core/http_testing.h"
#include "meshca/testing_util.h"
#include "sshca/keyfile.h"
#include "store/sqlite_db.h"

namespace velnor::sshca {
namespace {

using catest::ReadAllFile;
using catest::TempDir;
namespace http = core::http;

const std::string kKEK = Base64Encode(std::string(32, '\x0a'));

class SSHCAInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<store::SQLiteDB>(dir_.File("coordinator.db"));
    ASSERT_TRUE(EnsureSSHCASchema(db_.get()));
  }

  // Acts as one start of the service. Clearing the sink first means Events and Logged describe
  // this start alone.
  SSHCAState Init(std::string kek, bool require = false) {
    sink_.Clear();
    InitOptions o;
    o.sqlite_path = dir_.File("coordinator.db");
    o.kek = std::move(kek);
    o.require_kek = require;
    // Reads the database at each start, so a rotation applied between two Init calls is seen by
    // the second.
    o.rotation_record = [this] { return ReadRotationRecord(db_.get()); };
    o.logger = std::make_shared<core::Logger>("coordinator", &sink_);
    return InitSSHCA(o);
  }
  // The events logged by the last Init, in order.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const auto& line : sink_.Lines()) {
      // The marker is 7 characters long, so the name begins at at + 7 and runs to the next quote.
      // In {"msg":"ab"} at is 1, the name starts at 8, the quote is at 10, and the length is 10 -
      // 1 - 7 = 2.
      size_t at = line.find("\"msg\":\"");
      out.push_back(line.substr(at + 7, line.find('"', at + 7) - at - 7));
    }
    return out;
  }
  std::string Logged() {
    std::string all;
    for (const auto& l : sink_.Lines()) all += l;
    return all;
  }
  // Has to name the file that InitSSHCA derives from the database path; tests that write a key
  // here depend on it being picked up.
  std::string KeyPath() { return dir_.File("sshca.key"); }

  TempDir dir_;
  core::MemorySink sink_;
  std::unique_ptr<store::SQLiteDB> db_;
};

TEST_F(SSHCAInitTest, CreatesOnceThenLoads) {
  SSHCAState first = Init(kKEK);
  ASSERT_TRUE(first.ca);
  EXPECT_EQ(Events(), (std::vector<std::string>{"sshca_persisted", "sshca_initialized"}));
  // A clear file would be 64 bytes, so the larger size shows that the key was wrapped.
  EXPECT_EQ(ReadAllFile(KeyPath()).size(), 162u);
  EXPECT_EQ(first.rotation_id, 0);

  SSHCAState second = Init(kKEK);
  ASSERT_TRUE(second.ca);
  // Every new key differs, so an equal public line proves that the second start loaded the first
  // one's key.
  EXPECT_EQ(second.PublicKeyLine(), first.PublicKeyLine());
  EXPECT_EQ(second.KeyID(), first.KeyID());
  EXPECT_EQ(Events(), (std::vector<std::string>{"sshca_loaded_from_disk", "sshca_initialized"}));
  EXPECT_NE(Logged().find("\"encryption\":\"encrypted\""), std::string::npos);
}

TEST_F(SSHCAInitTest, ClearKeyFileWarnsAtEveryStart) {
  SSHCAState created = Init("");
  ASSERT_TRUE(created.ca);
  EXPECT_EQ(ReadAllFile(KeyPath()).size(), 64u);
  EXPECT_EQ(Events(), (std::vector<std::string>{"sshca_persisted", "sshca_plaintext_key_file", "sshca_initialized"}));
  // A KEK configured later does not make the clear file encrypted.
  SSHCAState loaded = Init(kKEK);
  ASSERT_TRUE(loaded.ca);
  EXPECT_EQ(loaded.PublicKeyLine(), created.PublicKeyLine());
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"sshca_loaded_from_disk", "sshca_plaintext_key_file", "sshca_initialized"}));
  // The second start had a KEK, yet the log must report the file as clear, because the text
  // follows what was read from disk.
  EXPECT_NE(Logged().find("plaintext (--ca-kek not set"), std::string::npos);
  EXPECT_EQ(ReadAllFile(KeyPath()).size(), 64u);  // never rewritten by a load
}

// Covers files that are malformed, locked or forbidden, and a missing file that may not be
// replaced by a clear one. A single trailing newline is enough to make a clear key unusable.
TEST_F(SSHCAInitTest, FailsClosed) {
  auto ca = *NewSSHCA();
  struct Case {
    const char* name;
    std::string file;  // written as the key file unless empty
    std::string kek;
    bool require;
    // Text looked for in the log, to prove that the intended check refused the start and not
    // another.
    std::string error_part;
  } cases[] = {
      {"65 bytes", ca->PrivateKeyBytes() + "\n", "", false, "plaintext but length is 65"},
      {"wrapped, no kek", *KeyFileText(ca->PrivateKeyBytes(), kKEK), "", false, "no kek source was provided"},
      {"wrapped, other kek", *KeyFileText(ca->PrivateKeyBytes(), kKEK), Base64Encode(std::string(32, 'z')), false,
       "gcm open"},
      {"clear under require-ca-kek", ca->PrivateKeyBytes(), kKEK, true, "require-ca-kek is set"},
      {"missing, require-ca-kek without kek", "", "", true, "no key-encryption key"},
  };
  for (const auto& c : cases) {
    // Clears away the previous case's file; the last case needs the path to be empty.
    std::filesystem::remove(KeyPath());
    if (!c.file.empty()) dir_.Write("sshca.key", c.file);
    SSHCAState st = Init(c.kek, c.require);
    EXPECT_FALSE(st.ca) << c.name;
    EXPECT_EQ(st.PublicKeyLine(), "");
    // The list must hold this one event, which rules out that a key was also loaded, saved or
    // announced.
    EXPECT_EQ(Events(), std::vector<std::string>{"sshca_load_failed_fail_closed"}) << c.name;
    EXPECT_NE(Logged().find(c.error_part), std::string::npos) << c.name << ": " << Logged();
    // Nothing was generated or written.
    EXPECT_EQ(std::filesystem::exists(KeyPath()) ? ReadAllFile(KeyPath()) : "", c.file) << c.name;
  }
}

// Default options also leave out the logger, the KEK and the rotation record, so this start shows
// that all of them are optional. Two different keys prove that nothing was shared through a file.
TEST_F(SSHCAInitTest, EmptyStorePathKeepsKeyInMemory) {
  InitOptions o;
  SSHCAState a = InitSSHCA(o);
  SSHCAState b = InitSSHCA(o);
  ASSERT_TRUE(a.ca && b.ca);
  EXPECT_NE(a.PublicKeyLine(), b.PublicKeyLine());
}

// Replies carry the rotation id of the key the service loaded: a rotation
// made while it runs changes neither until the next start.
TEST_F(SSHCAInitTest, RotationIDBelongsToLoadedKey) {
  SSHCAState before = Init(kKEK);
  ASSERT_TRUE(before.ca);
  auto plan = *RotateSSHCA(*ReadSSHCAFromFileForRotation(KeyPath(), kKEK), 7);
  ASSERT_TRUE(ApplySSHCARotation(db_.get(), KeyPath(), &plan, kKEK));
  // The state was built before the rotation and is not refreshed by it, so the running service
  // still pairs the old key with the old id.
  EXPECT_EQ(before.rotation_id, 0);
  EXPECT_EQ(before.PublicKeyLine(), plan.old_cert);

  SSHCAState after = Init(kKEK);
  EXPECT_EQ(after.rotation_id, 1);
  EXPECT_EQ(after.PublicKeyLine(), plan.new_cert);

  // Had the key file kept the retired key, its own id would be reported.
  dir_.Write("sshca.key", *KeyFileText(before.ca->PrivateKeyBytes(), kKEK));
  // The tables still say counter 1 with this key as the retired one, so the id comes out as 1 - 1
  // = 0.
  SSHCAState stale = Init(kKEK);
  EXPECT_EQ(stale.PublicKeyLine(), plan.old_cert);
  EXPECT_EQ(stale.rotation_id, 0);
}

// Lower-case "get" is refused like any unknown method, and HEAD succeeds with an empty body. The
// newline at the end of the error bodies is added by the HTTP error helper.
TEST(SSHCAPubkeyRouteTest, Answers) {
  auto ca = *NewSSHCA();
  struct Case {
    const char* method;
    bool with_ca;
    int status;
    std::string body;
  } cases[] = {
      {"GET", true, 200, ca->PublicKeyLine()},
      {"HEAD", true, 200, ""},
      {"POST", true, 405, "Method not allowed\n"},
      {"get", true, 405, "Method not allowed\n"},
      {"GET", false, 503, "SSHCA not initialized\n"},
  };
  for (const auto& c : cases) {
    http::testing::ResponseRecorder w;
    http::Request r = http::testing::NewRequest(c.method, "/v1/system/sshca-pubkey");
    HandleSSHCAPubkey(c.with_ca ? ca.get() : nullptr, w, r);
    EXPECT_EQ(w.code, c.status) << c.method;
    EXPECT_EQ(w.body, c.body) << c.method;
    EXPECT_EQ(w.sent_header.Get("Content-Type"), "text/plain; charset=utf-8");
    // Caching is checked on success alone, while the content type above must be the same for
    // errors too.
    if (c.status == 200) {
      EXPECT_EQ(w.sent_header.Get("Cache-Control"), "public, max-age=300");
    }
  }
}

}  // namespace
}  // namespace velnor::sshca
