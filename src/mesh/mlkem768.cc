// ML-KEM-768 after FIPS 203. The names of the steps follow the standard's
// algorithms (K-PKE.KeyGen, SampleNTT, ByteEncode_d, ...), so the code can
// be read beside it. Coefficients are kept fully reduced in [0, q).

#include "mesh/mlkem768.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/crypto.h"
#include "mesh/keccak.h"

namespace velnor::mesh::mlkem768 {

namespace {

constexpr uint32_t kQ = 3329;
constexpr int kN = 256;
constexpr int kK = 3;
constexpr int kEta = 2;  // eta1 = eta2 = 2 for ML-KEM-768
constexpr int kDu = 10;
constexpr int kDv = 4;

constexpr size_t kPolyBytes = 384;                    // ByteEncode_12 of one polynomial
constexpr size_t kVecBytes = kK * kPolyBytes;         // 1152
constexpr size_t kCompressedU = kK * kN * kDu / 8;    // 960
constexpr size_t kCompressedV = kN * kDv / 8;         // 128
static_assert(kVecBytes + 32 == kEncapsulationKeySize);
static_assert(kCompressedU + kCompressedV == kCiphertextSize);
static_assert(2 * kVecBytes + 3 * 32 == kDecapsulationKeySize);

using Poly = std::array<uint16_t, kN>;
using PolyVec = std::array<Poly, kK>;
using Bytes32 = std::array<uint8_t, 32>;

// Wipes a secret intermediate when it leaves scope.
template <typename T>
class Wiped {
 public:
  Wiped() = default;
  ~Wiped() { OPENSSL_cleanse(&v_, sizeof(v_)); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  T& operator*() { return v_; }
  T* operator->() { return &v_; }

 private:
  T v_{};
};

// Hides a value from the optimiser so that mask arithmetic is not turned
// back into a branch.
inline uint32_t ValueBarrier(uint32_t x) {
  __asm__("" : "+r"(x));
  return x;
}

// ---- Arithmetic modulo q, branch-free. -----------------------------------

// r - q when r >= q, for r < 2q.
inline uint16_t CondSubQ(uint32_t r) {
  uint32_t s = r - kQ;
  s += ValueBarrier(0u - (s >> 31)) & kQ;
  return static_cast<uint16_t>(s);
}

// floor(2^32 / q): the Barrett constant. For any 32-bit x the estimate
// floor(x * m / 2^32) is floor(x / q) or one less.
constexpr uint64_t kBarrett = (uint64_t{1} << 32) / kQ;

inline uint16_t Reduce(uint32_t x) {
  uint32_t t = static_cast<uint32_t>((uint64_t{x} * kBarrett) >> 32);
  return CondSubQ(x - t * kQ);
}

// floor(x / q) exactly, without a division instruction (whose timing may
// depend on its operands).
inline uint32_t DivQ(uint32_t x) {
  uint32_t t = static_cast<uint32_t>((uint64_t{x} * kBarrett) >> 32);
  uint32_t r = x - t * kQ;  // in [0, 2q)
  return t + (((r - kQ) >> 31) ^ 1);
}

inline uint16_t Add(uint16_t a, uint16_t b) { return CondSubQ(uint32_t{a} + b); }
inline uint16_t Sub(uint16_t a, uint16_t b) { return CondSubQ(uint32_t{a} + kQ - b); }
inline uint16_t Mul(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} * b); }

// Compress_d(x) = round(2^d * x / q) mod 2^d. With no ties possible (q is
// odd), round(a / q) = floor((a + (q - 1) / 2) / q).
inline uint16_t Compress(uint16_t x, int d) {
  return static_cast<uint16_t>(DivQ((uint32_t{x} << d) + (kQ - 1) / 2) & ((1u << d) - 1));
}
// Decompress_d(y) = round(q * y / 2^d), halves rounded up.
inline uint16_t Decompress(uint16_t y, int d) {
  return static_cast<uint16_t>((uint32_t{y} * kQ + (1u << (d - 1))) >> d);
}

// ---- NTT tables: zeta^BitRev7(i) and zeta^(2 BitRev7(i) + 1), zeta = 17. --

constexpr uint32_t BitRev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}
constexpr uint32_t PowMod(uint32_t base, uint32_t e) {
  uint32_t r = 1;
  for (uint32_t i = 0; i < e; ++i) r = r * base % kQ;
  return r;
}
struct NttTables {
  uint16_t zetas[128];
  uint16_t gammas[128];
};
constexpr NttTables MakeTables() {
  NttTables t{};
  for (uint32_t i = 0; i < 128; ++i) {
    t.zetas[i] = static_cast<uint16_t>(PowMod(17, BitRev7(i)));
    t.gammas[i] = static_cast<uint16_t>(PowMod(17, 2 * BitRev7(i) + 1));
  }
  return t;
}
constexpr NttTables kTables = MakeTables();

