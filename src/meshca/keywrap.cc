#include "meshca/keywrap.h"

#include <argon2.h>
#include <openssl/crypto.h>

#include <algorithm>

#include "base/encoding.h"
#include "core/crypto.h"

namespace velnor::meshca {

namespace {

// Labels that bind a derived key to its form; a blob reads back only with
// the label it was written with.
constexpr std::string_view kLabelV2 = "velnor ca key wrap v2.0";  // 23 bytes
constexpr std::string_view kLabelV1 = "velnor ca key wrap v1";    // 21 bytes
static_assert(kLabelV2.size() == 23 && kLabelV1.size() == 21);

constexpr size_t kSaltSize = 16;
constexpr uint32_t kArgon2Iterations = 3;
constexpr uint32_t kArgon2MemoryKiB = 64 * 1024;
constexpr uint32_t kArgon2Parallelism = 2;
constexpr size_t kArgon2KeyLength = 32;

// Standard base64 as stored blobs are read: line breaks are skipped.
Result<std::string> DecodePayload(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  auto out = Base64Decode(clean);
  if (!out) return Fail(Wrap(out.error(), "base64 decode"));
  return out;
}

// Scrubs a derived key or plaintext copy when it goes out of scope.
struct Scrub {
  std::string& s;
  ~Scrub() { OPENSSL_cleanse(s.data(), s.size()); }
};

Result<std::string> DeriveV3(std::string_view kek_bytes, std::string_view salt) {
  std::string key(kArgon2KeyLength, '\0');
  int rc = argon2id_hash_raw(kArgon2Iterations, kArgon2MemoryKiB, kArgon2Parallelism, kek_bytes.data(),
                             kek_bytes.size(), salt.data(), salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return Fail(Errorf("argon2id: {}", argon2_error_message(rc)));
  return key;
}

// salt || nonce || seal(pem) in base64 behind prefix.
Result<std::string> Seal(std::string_view prefix, std::string_view salt, std::string_view key, std::string_view pem) {
  auto nonce = core::RandomBytes(core::kGCMNonceSize);
  if (!nonce) return Fail(Wrap(nonce.error(), "nonce"));
  auto sealed = core::SealAES256GCM(key, *nonce, pem);
  if (!sealed) return Fail(sealed.error());
  std::string payload;
  payload.reserve(salt.size() + nonce->size() + sealed->size());
  payload.append(salt).append(*nonce).append(*sealed);
  std::string out(prefix);
  out += Base64Encode(payload);
  return out;
}

std::string_view StripPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

Result<std::string> DecryptV2(std::string_view blob, std::string_view api_token) {
  VELNOR_ASSIGN_OR_RETURN(std::string payload, DecodePayload(StripPrefix(blob, kWrapPrefixV2)));
  if (payload.size() < kSaltSize + core::kGCMNonceSize) return Fail("ciphertext too short");
  std::string_view p = payload;
  auto key = DeriveEncryptionKeyV2(api_token, p.substr(0, kSaltSize));
  if (!key) return Fail(Wrap(key.error(), "key derivation"));
  Scrub scrub{*key};
  auto pem = core::OpenAES256GCM(*key, p.substr(kSaltSize, core::kGCMNonceSize),
                                 p.substr(kSaltSize + core::kGCMNonceSize));
  if (!pem) return Fail(Wrap(pem.error(), "decrypt v2"));
  return pem;
}

Result<std::string> DecryptV1(std::string_view blob, std::string_view api_token) {
  if (api_token.empty()) return Fail("api token required to decrypt ca key");
  VELNOR_ASSIGN_OR_RETURN(std::string payload, DecodePayload(StripPrefix(blob, kWrapPrefixV1)));
  std::string material(kLabelV1);
  material.append(api_token);
  std::string key = core::SHA256(material);
  Scrub scrub_material{material};
  Scrub scrub_key{key};
  if (payload.size() < core::kGCMNonceSize) return Fail("ciphertext too short");
  std::string_view p = payload;
  auto pem = core::OpenAES256GCM(key, p.substr(0, core::kGCMNonceSize), p.substr(core::kGCMNonceSize));
  if (!pem) return Fail(Wrap(pem.error(), "decrypt v1"));
  return pem;
}

}  // namespace

Result<std::string> DecodeKEK(std::string_view kek) {
  auto raw = Base64Decode(kek);
  if (!raw) return Fail(Wrap(raw.error(), "decode kek"));
  if (raw->size() != 32) {
    size_t n = raw->size();
    OPENSSL_cleanse(raw->data(), raw->size());
    return Fail(Errorf("kek must be 32 bytes, got {}", n));
  }
  return raw;
}

Result<std::string> EncryptCAKeyV3(std::string_view pem, std::string_view kek) {
  if (pem.empty() || kek.empty()) return std::string(pem);
  VELNOR_ASSIGN_OR_RETURN(std::string kek_bytes, DecodeKEK(kek));
  Scrub scrub_kek{kek_bytes};
  auto salt = core::RandomBytes(kSaltSize);
  if (!salt) return Fail(Wrap(salt.error(), "salt"));
  auto key = DeriveV3(kek_bytes, *salt);
  if (!key) return Fail(Wrap(key.error(), "key derivation"));
  Scrub scrub_key{*key};
  return Seal(kWrapPrefixV3, *salt, *key, pem);
}

Result<std::string> DecryptCAKeyV3(std::string_view blob, std::string_view kek) {
  if (kek.empty()) return Fail("kek required for v3 decryption");
  VELNOR_ASSIGN_OR_RETURN(std::string kek_bytes, DecodeKEK(kek));
  Scrub scrub_kek{kek_bytes};
  VELNOR_ASSIGN_OR_RETURN(std::string payload, DecodePayload(StripPrefix(blob, kWrapPrefixV3)));
  if (payload.size() < kSaltSize + core::kGCMNonceSize) return Fail("ciphertext too short");
  std::string_view p = payload;
  auto key = DeriveV3(kek_bytes, p.substr(0, kSaltSize));
  if (!key) return Fail(Wrap(key.error(), "key derivation"));
  Scrub scrub_key{*key};
  auto pem = core::OpenAES256GCM(*key, p.substr(kSaltSize, core::kGCMNonceSize),
                                 p.substr(kSaltSize + core::kGCMNonceSize));
  if (!pem) return Fail(Wrap(pem.error(), "decrypt v3"));
  return pem;
}

Result<std::string> DeriveEncryptionKeyV2(std::string_view api_token, std::string_view salt) {
  auto key = core::HKDFSHA256(api_token, salt, kLabelV2, 32);
  if (!key) return Fail(Wrap(key.error(), "failed to derive encryption key"));
  if (key->size() < 32) {
    return Fail(Errorf("encryption key derivation produced insufficient bytes: got {}, want {}", key->size(), 32));
  }
  return key;
}

Result<std::string> EncryptCAKey(std::string_view pem, std::string_view api_token) {
  if (pem.empty() || api_token.empty()) return std::string(pem);
  auto salt = core::RandomBytes(kSaltSize);
  if (!salt) return Fail(Wrap(salt.error(), "salt"));
  auto key = DeriveEncryptionKeyV2(api_token, *salt);
  if (!key) return Fail(Wrap(key.error(), "key derivation"));
  Scrub scrub_key{*key};
  return Seal(kWrapPrefixV2, *salt, *key, pem);
}

Result<std::string> DecryptCAKey(std::string_view stored, std::string_view api_token) {
  std::string_view head = stored.substr(0, std::min<size_t>(stored.size(), 7));
  if (head == kWrapPrefixV3) {
    return Fail(
        "the mesh CA key is wrapped in version 3 (enc:v3:) and DecryptCAKey does not unwrap version 3: use "
        "DecryptCAKeyV3 with the key-encryption key, or the --migrate-meshca-table maintenance command with "
        "--kek (the installation keeps the key in /etc/velnor/coordinator.kek)");
  }
  if (head == kWrapPrefixV2) return DecryptV2(stored, api_token);
  if (head == kWrapPrefixV1) return DecryptV1(stored, api_token);
  return std::string(stored);
}

}  // namespace velnor::meshca
