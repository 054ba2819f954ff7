/*
 * Checks the ML-KEM-768 functions against reference outputs and against their own contract.
 * CheckCase replays one seeded case through key generation, encapsulation and decapsulation;
 * ParseCase feeds it from a kept file and from the output of a Node script, so both sources share
 * one line format. The other tests need no reference: one damages keys and ciphertexts and expects
 * exact error texts, the other runs random round trips and expects a stable rejection key for a
 * tampered ciphertext.
 */
#include "mesh/mlkem768.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "core/crypto.h"

namespace velnor::mesh::mlkem768 {
namespace {

// Uses EXPECT, not ASSERT: a fatal gtest assertion returns without a value and so only fits void
// functions. Bad hex is recorded as a failure and becomes an empty string.
std::string Unhex(const std::string& h) {
  auto r = HexDecode(h);
  EXPECT_TRUE(r.has_value()) << h.substr(0, 16);
  return r ? *r : "";
}

// One seeded case as the oracle script prints it (see
// testdata/oracle/mlkem_oracle.mjs): seeds from SHA-256 of "d<i>", "z<i>",
// "m<i>"; the tampered ciphertext has bit 0 of byte (i * 37) % 1088 flipped.
struct SeededCase {
  int index = 0;
  std::string ek, dk, ct, k, k_tampered;
};

// Fields are separated by white space and read in a fixed order, which must match what the script
// prints. For the Node output the caller has already taken the implementation name from the
// stream.
SeededCase ParseCase(std::istringstream& in) {
  SeededCase c;
  std::string ek, dk, ct, k, kr;
  in >> c.index >> ek >> dk >> ct >> k >> kr;
  c.ek = Unhex(ek);
  c.dk = Unhex(dk);
  c.ct = Unhex(ct);
  c.k = Unhex(k);
  c.k_tampered = Unhex(kr);
  return c;
}

// Runs every step of our implementation on the case's seeds and compares
// each output byte for byte.
void CheckCase(const SeededCase& c, const std::string& source) {
  SCOPED_TRACE(source + " case " + std::to_string(c.index));
  std::string i = std::to_string(c.index);
  KeyPair kp = KeyPairFromSeeds(core::SHA256("d" + i), core::SHA256("z" + i));
  EXPECT_EQ(HexEncode(kp.encapsulation_key), HexEncode(c.ek));
  EXPECT_EQ(HexEncode(kp.decapsulation_key), HexEncode(c.dk));
  auto enc = EncapsulateWithMessage(kp.encapsulation_key, core::SHA256("m" + i));
  ASSERT_TRUE(enc.has_value()) << enc.error().message();
  EXPECT_EQ(HexEncode(enc->ciphertext), HexEncode(c.ct));
  EXPECT_EQ(HexEncode(enc->shared_secret), HexEncode(c.k));
  auto k = Decapsulate(kp.decapsulation_key, c.ct);
  // Also guards the indexing below: a reference ciphertext of the wrong size fails here and
  // returns before bad is touched.
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(HexEncode(*k), HexEncode(c.k));
  std::string bad = c.ct;
  // Must flip the same bit as the script: case 2 changes byte 74, and the modulo keeps larger
  // indexes inside the 1088 bytes.
  bad[(c.index * 37) % kCiphertextSize] ^= 1;
  auto kr = Decapsulate(kp.decapsulation_key, bad);
  ASSERT_TRUE(kr.has_value());
  EXPECT_EQ(HexEncode(*kr), HexEncode(c.k_tampered)) << "implicit rejection key";
  EXPECT_NE(*kr, c.k);
}

// Cases computed once by the oracles and kept, so this runs without Node.
TEST(MlKem768Test, SeededKnownAnswers) {
  std::ifstream f(MESH_TESTDATA "/mlkem768_seeded_kat.txt");
  ASSERT_TRUE(f) << "missing test data";
  std::string line;
  int n = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    CheckCase(ParseCase(in), "kept");
    ++n;
  }
  // Catches an empty or cut-off file, for which the loop alone would pass.
  EXPECT_EQ(n, 3);
}

std::string RunCommand(const std::string& cmd, int* status) {
  std::string out;
  // Joins stderr to the output so that a failing command's message shows up in the assertion text.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

// Both npm implementations on Node, installed by the oracle folder's own
// script, over fresh seeded cases; each is compared separately.
TEST(MlKem768Test, CrossCheckWithNodeOracles) {
  int st = 0;
  std::string out = RunCommand(MESH_TESTDATA "/oracle/install", &st);
  ASSERT_EQ(st, 0) << out;
  out = RunCommand("node " MESH_TESTDATA "/oracle/mlkem_oracle.mjs 24", &st);
  ASSERT_EQ(st, 0) << out;
  std::istringstream lines(out);
  std::string line;
  std::map<std::string, int> seen;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string impl;
    in >> impl;
    // A modulus line carries a name and a verdict instead of a seeded case, so it must be handled
    // before ParseCase.
    if (impl == "modulus") {
      std::string name, verdict;
      in >> name >> verdict;
      EXPECT_EQ(verdict, "rejected") << name;
      seen["modulus"]++;
      continue;
    }
    CheckCase(ParseCase(in), impl);
    seen[impl]++;
  }
  // Absent names read as 0 through operator[], so an implementation that printed nothing fails
  // here.
  EXPECT_EQ(seen["noble"], 24);
  EXPECT_EQ(seen["mlkem"], 24);
  EXPECT_EQ(seen["modulus"], 2);
}

// Sets the 12-bit coefficient at index idx of ek's vector part.
void SetCoefficient(std::string& ek, size_t idx, unsigned v) {
  // Two coefficients share three bytes, low bits first. Index 767 gives 767 / 2 * 3 = 1149, and
  // its odd half lies in bytes 1150 and 1151, the last two of the 1152-byte vector part. 3329 is
  // 0xD01: at index 0 it puts 0x01 in byte 0 and 0xD in the low nibble of byte 1.
  size_t byte = idx / 2 * 3;
  auto* b = reinterpret_cast<unsigned char*>(ek.data());
  if (idx % 2 == 0) {
    b[byte] = v & 0xff;
    b[byte + 1] = static_cast<unsigned char>((b[byte + 1] & 0xf0) | (v >> 8));
  } else {
    b[byte + 1] = static_cast<unsigned char>((b[byte + 1] & 0x0f) | ((v & 0x0f) << 4));
    b[byte + 2] = static_cast<unsigned char>(v >> 4);
  }
}

TEST(MlKem768Test, MalformedInputsAreRefused) {
  auto kp = GenerateKeyPair();
  ASSERT_TRUE(kp.has_value());
  struct EkCase {
    const char* name;
    std::string ek;
    const char* error;
  };
  std::string ek = kp->encapsulation_key;
  auto with = [&](size_t idx, unsigned v) {
    // A fresh copy each time, so the cases do not build on each other.
    std::string e = ek;
    SetCoefficient(e, idx, v);
    return e;
  };
  const EkCase ek_cases[] = {
      {"short", ek.substr(1), "mlkem: invalid encapsulation key size"},
      {"long", ek + "x", "mlkem: invalid encapsulation key size"},
      {"empty", "", "mlkem: invalid encapsulation key size"},
      {"first coefficient q", with(0, 3329), "mlkem: encapsulation key not reduced modulo q"},
      {"odd coefficient 4095", with(1, 4095), "mlkem: encapsulation key not reduced modulo q"},
      {"last coefficient q", with(767, 3329), "mlkem: encapsulation key not reduced modulo q"},
  };
  for (const auto& c : ek_cases) {
    auto r = Encapsulate(c.ek);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // q - 1 everywhere is still a valid key.
  EXPECT_TRUE(Encapsulate(with(767, 3328)).has_value());

  auto enc = Encapsulate(ek);
  ASSERT_TRUE(enc.has_value());
  std::string dk = kp->decapsulation_key;
  std::string foreign_dk = dk;
  foreign_dk[1152 + 5] ^= 1;  // its embedded ek no longer hashes to H(ek)
  struct DecapCase {
    const char* name;
    std::string dk, ct;
    const char* error;
  };
  const DecapCase decap_cases[] = {
      {"dk short", dk.substr(1), enc->ciphertext, "mlkem: invalid decapsulation key size"},
      {"ct short", dk, enc->ciphertext.substr(1), "mlkem: invalid ciphertext size"},
      {"ct long", dk, enc->ciphertext + "x", "mlkem: invalid ciphertext size"},
      {"dk hash", foreign_dk, enc->ciphertext, "mlkem: decapsulation key hash mismatch"},
  };
  for (const auto& c : decap_cases) {
    auto r = Decapsulate(c.dk, c.ct);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

TEST(MlKem768Test, RandomRoundTripsAndImplicitRejection) {
  for (int round = 0; round < 8; ++round) {
    auto kp = GenerateKeyPair();
    ASSERT_TRUE(kp.has_value());
    auto enc = Encapsulate(kp->encapsulation_key);
    ASSERT_TRUE(enc.has_value());
    auto k = Decapsulate(kp->decapsulation_key, enc->ciphertext);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(*k, enc->shared_secret);
    // Every byte position of the ciphertext matters, and a tampered one
    // gives the same rejection key each time.
    std::string bad = enc->ciphertext;
    // Over the eight rounds this touches bytes 0, 131, 262 and so on up to 917.
    bad[(round * 131) % kCiphertextSize] ^= 0x80;
    auto r1 = Decapsulate(kp->decapsulation_key, bad);
    auto r2 = Decapsulate(kp->decapsulation_key, bad);
    ASSERT_TRUE(r1 && r2);
    EXPECT_NE(*r1, enc->shared_secret);
    EXPECT_EQ(*r1, *r2);
  }
}

}  // namespace
}  // namespace velnor::mesh::mlkem768