// Algorithm 9.
void NTT(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kTables.zetas[i++];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = Mul(zeta, f[j + len]);
        f[j + len] = Sub(f[j], t);
        f[j] = Add(f[j], t);
      }
    }
  }
}

// Algorithm 10; 3303 = 128^-1 mod q.
void InverseNTT(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kTables.zetas[i--];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = f[j];
        f[j] = Add(t, f[j + len]);
        f[j + len] = Mul(zeta, Sub(f[j + len], t));
      }
    }
  }
  for (auto& c : f) c = Mul(c, 3303);
}

// Algorithms 11 and 12, accumulated: acc += f * g in the NTT domain.
void MultiplyNTTsAdd(Poly& acc, const Poly& f, const Poly& g) {
  for (int i = 0; i < 128; ++i) {
    uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    uint16_t c0 = Reduce(a0 * b0 + uint32_t{Reduce(a1 * b1)} * kTables.gammas[i]);
    uint16_t c1 = Reduce(a0 * b1 + a1 * b0);
    acc[2 * i] = Add(acc[2 * i], c0);
    acc[2 * i + 1] = Add(acc[2 * i + 1], c1);
  }
}

void AddTo(Poly& acc, const Poly& g) {
  for (int i = 0; i < kN; ++i) acc[i] = Add(acc[i], g[i]);
}

// ---- Encodings (Algorithms 5 and 6), bits little-endian. -------------------

void ByteEncode(const Poly& f, int d, uint8_t* out) {
  uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= uint32_t{f[i]} << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// Raw d-bit values; for d = 12 they may reach 4095 and the caller checks or
// reduces them.
void ByteDecode(const uint8_t* in, int d, Poly& f) {
  uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= uint32_t{*in++} << bits;
      bits += 8;
    }
    f[i] = static_cast<uint16_t>(acc & ((1u << d) - 1));
    acc >>= d;
    bits -= d;
  }
}

// ByteDecode_12 followed by reduction modulo q (values below 4096 < 2q).
void DecodeReduced12(const uint8_t* in, Poly& f) {
  ByteDecode(in, 12, f);
  for (auto& c : f) c = CondSubQ(c);
}

// ---- Sampling. -------------------------------------------------------------

// Algorithm 7: rejection sampling from SHAKE128(rho || j || i). Public data
// only, so its running time may vary.
void SampleNTT(const uint8_t* rho, uint8_t j, uint8_t i, Poly& a) {
  KeccakSponge xof = KeccakSponge::Shake128();
  xof.Absorb(rho, 32);
  uint8_t idx[2] = {j, i};
  xof.Absorb(idx, 2);
  uint8_t buf[168];  // one SHAKE128 block, 56 triples
  int n = 0;
  while (n < kN) {
    xof.Squeeze(buf, sizeof(buf));
    for (size_t off = 0; off + 3 <= sizeof(buf) && n < kN; off += 3) {
      uint16_t d1 = static_cast<uint16_t>(buf[off] | ((buf[off + 1] & 0x0f) << 8));
      uint16_t d2 = static_cast<uint16_t>((buf[off + 1] >> 4) | (buf[off + 2] << 4));
      if (d1 < kQ) a[n++] = d1;
      if (d2 < kQ && n < kN) a[n++] = d2;
    }
  }
}

