/*
 * Tests the snapshot format from both ends: sealing and opening with a passphrase, decoding an
 * import body, and splitting the raw JSON beneath it. The cases start from one small sample
 * snapshot and change a single aspect at a time, so the expected message shows which check refused
 * the input. In the tables an empty expected text means success.
 */
#include "system/snapshot.h"

#include <gtest/gtest.h>

#include <cctype>

#include "base/encoding.h"
#include "system/snapshot_body.h"

namespace velnor::system {
namespace {

types::Snapshot Sample() {
  types::Snapshot s;
  s.version = 1;
  types::NodeSnapshot n;
  n.id = "node-1";
  n.name = "edge";
  n.mesh_ip = "100.64.0.1";
  n.dns_name = "edge.velnor.mesh";
  s.nodes = std::vector<types::NodeSnapshot>{n};
  return s;
}

// The checksum is taken over the very text that is embedded, so any later change to those bytes
// breaks the match.
std::string PlainDoc(const std::string& snapshot_text) {
  return "{\"checksum\":\"" + CalculateChecksum(snapshot_text) + "\",\"snapshot\":" + snapshot_text + "}";
}

TEST(SnapshotEnvelopeTest, SealedRoundTripAndItsRefusals) {
  auto env = EncryptSnapshot(Sample(), "correct horse");
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->version, 1);
  EXPECT_EQ(Base64Decode(env->salt)->size(), 16u);
  EXPECT_EQ(Base64Decode(env->nonce)->size(), 12u);
  // The ciphertext starts with the nonce.
  EXPECT_TRUE(Base64Decode(env->ciphertext)->starts_with(*Base64Decode(env->nonce)));
  auto plain = DecryptSnapshot(*env, "correct horse");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, *SerializeSnapshot(Sample()));
  EXPECT_EQ(env->checksum, CalculateChecksum(*plain));

  struct Case {
    std::string name;
    EncryptedSnapshot env;
    std::string passphrase;
    std::string want;  // "" = opens
  };
  // Each copy starts from the valid envelope and gets one change, so no other check can be the
  // cause of its refusal.
  EncryptedSnapshot wrong_version = *env, tampered = *env, short_ct = *env, nonce_changed = *env;
  wrong_version.version = 2;
  // Picks a character that surely differs from the present one, whatever the checksum begins with.
  tampered.checksum[0] = tampered.checksum[0] == 'a' ? 'b' : 'a';
  // Five bytes, fewer than the 12 of the nonce that has to come first.
  short_ct.ciphertext = Base64Encode("short");
  nonce_changed.nonce = Base64Encode(std::string(12, 'x'));
  Case cases[] = {
      {"wrong passphrase", *env, "wrong", "decryption failed (wrong passphrase or corrupted data)"},
      {"no passphrase", *env, "", "passphrase is required for decryption"},
      {"version", wrong_version, "correct horse", "unsupported encryption version: 2"},
      {"checksum", tampered, "correct horse", "checksum mismatch (data corrupted)"},
      {"short", short_ct, "correct horse", "ciphertext too short"},
      {"nonce member is not read", nonce_changed, "correct horse", ""},
  };
  for (const auto& c : cases) {
    auto r = DecryptSnapshot(c.env, c.passphrase);
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.name;
  }
  EXPECT_EQ(EncryptSnapshot(Sample(), "").error().message(), "passphrase is required for encryption");
}

