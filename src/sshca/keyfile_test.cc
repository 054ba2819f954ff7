/*
 * Exercises the key file code through real files in temporary folders: path derivation, wrapping,
 * saving, loading, the exact error texts and a process death in the middle of a save. A fixed key
 * and its wrapped file pin the stored format, while the other keys are generated or made up in the
 * tests. Errors are compared as whole messages in most places, so a change of wording or of the
 * order of checks shows up here. The crash test forks, which keeps the rename hook and the early
 * exit out of the test process.
 */
#include "sshca/keyfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/encoding.h"
#include "meshca/testing_util.h"

namespace velnor::sshca {
namespace {

using catest::Message;
using catest::ReadAllFile;
using catest::TempDir;


// Base64 of 32 bytes is 44 characters, the last one "=". That text, not the 32 bytes, is what the
// key derivation receives.
const std::string kKEK = Base64Encode(std::string(32, '\x05'));
// A key and the file that wraps it under kKEK, written outside this code
// (Python's cryptography package, fixed salt and nonce): it must keep
// loading, or installed key files become unreadable.
constexpr std::string_view kGoldenKeyHex = "030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d141b222930373e454c535a61686f767d848b9299a0a7aeb5bc";
constexpr std::string_view kGoldenFile = "enc:sshca-file:v1:AAECAwQFBgcICQoLDA0OD2RlZmdoaWprbG1ub5goKnXL+QiDPNnHqqgaFhEAGYFoBKIduVg97PTUgRuZERgckHbf3VDgGh+rqlWQjcUwRdEbOwqoueJHeDPgiRgrInulYuAUd4uDrSoFPOQL";

int Mode(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  // Masks off the file type bits, so the result compares directly with a value such as 0600.
  return static_cast<int>(st.st_mode & 0777);
}

// Covers an empty store path, which stays empty, a bare file name, which has no folder to take,
// and paths that need cleaning, including one directly under the root.
TEST(SSHCAKeyFileTest, Path) {
  struct Case {
    const char *store, *want;
  } cases[] = {
      {"", ""},
      {"coordinator.db", "sshca.key"},
      {"/var/lib/x/coordinator.db", "/var/lib/x/sshca.key"},
      {"/var/lib//x/./coordinator.db", "/var/lib/x/sshca.key"},
      {"data/../db/c.db", "db/sshca.key"},
      {"/c.db", "/sshca.key"},
  };
  for (const auto& c : cases) EXPECT_EQ(SSHCAFilePath(c.store), c.want) << c.store;
}

TEST(SSHCAKeyFileTest, WrapRoundTripAndFailures) {
  std::string key(64, '\x11');
  auto a = EncryptPrivateKey(key, kKEK);
  auto b = EncryptPrivateKey(key, kKEK);
  ASSERT_TRUE(a && b);
  // 13 characters of prefix plus the base64 of 16 + 12 + 64 + 16 = 108 bytes, which is 144
  // characters.
  EXPECT_EQ(a->size(), 157u);
  // The inputs are equal, so only the random salt and nonce can make the blobs differ.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*DecryptPrivateKey(*a, kKEK), key);
  EXPECT_EQ(*DecryptPrivateKey(*b, kKEK), key);
  EXPECT_EQ(Message(EncryptPrivateKey("", kKEK)), "private key is empty");
  EXPECT_EQ(Message(EncryptPrivateKey(key, "")), "kek source is empty");

  // The text itself is the keying material: the same 32 bytes written
  // without padding is another key.
  std::string unpadded = kKEK.substr(0, 43);
  // Each row passes the checks before the one it targets, which pins their order. Cutting 13
  // characters removes exactly the blob prefix; 27 bytes is one short of salt plus nonce; and the
  // space in "ab c" is reported at offset 2, counted after the prefix. The last row is well formed
  // throughout, so only the authentication can reject it.
  struct Case {
    const char* name;
    std::string blob, kek, want;
  } cases[] = {
      {"no kek", *a, "", "kek source is empty"},
      {"no prefix", a->substr(13), kKEK, "not an sshca-encrypted blob (missing prefix \"enc:sshca:v1:\")"},
      {"prefix only", "enc:sshca:v1:", kKEK, "not an sshca-encrypted blob (missing prefix \"enc:sshca:v1:\")"},
      {"bad base64", "enc:sshca:v1:ab c", kKEK, "base64 decode: illegal base64 data at input byte 2"},
      {"too short", "enc:sshca:v1:" + Base64Encode(std::string(27, 'x')), kKEK, "blob too short: got 27 bytes"},
      {"other text", *a, unpadded, "gcm open: cipher: message authentication failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(Message(DecryptPrivateKey(c.blob, c.kek)), c.want) << c.name;
}

// Saves one authority in both forms and reads each back, then goes through the refusals that come
// before anything is written.
TEST(SSHCAKeyFileTest, SaveAndLoad) {
  TempDir dir;
  auto ca = *NewSSHCA();
  // Neither folder exists yet, so the save has to create two levels.
  std::string wrapped_path = dir.File("new/deeper/sshca.key");
  ASSERT_TRUE(SaveEncryptedToFile(ca.get(), wrapped_path, kKEK));
  EXPECT_EQ(Mode(wrapped_path), 0600);
  EXPECT_EQ(Mode(dir.File("new")), 0700);
  EXPECT_EQ(Mode(dir.File("new/deeper")), 0700);
  std::string text = ReadAllFile(wrapped_path);
  // The wrapped file is the 157-character blob with its 13-character prefix exchanged for the
  // 18-character one: 18 + 144 = 162. A trailing line feed would make it 163.
  EXPECT_EQ(text.size(), 162u);
  EXPECT_TRUE(text.starts_with("enc:sshca-file:v1:"));
  // The rename moved the temporary file onto the target, so nothing may remain under its name.
  EXPECT_FALSE(std::filesystem::exists(wrapped_path + ".tmp"));
  auto loaded = LoadSSHCAFromFile(wrapped_path, kKEK);
  ASSERT_TRUE(loaded) << Message(loaded);
  EXPECT_EQ((*loaded)->PublicKeyLine(), ca->PublicKeyLine());

  std::string plain_path = dir.File("plain.key");
  ASSERT_TRUE(SaveEncryptedToFile(ca.get(), plain_path, ""));
  // With an empty KEK the file must be the bare key bytes, with no prefix or encoding.
  EXPECT_EQ(ReadAllFile(plain_path), ca->PrivateKeyBytes());
  // A plain file loads with or without a KEK, and is not rewritten.
  EXPECT_TRUE(LoadSSHCAFromFile(plain_path, kKEK));
  EXPECT_EQ(ReadAllFile(plain_path).size(), 64u);
  // The rotation reader must unwrap to the same bytes the authority holds, not merely to a key
  // that loads.
  EXPECT_EQ(*ReadSSHCAFromFileForRotation(wrapped_path, kKEK), ca->PrivateKeyBytes());

  EXPECT_EQ(Message(SaveEncryptedToFile(nullptr, plain_path, "")), "sshca save: nil ca");
  EXPECT_EQ(Message(SaveEncryptedToFile(ca.get(), "", "")), "sshca save: empty path");
  // A regular file stands where a folder is needed, so the save stops in MakeDirs before a
  // temporary file is opened.
  std::string blocker = dir.Write("file", "x");
  EXPECT_TRUE(Message(SaveEncryptedToFile(ca.get(), blocker + "/sshca.key", "")).starts_with("create sshca dir"));
}

// Runs damaged, mismatched and missing files through the loader and checks the full message, path
// included. The two golden rows with an empty want must load.
TEST(SSHCAKeyFileTest, ReadFailures) {
  TempDir dir;
  std::string golden_key = *HexDecode(kGoldenKeyHex);
  std::string missing = dir.File("missing.key");
  std::string golden = dir.Write("golden.key", std::string(kGoldenFile));
  // The same added byte has opposite results in the two forms: a line feed is skipped in the
  // wrapped body but makes the raw file 65 bytes long, which is refused.
  std::string golden_lf = dir.Write("golden-lf.key", std::string(kGoldenFile) + "\n");
  std::string golden_space = dir.Write("golden-space.key", std::string(kGoldenFile) + " ");
  std::string raw65 = dir.Write("raw65.key", golden_key + "\n");
  std::string empty = dir.Write("empty.key", "");
  std::string prefix_only = dir.Write("prefix.key", "enc:sshca-file:v1:");
  auto q = [](const std::string& p) { return "\"" + p + "\""; };
  struct Case {
    std::string path, kek, want;
  } cases[] = {
      {golden, kKEK, ""},
      {golden_lf, kKEK, ""},
      {golden_space, kKEK, "decrypt sshca file " + q(golden_space) + ": base64 decode: illegal base64 data at input byte 145"},
      {golden, "", "sshca file " + q(golden) + " is encrypted but no kek source was provided (set --ca-kek)"},
      {golden, Base64Encode(std::string(32, '\x06')),
       "decrypt sshca file " + q(golden) + ": gcm open: cipher: message authentication failed"},
      {prefix_only, kKEK, "decrypt sshca file " + q(prefix_only) +
                              ": not an sshca-encrypted blob (missing prefix \"enc:sshca:v1:\")"},
      {raw65, "", "sshca file " + q(raw65) + ": plaintext but length is 65 (expected 64 ed25519 bytes)"},
      {empty, "", "sshca file " + q(empty) + " is empty"},
      {missing, "", "read sshca file " + q(missing) + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = LoadSSHCAFromFile(c.path, c.kek);
    EXPECT_EQ(Message(r), c.want) << c.path;
    // Loading without an error is not enough: the golden file must yield exactly the golden key,
    // which ties the derivation label and the layout to files already in use.
    if (r) {
      EXPECT_EQ((*r)->PrivateKeyBytes(), golden_key);
    }
  }
  // Looks through the wrapping that adds the path. An empty file must not count as missing, or a
  // caller could take a damaged key file for a first start.
  EXPECT_TRUE(LoadSSHCAFromFile(missing, "").error().Is(ErrKeyFileNotFound));
  EXPECT_FALSE(LoadSSHCAFromFile(empty, "").error().Is(ErrKeyFileNotFound));
  EXPECT_EQ(Message(LoadSSHCAFromFile("", "")), "sshca load: empty path");
  EXPECT_EQ(Message(ReadSSHCAFromFileForRotation("", kKEK)), "ReadSSHCAFromFileForRotation: empty path");
  // SaveEncryptedToFile refuses a key that is not 64 bytes, so the file is put together by hand:
  // EncryptPrivateKey accepts "abc", and substr(13) swaps its blob prefix for the file prefix.
  std::string short_wrapped = dir.Write("short.key", "enc:sshca-file:v1:" + EncryptPrivateKey("abc", kKEK)->substr(13));
  EXPECT_EQ(Message(ReadSSHCAFromFileForRotation(short_wrapped, kKEK)),
            "decrypted sshca has invalid size: got 3 want 64");
  // ReadKeyFile passes the three bytes on, so each caller's own size check answers, with its own
  // wording.
  EXPECT_EQ(Message(LoadSSHCAFromFile(short_wrapped, kKEK)), "invalid ed25519 private key size: got 3 want 64");
}

// A process that dies after writing the new key but before renaming it
// leaves the old key file in force.
TEST(SSHCAKeyFileTest, CrashBeforeRenameKeepsOldKey) {
  TempDir dir;
  std::string path = dir.File("sshca.key");
  auto old_ca = *NewSSHCA();
  auto new_ca = *NewSSHCA();
  ASSERT_TRUE(SaveEncryptedToFile(old_ca.get(), path, kKEK));

  // The hook is set after the fork and so exists only in the child; the parent's later save runs
  // to its end.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // _exit runs no destructors or exit handlers, which comes close to a sudden death and leaves
    // the files as they are at that moment.
    testing::SetBeforeRenameHook([](const std::string&) { ::_exit(0); });
    SaveEncryptedToFile(new_ca.get(), path, kKEK).IgnoreError("the hook ends the child before it returns");
    ::_exit(3);  // not reached when the hook stops the write
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 0 means the hook was reached; 3 would mean that the save returned without passing through it.
  EXPECT_EQ(WEXITSTATUS(status), 0);

  auto loaded = LoadSSHCAFromFile(path, kKEK);
  ASSERT_TRUE(loaded) << Message(loaded);
  // The public key line identifies which of the two authorities the file holds.
  EXPECT_EQ((*loaded)->PublicKeyLine(), old_ca->PublicKeyLine());
  // The complete new key waits in the temporary file; the next save
  // replaces it.
  auto tmp = LoadSSHCAFromFile(path + ".tmp", kKEK);
  ASSERT_TRUE(tmp);
  EXPECT_EQ((*tmp)->PublicKeyLine(), new_ca->PublicKeyLine());
  ASSERT_TRUE(SaveEncryptedToFile(new_ca.get(), path, kKEK));
  // Shows that a leftover temporary file does not block the next save.
  EXPECT_EQ((*LoadSSHCAFromFile(path, kKEK))->PublicKeyLine(), new_ca->PublicKeyLine());
}

}  // namespace
}  // namespace velnor::sshca