// The matrix A-hat of Algorithms 13 and 14: a[i][j] = SampleNTT(rho || j || i).
using Matrix = std::array<PolyVec, kK>;
void GenerateMatrix(const uint8_t* rho, Matrix& a) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) SampleNTT(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i), a[i][j]);
  }
}

// Algorithm 8 with eta = 2 over PRF_2(s, b) = SHAKE256(s || b, 128): each
// coefficient is (b0 + b1) - (b2 + b3) of one nibble.
void SamplePolyCBD(const uint8_t* sigma, uint8_t b, Poly& f) {
  KeccakSponge prf = KeccakSponge::Shake256();
  prf.Absorb(sigma, 32);
  prf.Absorb(&b, 1);
  Wiped<std::array<uint8_t, 64 * kEta>> buf;
  prf.Squeeze(buf->data(), buf->size());
  for (int i = 0; i < kN; ++i) {
    uint32_t nib = ((*buf)[i / 2] >> (4 * (i % 2))) & 0x0f;
    uint32_t x = (nib & 1) + ((nib >> 1) & 1);
    uint32_t y = ((nib >> 2) & 1) + ((nib >> 3) & 1);
    f[i] = CondSubQ(x + kQ - y);
  }
}

// G(c) = SHA3-512(c) split into two 32-byte halves.
void G(const uint8_t* in, size_t n, uint8_t* first, uint8_t* second) {
  KeccakSponge g = KeccakSponge::Sha3_512();
  g.Absorb(in, n);
  Wiped<std::array<uint8_t, 64>> out;
  g.Squeeze(out->data(), 64);
  std::memcpy(first, out->data(), 32);
  std::memcpy(second, out->data() + 32, 32);
}

void H(const uint8_t* in, size_t n, uint8_t* out) {
  KeccakSponge h = KeccakSponge::Sha3_256();
  h.Absorb(in, n);
  h.Squeeze(out, 32);
}

