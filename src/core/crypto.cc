/*
 * Wraps OpenSSL for random bytes, SHA-256, HKDF, AES-256-GCM and a constant-time comparison, with
 * binary data held in strings. The AES pair shares one layout: SealAES256GCM returns the
 * ciphertext followed by the tag, and OpenAES256GCM splits it the same way. Library failures are
 * reported with the text TakeOpenSSLErrors drains from the error queue, except that a failed
 * decryption gets one fixed message.
 */
#include "core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace velnor::core {

namespace {

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Must run before the cipher setup, which takes bare pointers without lengths and would read past
// the end of a short key.
Status CheckKeyAndNonce(std::string_view key, std::string_view nonce) {
  if (key.size() != 32) return Fail(Errorf("aes cipher: crypto/aes: invalid key size {}", key.size()));
  if (nonce.size() != kGCMNonceSize) return Fail("gcm: incorrect nonce length given to GCM");
  return Ok();
}

}  // namespace

std::string TakeOpenSSLErrors() {
  std::string out;
  // Each call removes one entry from this thread's queue, so the loop leaves it empty and old
  // errors do not show up in a later message.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail(Errorf("random source: {}", TakeOpenSSLErrors()));
  }
  return out;
}

std::string SHA256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  auto* md_out = reinterpret_cast<unsigned char*>(out.data());
  // Fetched once: the one-shot call looks the digest up by name each time.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned int len = 0;
  // If the fetch or the digest fails, the one-shot call fills the output instead, so the function
  // reports no error.
  if (md == nullptr || EVP_Digest(data.data(), data.size(), md_out, &len, md, nullptr) != 1) {
    ::SHA256(U(data), data.size(), md_out);
  }
  return out;
}

Result<std::string> HKDFSHA256(std::string_view secret, std::string_view salt, std::string_view info, size_t n) {
  constexpr size_t kHash = 32;
  // The block counter is one byte and starts at 1, which caps the output at 255 blocks of 32
  // bytes, or 8160.
  if (n > 255 * kHash) return Fail("hkdf: entropy limit reached");
  // RFC 5869 written out with HMAC: OpenSSL's KDF refuses an empty secret,
  // which a blank API token must still be allowed to be.
  static const unsigned char kNoSalt[kHash] = {};
  unsigned char prk[kHash];
  unsigned int len = 0;
  const void* salt_ptr = salt.empty() ? static_cast<const void*>(kNoSalt) : salt.data();
  int salt_len = salt.empty() ? static_cast<int>(kHash) : static_cast<int>(salt.size());
  static const unsigned char kEmpty[1] = {0};
  const unsigned char* ikm = secret.empty() ? kEmpty : U(secret);
  if (HMAC(EVP_sha256(), salt_ptr, salt_len, ikm, secret.size(), prk, &len) == nullptr) {
    return Fail(Errorf("hkdf: {}", TakeOpenSSLErrors()));
  }
  std::string out;
  out.reserve(n);
  std::string block;
  // Each round hashes the previous block, info and the counter. For n = 48 the first adds 32 bytes
  // and the second only 16 of its 32.
  for (unsigned char i = 1; out.size() < n; i++) {
    std::string input = block;
    input.append(info);
    input.push_back(static_cast<char>(i));
    unsigned char t[kHash];
    if (HMAC(EVP_sha256(), prk, kHash, U(input), input.size(), t, &len) == nullptr) {
      OPENSSL_cleanse(prk, sizeof(prk));
      return Fail(Errorf("hkdf: {}", TakeOpenSSLErrors()));
    }
    block.assign(reinterpret_cast<const char*>(t), kHash);
    out.append(block, 0, std::min(kHash, n - out.size()));
    OPENSSL_cleanse(t, sizeof(t));
  }
  OPENSSL_cleanse(prk, sizeof(prk));
  OPENSSL_cleanse(block.data(), block.size());
  return out;
}

// The caller supplies the nonce and must not reuse it with the same key, since GCM loses its
// protection when one repeats.
Result<std::string> SealAES256GCM(std::string_view key, std::string_view nonce, std::string_view plaintext) {
  VELNOR_RETURN_IF_ERROR(CheckKeyAndNonce(key, nonce));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1) {
    return Fail(Errorf("gcm: {}", TakeOpenSSLErrors()));
  }
  std::string out(plaintext.size() + kGCMTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  int total = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), dst, &n, U(plaintext), static_cast<int>(plaintext.size())) != 1) {
      return Fail(Errorf("gcm: {}", TakeOpenSSLErrors()));
    }
    total = n;
  }
  // The tag is available only after the final call, so the order of the two matters.
  if (EVP_EncryptFinal_ex(ctx.get(), dst + total, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGCMTagSize, dst + plaintext.size()) != 1) {
    return Fail(Errorf("gcm: {}", TakeOpenSSLErrors()));
  }
  return out;
}

Result<std::string> OpenAES256GCM(std::string_view key, std::string_view nonce, std::string_view sealed) {
  VELNOR_RETURN_IF_ERROR(CheckKeyAndNonce(key, nonce));
  static const Error kAuthFailed("cipher: message authentication failed");
  // Input too short to hold a tag gets the same error as a bad tag, and the subtraction below
  // cannot wrap.
  if (sealed.size() < kGCMTagSize) return Fail(kAuthFailed);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1) {
    return Fail(Errorf("gcm: {}", TakeOpenSSLErrors()));
  }
  size_t body = sealed.size() - kGCMTagSize;
  std::string out(body, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  int total = 0;
  if (body > 0) {
    if (EVP_DecryptUpdate(ctx.get(), dst, &n, U(sealed), static_cast<int>(body)) != 1) {
      ERR_clear_error();
      return Fail(kAuthFailed);
    }
    total = n;
  }
  std::string tag(sealed.substr(body));
  // The expected tag has to be set before the final call, which does the comparison. Until that
  // succeeds the decrypted bytes are unverified, so on failure they are wiped and not returned.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGCMTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + total, &n) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(kAuthFailed);
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Unequal lengths return at once; only the content comparison takes the same time wherever the
  // bytes differ.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velnor::core
