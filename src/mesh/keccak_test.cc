/*
 * Checks the sponge against OpenSSL's digests of the same input. One test drives the sponge
 * directly, feeding and draining it in uneven pieces for lengths on both sides of the block
 * boundaries. The other covers the one-shot functions, with fixed digests and with OpenSSL as the
 * reference.
 */
#include "mesh/keccak.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "base/encoding.h"

namespace velnor::mesh {
namespace {

// OpenSSL's one-shot digest of the same function: the reference.
std::string OpenSSLDigest(const char* name, const std::string& data, size_t out_len) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_get_digestbyname(name);
  std::string out(out_len, '\0');
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, data.data(), data.size()), 1);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // An XOF has no fixed length, so out_len is passed in; otherwise the digest's own length must
  // match out_len.
  if (EVP_MD_flags(md) & EVP_MD_FLAG_XOF) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, o, out_len), 1);
  } else {
    unsigned int n = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, o, &n), 1);
    EXPECT_EQ(n, out_len);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // 131 is odd, so the bytes (7, 138, 13, ...) repeat only after 256, which no rate divides;
  // swapped or repeated blocks would show.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

struct Function {
  const char* openssl;
  // A factory, since each case needs a fresh sponge: one that has squeezed can't absorb again.
  KeccakSponge (*make)();
  size_t fixed_out;  // 0 for an XOF
};
const Function kFunctions[] = {
    {"SHA3-256", KeccakSponge::Sha3_256, 32},
    {"SHA3-512", KeccakSponge::Sha3_512, 64},
    {"SHAKE128", KeccakSponge::Shake128, 0},
    {"SHAKE256", KeccakSponge::Shake256, 0},
};

// Input lengths around every rate (72, 136, 168) and several blocks long;
// XOF outputs across block boundaries. Input is absorbed in uneven pieces
// and output squeezed in uneven pieces, against one OpenSSL call.
TEST(KeccakTest, MatchesOpenSSLAcrossBlockBoundaries) {
  // One byte below a rate, both padding bytes share a byte; at the rate, padding gets a block of
  // its own. 1088 + 32 is the length Decapsulate hashes: ciphertext plus z.
  const size_t in_lengths[] = {0, 1, 71, 72, 73, 135, 136, 137, 167, 168, 169, 500, 1088 + 32};
  const size_t xof_lengths[] = {1, 32, 167, 168, 169, 504, 1000};
  for (const auto& fn : kFunctions) {
    for (size_t in_len : in_lengths) {
      std::string data = Pattern(in_len);
      std::vector<size_t> outs = fn.fixed_out ? std::vector<size_t>{fn.fixed_out}
                                              : std::vector<size_t>(std::begin(xof_lengths), std::end(xof_lengths));
      for (size_t out_len : outs) {
        SCOPED_TRACE(std::string(fn.openssl) + " in=" + std::to_string(in_len) + " out=" + std::to_string(out_len));
        std::string want = OpenSSLDigest(fn.openssl, data, out_len);
        KeccakSponge s = fn.make();
        // Pieces of 1, 4, 13, 40, 121, ... bytes; substr cuts the last one short. Empty input
        // skips the loop, so Squeeze alone must finish it.
        for (size_t off = 0, step = 1; off < data.size(); off += step, step = step * 3 + 1) {
          s.Absorb(std::string_view(data).substr(off, step));
        }
        std::string got(out_len, '\0');
        for (size_t off = 0, step = 5; off < out_len; off += step, step = step * 2 + 3) {
          // Squeeze writes exactly n bytes, so the last piece must be clamped. The fifth piece,
          // bytes 108 to 232, crosses the boundary at both 136 and 168.
          size_t n = std::min(step, out_len - off);
          s.Squeeze(reinterpret_cast<uint8_t*>(got.data() + off), n);
        }
        EXPECT_EQ(HexEncode(got), HexEncode(want));
      }
    }
  }
}

TEST(KeccakTest, OneShotFunctionsAndKnownDigests) {
  // FIPS 202 example values of the empty message.
  EXPECT_EQ(HexEncode(Sha3_256("")), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(HexEncode(Shake128("", 32)), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  std::string data = Pattern(300);
  // At rate 72, 300 bytes make four full blocks and 12 bytes over.
  EXPECT_EQ(Sha3_512(data), OpenSSLDigest("SHA3-512", data, 64));
  EXPECT_EQ(Shake256(data, 77), OpenSSLDigest("SHAKE256", data, 77));
}

}  // namespace
}  // namespace velnor::mesh