const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* U8(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

// ---- K-PKE (Algorithms 13 to 15). -------------------------------------------

// ek_out: 1184 bytes, dk_out: 1152 bytes.
void PKEKeyGen(const uint8_t* d, uint8_t* ek_out, uint8_t* dk_out) {
  Wiped<std::array<uint8_t, 33>> seed;
  std::memcpy(seed->data(), d, 32);
  (*seed)[32] = kK;  // domain separation by the parameter set
  uint8_t rho[32];
  Wiped<Bytes32> sigma;
  G(seed->data(), seed->size(), rho, sigma->data());

  Matrix a;
  GenerateMatrix(rho, a);
  Wiped<PolyVec> s, e;
  uint8_t n = 0;
  for (auto& p : *s) SamplePolyCBD(sigma->data(), n++, p);
  for (auto& p : *e) SamplePolyCBD(sigma->data(), n++, p);
  for (auto& p : *s) NTT(p);
  for (auto& p : *e) NTT(p);

  for (int i = 0; i < kK; ++i) {
    Poly t = (*e)[i];
    for (int j = 0; j < kK; ++j) MultiplyNTTsAdd(t, a[i][j], (*s)[j]);
    ByteEncode(t, 12, ek_out + i * kPolyBytes);
  }
  std::memcpy(ek_out + kVecBytes, rho, 32);
  for (int i = 0; i < kK; ++i) ByteEncode((*s)[i], 12, dk_out + i * kPolyBytes);
}

// ek: 1184 bytes whose coefficients are below 4096; m and r: 32 bytes.
void PKEEncrypt(const uint8_t* ek, const uint8_t* m, const uint8_t* r, uint8_t* ct_out) {
  PolyVec t_hat;
  for (int i = 0; i < kK; ++i) DecodeReduced12(ek + i * kPolyBytes, t_hat[i]);
  Matrix a;
  GenerateMatrix(ek + kVecBytes, a);

  Wiped<PolyVec> y, e1;
  Wiped<Poly> e2, mu;
  uint8_t n = 0;
  for (auto& p : *y) SamplePolyCBD(r, n++, p);
  for (auto& p : *e1) SamplePolyCBD(r, n++, p);
  SamplePolyCBD(r, n++, *e2);
  for (auto& p : *y) NTT(p);

  Wiped<PolyVec> u;
  for (int i = 0; i < kK; ++i) {
    (*u)[i].fill(0);
    for (int j = 0; j < kK; ++j) MultiplyNTTsAdd((*u)[i], a[j][i], (*y)[j]);  // A-hat transposed
    InverseNTT((*u)[i]);
    AddTo((*u)[i], (*e1)[i]);
  }
  ByteDecode(m, 1, *mu);
  for (auto& c : *mu) c = Decompress(c, 1);
  Wiped<Poly> v;
  v->fill(0);
  for (int j = 0; j < kK; ++j) MultiplyNTTsAdd(*v, t_hat[j], (*y)[j]);
  InverseNTT(*v);
  AddTo(*v, *e2);
  AddTo(*v, *mu);

  for (int i = 0; i < kK; ++i) {
    for (auto& c : (*u)[i]) c = Compress(c, kDu);
    ByteEncode((*u)[i], kDu, ct_out + i * (kN * kDu / 8));
  }
  for (auto& c : *v) c = Compress(c, kDv);
  ByteEncode(*v, kDv, ct_out + kCompressedU);
}

void PKEDecrypt(const uint8_t* dk, const uint8_t* ct, uint8_t* m_out) {
  Wiped<PolyVec> u, s_hat;
  for (int i = 0; i < kK; ++i) {
    ByteDecode(ct + i * (kN * kDu / 8), kDu, (*u)[i]);
    for (auto& c : (*u)[i]) c = Decompress(c, kDu);
    NTT((*u)[i]);
    DecodeReduced12(dk + i * kPolyBytes, (*s_hat)[i]);
  }
  Wiped<Poly> v, w;
  ByteDecode(ct + kCompressedU, kDv, *v);
  for (auto& c : *v) c = Decompress(c, kDv);
  w->fill(0);
  for (int i = 0; i < kK; ++i) MultiplyNTTsAdd(*w, (*s_hat)[i], (*u)[i]);
  InverseNTT(*w);
  for (int i = 0; i < kN; ++i) (*w)[i] = Compress(Sub((*v)[i], (*w)[i]), 1);
  ByteEncode(*w, 1, m_out);
}

// The modulus check of ML-KEM.Encaps: every 12-bit value of ek's vector part
// lies below q (equivalently, ByteEncode_12(ByteDecode_12(ek)) == ek).
bool EncapsulationKeyReduced(const uint8_t* ek) {
  uint32_t bad = 0;
  Poly f;
  for (int i = 0; i < kK; ++i) {
    ByteDecode(ek + i * kPolyBytes, 12, f);
    for (uint16_t c : f) bad |= (kQ - 1 - uint32_t{c}) >> 31;
  }
  return bad == 0;
}

Status CheckEncapsulationKey(std::string_view ek) {
  if (ek.size() != kEncapsulationKeySize) return Fail("mlkem: invalid encapsulation key size");
  if (!EncapsulationKeyReduced(U8(ek))) return Fail("mlkem: encapsulation key not reduced modulo q");
  return Ok();
}

}  // namespace

KeyPair KeyPairFromSeeds(std::string_view d, std::string_view z) {
  if (d.size() != kSeedSize || z.size() != kSeedSize) std::abort();
  KeyPair kp;
  kp.encapsulation_key.assign(kEncapsulationKeySize, '\0');
  kp.decapsulation_key.assign(kDecapsulationKeySize, '\0');
  uint8_t* ek = U8(kp.encapsulation_key);
  uint8_t* dk = U8(kp.decapsulation_key);
  PKEKeyGen(U8(d), ek, dk);
  // dk = dk_PKE || ek || H(ek) || z
  std::memcpy(dk + kVecBytes, ek, kEncapsulationKeySize);
  H(ek, kEncapsulationKeySize, dk + kVecBytes + kEncapsulationKeySize);
  std::memcpy(dk + kVecBytes + kEncapsulationKeySize + 32, z.data(), 32);
  return kp;
}

