// The Keccak-f[1600] sponge and the SHA-3 functions built on it: SHA3-256,
// SHA3-512, SHAKE128 and SHAKE256. ML-KEM needs a SHAKE128 that squeezes
// output a block at a time while it decides how much more it wants, which
// OpenSSL 3.0 cannot do; the fixed-output functions are here so that all
// of ML-KEM's hashing runs through one audited sponge.
//
// Not constant-time concerns: the sponge's work depends only on input and
// output lengths, never on the bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velnor::mesh {

// One sponge instance. Absorb any number of times, then Squeeze any number
// of times; absorbing after the first squeeze is a programming error
// (aborts). Not thread-safe; cheap to copy (a copy forks the state).
class KeccakSponge {
 public:
  // rate_bytes: 168 (SHAKE128), 136 (SHAKE256, SHA3-256), 72 (SHA3-512).
  // domain: the padding's first byte, 0x06 for SHA3, 0x1f for SHAKE.
  KeccakSponge(size_t rate_bytes, uint8_t domain);
  ~KeccakSponge();

  static KeccakSponge Shake128() { return KeccakSponge(168, 0x1f); }
  static KeccakSponge Shake256() { return KeccakSponge(136, 0x1f); }
  static KeccakSponge Sha3_256() { return KeccakSponge(136, 0x06); }
  static KeccakSponge Sha3_512() { return KeccakSponge(72, 0x06); }

  void Absorb(const uint8_t* data, size_t n);
  void Absorb(std::string_view data) { Absorb(reinterpret_cast<const uint8_t*>(data.data()), data.size()); }
  // Writes the next n output bytes; the first call finishes the input.
  void Squeeze(uint8_t* out, size_t n);

  size_t rate() const { return rate_; }

 private:
  void Permute();

  std::array<uint64_t, 25> state_{};
  size_t rate_;
  uint8_t domain_;
  size_t pos_ = 0;  // byte position inside the current block
  bool squeezing_ = false;
};

// The Keccak-f[1600] permutation over 25 lanes (exposed for its test).
void KeccakF1600(std::array<uint64_t, 25>& lanes);

std::string Sha3_256(std::string_view data);
std::string Sha3_512(std::string_view data);
std::string Shake128(std::string_view data, size_t out_len);
std::string Shake256(std::string_view data, size_t out_len);

}  // namespace velnor::mesh
