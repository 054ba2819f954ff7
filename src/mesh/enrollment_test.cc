/*
 * Exercises the identity file functions in a new folder under /tmp for each test, removed
 * afterwards. The tests compare exact JSON text, file modes, and the three outcomes of a load: a
 * document, none, or an error. The key tests look at decoded lengths and at which halves change,
 * without using the keys for encryption.
 */
#include "mesh/enrollment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.h"

namespace velnor::mesh {
namespace {

class EnrollmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mesh-enrollment-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Drops the file type bits, so the result compares directly with values such as 0600.
    return st.st_mode & 0777;
  }
  std::string dir_;
};

// Fields marked kOmitEmpty vanish when empty or zero, while the others are written even so. The
// unset time appears as year 1.
TEST_F(EnrollmentTest, OnlyIdWritesTheFixedKeysAndZeroTime) {
  Enrollment e;
  e.id = "node-1";
  EXPECT_EQ(EncodeEnrollment(e),
            "{\"id\":\"node-1\",\"name\":\"\",\"mesh_ip\":\"\",\"dns_name\":\"\",\"e2e_public_key\":\"\","
            "\"e2e_private_key\":\"\",\"token_expires_at\":\"0001-01-01T00:00:00Z\"}");
}

TEST_F(EnrollmentTest, RoundTripInANewFolderWithPrivateMode) {
  Enrollment e;
  e.id = "node-3";
  e.name = "platform-coordinator-ssh";
  e.mesh_ip = "100.64.0.3";
  e.mesh_ipv6 = "fd76:656c:6e6f::3";
  e.dns_name = "platform-coordinator-ssh.velnor.mesh";
  e.kind = "platform";
  e.token_expires_at = Time::Date(2030, 1, 2);
  e.mesh_ca_cert = "ca";
  e.mesh_cert = "cert";
  e.mesh_key = "key";
  e.sshca_rotation_id = 7;
  auto kp = GenerateE2EKeypair();
  ASSERT_TRUE(kp.has_value());
  e.e2e_public_key = kp->public_key;
  e.e2e_private_key = kp->private_key;
  // Neither a nor b exists yet, so the save has to create two levels, parent first.
  std::string path = dir_ + "/a/b/identity.json";
  ASSERT_TRUE(SaveEnrollment(path, e));
  EXPECT_EQ(Mode(path), 0600u);
  // This holds only under a umask that clears none of these bits, such as 022.
  EXPECT_EQ(Mode(dir_ + "/a"), 0755u);
  std::string text = Read(path);
  EXPECT_NE(text.back(), '\n');
  auto back = LoadEnrollment(path);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(EncodeEnrollment(**back), text);
  EXPECT_EQ((*back)->sshca_rotation_id, 7);
  EXPECT_EQ((*back)->token_expires_at, Time::Date(2030, 1, 2));
  for (const auto& k : {kp->public_key, kp->private_key}) {
    // 32 bytes are ten groups of three and two left over, so eleven groups of four characters, the
    // last one padded: 44.
    EXPECT_EQ(k.size(), 44u);
    EXPECT_EQ(Base64Decode(k)->size(), 32u);
  }
}

// The identity is replaced whole: a loose mode never survives, and a save
// that fails leaves the old file.
TEST_F(EnrollmentTest, SaveReplacesTheFileWhole) {
  std::string path = dir_ + "/identity.json";
  std::ofstream(path) << "old";
  ::chmod(path.c_str(), 0644);
  Enrollment e;
  e.id = "node-1";
  ASSERT_TRUE(SaveEnrollment(path, e));
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Read(path), EncodeEnrollment(e));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  ::chmod(dir_.c_str(), 0500);
  e.id = "node-2";
  // Creating a file needs write permission on the folder, so the save fails although the old file
  // itself is writable. Root bypasses that check, so the expectation is skipped there. The
  // folder's mode is restored afterwards so that TearDown can empty it.
  if (::geteuid() != 0) {
    EXPECT_FALSE(SaveEnrollment(path, e));
  }
  ::chmod(dir_.c_str(), 0700);
  EXPECT_TRUE(SaveEnrollment("", e));  // no path: nothing to do
}

// An unknown key is ignored, but a known key of the wrong type is an error. A missing file is
// absent, while an empty one is a parse error.
TEST_F(EnrollmentTest, LoadOutcomes) {
  struct Case {
    std::string content;  // "<none>": no file
    std::string want;     // "found", "absent" or the error
  } cases[] = {
      {"<none>", "absent"},
      {"{\"id\":\"node-1\",\"future_key\":1}", "found"},
      {"{\"id\":\"\"}", "identity missing id"},
      {"{\"name\":\"x\"}", "identity missing id"},
      {"{\"id\":\"node-1\",\"mesh_ip\":5}", "error"},
      {"{\"id\":\"node-1\"", "error"},
      {"", "error"},
  };
  std::string path = dir_ + "/identity.json";
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    // The temporary stream closes at the end of the statement, so the content is on file before
    // the load.
    if (c.content != "<none>") std::ofstream(path) << c.content;
    auto r = LoadEnrollment(path);
    if (c.want == "found" || c.want == "absent") {
      ASSERT_TRUE(r.has_value()) << c.content << ": " << r.error().message();
      EXPECT_EQ(r->has_value(), c.want == "found") << c.content;
    } else {
      ASSERT_FALSE(r.has_value()) << c.content;
      // "error" accepts any message, which leaves the JSON parser's wording open.
      if (c.want != "error") {
        EXPECT_EQ(r.error().message(), c.want);
      }
    }
  }
  EXPECT_FALSE(LoadEnrollment("")->has_value());
  // On Linux a folder opens read-only and fails at the first read, so this reaches the error
  // inside the read loop.
  auto unreadable = LoadEnrollment(dir_);  // a folder
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().message().starts_with("read " + dir_ + ": ")) << unreadable.error().message();
}

// The lone public key must be replaced, not completed. A second call on the repaired document then
// reports false and keeps the same key.
TEST_F(EnrollmentTest, EnsureKeysRepairsAHalfPair) {
  Enrollment e;
  e.id = "node-1";
  e.e2e_public_key = "only-public";
  auto r = EnsureE2EKeys(e);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->second);
  EXPECT_NE(r->first.e2e_public_key, "only-public");
  EXPECT_EQ(Base64Decode(r->first.e2e_private_key)->size(), 32u);
  auto again = EnsureE2EKeys(r->first);
  EXPECT_FALSE(again->second);
  EXPECT_EQ(again->first.e2e_public_key, r->first.e2e_public_key);
}

}  // namespace
}  // namespace velnor::mesh
