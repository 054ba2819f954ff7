/*
 * Computes SHA-3 and SHAKE output by XORing input bytes into a 1600-bit state and permuting it
 * whenever a block of rate_ bytes is full. The first Squeeze pads the last block and switches the
 * sponge from input to output for good. pos_ serves both phases, as the write position and then
 * the read position. The one-shot functions at the end run a fresh sponge through both phases.
 */
#include "mesh/keccak.h"

#include <openssl/crypto.h>

#include <cstdlib>

namespace velnor::mesh {

namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets of the rho step, indexed by lane x + 5y.
constexpr unsigned kRho[25] = {
    0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14,
};

// The n == 0 case is needed for lane 0, whose offset is 0: shifting a 64-bit value by 64 is
// undefined.
inline uint64_t Rotl(uint64_t v, unsigned n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }

}  // namespace

void KeccakF1600(std::array<uint64_t, 25>& a) {
  for (uint64_t rc : kRoundConstants) {
    // theta
    uint64_t c[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      // Uses the parities saved in c, so changing a in place does not disturb later columns.
      uint64_t d = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    // rho and pi: lane (x, y) moves to (y, 2x + 3y).
    uint64_t b[25];
    for (int x = 0; x < 5; ++x) {
      // Example: lane (1, 0), index 1, is rotated by 1 and lands at (0, 2), index 10. Writing to b
      // keeps lanes not yet moved intact.
      for (int y = 0; y < 5; ++y) b[y + 5 * ((2 * x + 3 * y) % 5)] = Rotl(a[x + 5 * y], kRho[x + 5 * y]);
    }
    // chi
    for (int y = 0; y < 25; y += 5) {
      for (int x = 0; x < 5; ++x) a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
    }
    // iota
    a[0] ^= rc;
  }
}

KeccakSponge::KeccakSponge(size_t rate_bytes, uint8_t domain) : rate_(rate_bytes), domain_(domain) {}

// The state may hold key material (ML-KEM hashes its secrets through it).
KeccakSponge::~KeccakSponge() { OPENSSL_cleanse(state_.data(), sizeof(state_)); }

void KeccakSponge::Permute() { KeccakF1600(state_); }

// Lanes are little-endian: byte i of the state is byte i % 8 of lane i / 8.
void KeccakSponge::Absorb(const uint8_t* data, size_t n) {
  if (squeezing_) std::abort();
  for (size_t i = 0; i < n; ++i) {
    state_[pos_ / 8] ^= uint64_t{data[i]} << (8 * (pos_ % 8));
    // A full block is permuted at once, so pos_ stays below rate_ between calls and padding has
    // room.
    if (++pos_ == rate_) {
      Permute();
      pos_ = 0;
    }
  }
}

void KeccakSponge::Squeeze(uint8_t* out, size_t n) {
  if (!squeezing_) {
    // With 135 bytes absorbed at rate 136, both padding bytes fall on byte 135 and combine to 0x06
    // ^ 0x80 = 0x86. That is why they are XORed in, not stored.
    state_[pos_ / 8] ^= uint64_t{domain_} << (8 * (pos_ % 8));
    state_[(rate_ - 1) / 8] ^= uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
    Permute();
    pos_ = 0;
    squeezing_ = true;
  }
  for (size_t i = 0; i < n; ++i) {
    // Permutes only when another byte is wanted, so output is the same however the calls split it.
    if (pos_ == rate_) {
      Permute();
      pos_ = 0;
    }
    out[i] = static_cast<uint8_t>(state_[pos_ / 8] >> (8 * (pos_ % 8)));
    ++pos_;
  }
}

namespace {
// Takes the sponge by value, so its destructor wipes the state on return.
std::string Run(KeccakSponge s, std::string_view data, size_t out_len) {
  s.Absorb(data);
  std::string out(out_len, '\0');
  s.Squeeze(reinterpret_cast<uint8_t*>(out.data()), out_len);
  return out;
}
}  // namespace

std::string Sha3_256(std::string_view data) { return Run(KeccakSponge::Sha3_256(), data, 32); }
std::string Sha3_512(std::string_view data) { return Run(KeccakSponge::Sha3_512(), data, 64); }
std::string Shake128(std::string_view data, size_t out_len) { return Run(KeccakSponge::Shake128(), data, out_len); }
std::string Shake256(std::string_view data, size_t out_len) { return Run(KeccakSponge::Shake256(), data, out_len); }

}  // namespace velnor::mesh