TEST(SnapshotImportBodyTest, PlainDocumentsAndTheirChecks) {
  std::string text = *SerializeSnapshot(Sample());
  std::string reindented = text;
  // A space after the opening brace leaves the JSON value the same but alters its bytes. The
  // import refuses it beside the old checksum and accepts it where no checksum is given.
  reindented.insert(1, " ");
  // The same digest in capitals has to fail, which pins the comparison as one of exact text.
  std::string upper = CalculateChecksum(text);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"as exported", PlainDoc(text), ""},
      {"white space around", "  \n" + PlainDoc(text) + "\n\n", ""},
      {"without checksum", "{\"snapshot\":" + reindented + "}", ""},
      {"reindented", "{\"checksum\":\"" + CalculateChecksum(text) + "\",\"snapshot\":" + reindented + "}",
       "checksum mismatch"},
      {"capital hex", "{\"checksum\":\"" + upper + "\",\"snapshot\":" + text + "}", "checksum mismatch"},
      {"number checksum", "{\"checksum\":5,\"snapshot\":" + text + "}", "invalid checksum format"},
      {"snapshot alone", text, "missing snapshot field"},
      {"not an object", "[1]", "invalid json"},
      {"trailing data", PlainDoc(text) + "x", "invalid json"},
      {"bad snapshot", "{\"snapshot\":{\"nodes\":5}}", "invalid snapshot format"},
      {"sealed without passphrase", R"({"version":1,"ciphertext":"AAAA","salt":"","checksum":""})",
       "passphrase is required for encrypted snapshot"},
      {"sealed of the wrong type", R"({"version":"1","ciphertext":"AAAA"})", "invalid encrypted snapshot format"},
  };
  for (const auto& c : cases) {
    // No passphrase is given, so the sealed cases have to stop before any decryption.
    DecodedImport d = DecodeImportBody(c.body, "");
    EXPECT_EQ(d.message, c.want) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(d.snapshot.nodes.size(), 1u) << c.name;
    }
  }
}

TEST(SnapshotImportBodyTest, SealedDocumentsOpenWithThePassphrase) {
  auto env = EncryptSnapshot(Sample(), "pw");
  ASSERT_TRUE(env);
  std::string body = *json::Encode(*env);
  DecodedImport ok = DecodeImportBody(body, "pw");
  // Status 0 stands for a decoded import; the message is printed if the test fails.
  EXPECT_EQ(ok.status, 0) << ok.message;
  EXPECT_TRUE(ok.encrypted);
  EXPECT_EQ(ok.snapshot.nodes.size(), 1u);
  DecodedImport wrong = DecodeImportBody(body, "nope");
  // The words occur twice because the import puts its own prefix before the message of
  // DecryptSnapshot.
  EXPECT_EQ(wrong.message, "decryption failed: decryption failed (wrong passphrase or corrupted data)");
  EXPECT_EQ(wrong.log_event, "snapshot_import_decryption_failed");
}

TEST(RawObjectTest, MembersKeepTheirBytes) {
  // The views point into this literal, which outlives obj; a temporary string would leave them
  // dangling.
  auto obj = SplitTopLevelObject(R"( {"a" : [1, {"b":"x\"}"}] ,"sn\u0061p":  -1.5e3 , "a":true} )");
  ASSERT_TRUE(obj);
  ASSERT_EQ(obj->members.size(), 3u);
  EXPECT_EQ(obj->members[0].raw, R"([1, {"b":"x\"}"}])");
  // The key was written with an escape, so finding it shows that keys are compared decoded. Its
  // raw value has lost the white space on both sides.
  EXPECT_EQ(obj->Find("snap")->raw, "-1.5e3");
  EXPECT_EQ(obj->Find("a")->raw, "true");  // the later one
  // Among these are a leading zero, a trailing comma, a bare control character, a cut-off word and
  // a second object. The 1500 brackets pass the depth limit at the 1001st, before their missing
  // ends are reached.
  for (const std::string& bad : std::vector<std::string>{"", "{", "{\"a\"}", "{\"a\":}", "{\"a\":01}", "{\"a\":1,}", "{\"a\":\"\x01\"}",
                          "{\"a\":tru}", "{} {}", "{\"a\":" + std::string(1500, '[')}) {
    EXPECT_FALSE(SplitTopLevelObject(bad)) << bad.substr(0, 20);
  }
  EXPECT_TRUE(SplitTopLevelObject("{}"));
}

}  // namespace
}  // namespace velnor::system
