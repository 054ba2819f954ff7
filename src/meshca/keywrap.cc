#include "meshca/keywrap.h"

#include <argon2.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/mutex.h"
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

// A derivation started ahead: the salt it was started for (fresh, or taken
// from a stored blob), the KEK it is keyed by (its digest, so the registry
// holds no copy of it) and, once worker has ended, the key.
struct Ahead {
  std::string kek_digest;
  std::string salt;
  bool fresh = false;
  Result<std::string> key = Fail("not derived");
  std::thread worker;

  ~Ahead() {
    if (worker.joinable()) worker.join();
    if (key) OPENSSL_cleanse(key->data(), key->size());
  }
};

constexpr size_t kMaxAhead = 4;

// The derivations started ahead. A process-wide object: it waits for its
// workers when the process ends.
class AheadRegistry {
 public:
  bool Full() {
    MutexLock lock(mu_);
    return pending_.size() >= kMaxAhead;
  }
  // Takes a unless the registry is full.
  void Add(std::unique_ptr<Ahead>& a) {
    MutexLock lock(mu_);
    if (pending_.size() < kMaxAhead) pending_.push_back(std::move(a));
  }
  // The entry for kek and salt (any fresh one when fresh), out of the
  // registry so no other call takes it.
  std::unique_ptr<Ahead> Take(std::string_view kek_digest, bool fresh, std::string_view salt) {
    MutexLock lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      Ahead& a = **it;
      if (a.fresh == fresh && a.kek_digest == kek_digest && (fresh || a.salt == salt)) {
        std::unique_ptr<Ahead> out = std::move(*it);
        pending_.erase(it);
        return out;
      }
    }
    return nullptr;
  }
  size_t Size() {
    MutexLock lock(mu_);
    return pending_.size();
  }
  std::vector<std::unique_ptr<Ahead>> TakeAll() {
    MutexLock lock(mu_);
    return std::exchange(pending_, {});
  }

 private:
  Mutex mu_;
  std::vector<std::unique_ptr<Ahead>> pending_ GUARDED_BY(mu_);
};

AheadRegistry& Registry() {
  static AheadRegistry r;
  return r;
}

// The key a derivation started ahead gave for kek and salt (for fresh, its
// salt too), or nothing when none was started or it failed: the caller then
// derives as usual.
std::optional<std::string> TakeAhead(std::string_view kek_bytes, bool fresh, std::string* salt) {
  std::unique_ptr<Ahead> a = Registry().Take(core::SHA256(kek_bytes), fresh, *salt);
  if (!a) return std::nullopt;
  a->worker.join();
  if (!a->key) return std::nullopt;
  if (fresh) *salt = a->salt;
  std::optional<std::string> key(std::move(*a->key));
  a->key = Fail("taken");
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
  std::string salt;
  std::optional<std::string> ahead = TakeAhead(kek_bytes, /*fresh=*/true, &salt);
  Result<std::string> key;
  if (ahead) {
    key = std::move(*ahead);
  } else {
    auto drawn = core::RandomBytes(kSaltSize);
    if (!drawn) return Fail(Wrap(drawn.error(), "salt"));
    salt = std::move(*drawn);
    key = DeriveV3(kek_bytes, salt);
  }
  if (!key) return Fail(Wrap(key.error(), "key derivation"));
  Scrub scrub_key{*key};
  return Seal(kWrapPrefixV3, salt, *key, pem);
}

Result<std::string> DecryptCAKeyV3(std::string_view blob, std::string_view kek) {
  if (kek.empty()) return Fail("kek required for v3 decryption");
  VELNOR_ASSIGN_OR_RETURN(std::string kek_bytes, DecodeKEK(kek));
  Scrub scrub_kek{kek_bytes};
  VELNOR_ASSIGN_OR_RETURN(std::string payload, DecodePayload(StripPrefix(blob, kWrapPrefixV3)));
  if (payload.size() < kSaltSize + core::kGCMNonceSize) return Fail("ciphertext too short");
  std::string_view p = payload;
  std::string salt(p.substr(0, kSaltSize));
  std::optional<std::string> ahead = TakeAhead(kek_bytes, /*fresh=*/false, &salt);
  Result<std::string> key = ahead ? Result<std::string>(std::move(*ahead)) : DeriveV3(kek_bytes, salt);
  if (!key) return Fail(Wrap(key.error(), "key derivation"));
  Scrub scrub_key{*key};
  auto pem = core::OpenAES256GCM(*key, p.substr(kSaltSize, core::kGCMNonceSize),
                                 p.substr(kSaltSize + core::kGCMNonceSize));
  if (!pem) return Fail(Wrap(pem.error(), "decrypt v3"));
  return pem;
}

void DeriveV3Ahead(std::string_view kek, std::string_view blob) {
  if (kek.empty() || Registry().Full()) return;
  auto a = std::make_unique<Ahead>();
  a->fresh = blob.empty();
  if (a->fresh) {
    auto salt = core::RandomBytes(kSaltSize);
    if (!salt) return;
    a->salt = std::move(*salt);
  } else {
    auto payload = DecodePayload(StripPrefix(blob, kWrapPrefixV3));
    if (!payload || payload->size() < kSaltSize + core::kGCMNonceSize) return;
    a->salt = payload->substr(0, kSaltSize);
  }
  auto kek_bytes = DecodeKEK(kek);
  if (!kek_bytes) return;
  a->kek_digest = core::SHA256(*kek_bytes);
  Ahead* entry = a.get();
  try {
    entry->worker = std::thread([entry, kek_bytes = std::move(*kek_bytes)]() mutable {
      entry->key = DeriveV3(kek_bytes, entry->salt);
      OPENSSL_cleanse(kek_bytes.data(), kek_bytes.size());
    });
  } catch (const std::system_error&) {
    return;  // no thread to spare: the call derives the key itself
  }
  // An entry the full registry leaves is destroyed here, after its worker.
  Registry().Add(a);
}

void DropV3Ahead() { Registry().TakeAll().clear(); }

size_t testing::PendingV3Ahead() { return Registry().Size(); }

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