Result<KeyPair> GenerateKeyPair() {
  VELNOR_ASSIGN_OR_RETURN(std::string seeds, core::RandomBytes(2 * kSeedSize));
  KeyPair kp = KeyPairFromSeeds(std::string_view(seeds).substr(0, 32), std::string_view(seeds).substr(32));
  OPENSSL_cleanse(seeds.data(), seeds.size());
  return kp;
}

Result<Encapsulation> EncapsulateWithMessage(std::string_view ek, std::string_view m) {
  VELNOR_RETURN_IF_ERROR(CheckEncapsulationKey(ek));
  if (m.size() != kSeedSize) return Fail("mlkem: invalid message size");
  // (K, r) = G(m || H(ek))
  Wiped<std::array<uint8_t, 64>> input;
  std::memcpy(input->data(), m.data(), 32);
  H(U8(ek), ek.size(), input->data() + 32);
  Encapsulation out;
  out.shared_secret.assign(kSharedSecretSize, '\0');
  Wiped<Bytes32> r;
  G(input->data(), input->size(), U8(out.shared_secret), r->data());
  out.ciphertext.assign(kCiphertextSize, '\0');
  PKEEncrypt(U8(ek), U8(m), r->data(), U8(out.ciphertext));
  return out;
}

Result<Encapsulation> Encapsulate(std::string_view ek) {
  VELNOR_ASSIGN_OR_RETURN(std::string m, core::RandomBytes(kSeedSize));
  auto out = EncapsulateWithMessage(ek, m);
  OPENSSL_cleanse(m.data(), m.size());
  return out;
}

Result<std::string> Decapsulate(std::string_view dk_bytes, std::string_view ct) {
  if (dk_bytes.size() != kDecapsulationKeySize) return Fail("mlkem: invalid decapsulation key size");
  if (ct.size() != kCiphertextSize) return Fail("mlkem: invalid ciphertext size");
  const uint8_t* dk = U8(dk_bytes);
  const uint8_t* dk_pke = dk;
  const uint8_t* ek = dk + kVecBytes;
  const uint8_t* h = ek + kEncapsulationKeySize;
  const uint8_t* z = h + 32;
  // The hash check of the standard: dk must carry H of its own ek. Both are
  // part of the key, not of the attacker's ciphertext, so a plain compare.
  uint8_t h_check[32];
  H(ek, kEncapsulationKeySize, h_check);
  if (std::memcmp(h_check, h, 32) != 0) return Fail("mlkem: decapsulation key hash mismatch");

  Wiped<std::array<uint8_t, 64>> input;  // m' || h
  PKEDecrypt(dk_pke, U8(ct), input->data());
  std::memcpy(input->data() + 32, h, 32);
  Wiped<Bytes32> k_prime, r_prime, k_bar;
  G(input->data(), input->size(), k_prime->data(), r_prime->data());

  // K-bar = J(z || c) = SHAKE256(z || c, 32)
  KeccakSponge j = KeccakSponge::Shake256();
  j.Absorb(z, 32);
  j.Absorb(ct);
  j.Squeeze(k_bar->data(), 32);

  Wiped<std::array<uint8_t, kCiphertextSize>> c_prime;
  PKEEncrypt(ek, input->data(), r_prime->data(), c_prime->data());

  // Constant-time: equal is all ones when c == c', else zero.
  uint32_t diff = 0;
  const uint8_t* c = U8(ct);
  for (size_t i = 0; i < kCiphertextSize; ++i) diff |= uint32_t{c[i]} ^ (*c_prime)[i];
  uint32_t equal = ValueBarrier((diff - 1) >> 31);  // 1 when diff == 0
  uint8_t mask = static_cast<uint8_t>(0u - equal);
  std::string key(kSharedSecretSize, '\0');
  for (size_t i = 0; i < kSharedSecretSize; ++i) {
    key[i] = static_cast<char>(((*k_prime)[i] & mask) | ((*k_bar)[i] & static_cast<uint8_t>(~mask)));
  }
  return key;
}

}  // namespace velnor::mesh::mlkem768
