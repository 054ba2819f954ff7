/*
 * Hashes and verifies secrets through libxcrypt's crypt_rn, which writes its result into a
 * per-thread scratch struct. Both entry points reject secrets that bcrypt would cut short, run
 * crypt_rn on a private copy, then wipe that copy.
 */
#include "core/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace velnor::core {

namespace {

// crypt_data is large (tens of KiB): one per thread, made on first use.
crypt_data* ThreadCryptData() {
  thread_local std::unique_ptr<crypt_data> data;
  if (!data) data = std::make_unique<crypt_data>();
  // crypt_rn expects a zeroed struct the first time it sees it; clearing on every call also drops
  // earlier state.
  std::memset(data.get(), 0, sizeof(crypt_data));
  return data.get();
}

bool Usable(std::string_view secret) {
  return secret.size() <= kMaxBcryptSecretBytes && secret.find('\0') == std::string_view::npos;
}

bool IsBcrypt(std::string_view hash) {
  // 60 is the full length: 7 for a prefix like "$2a$10$", 22 of salt, 31 of digest.
  return hash.size() == 60 && hash[0] == '$' && hash[1] == '2' &&
         (hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'y') && hash[3] == '$';
}

}  // namespace

Result<std::string> BcryptHash(std::string_view secret, int cost) {
  if (secret.size() > kMaxBcryptSecretBytes) return Fail("password is longer than 72 bytes");
  if (secret.find('\0') != std::string_view::npos) return Fail("password contains a NUL byte");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With null random bytes, libxcrypt draws the salt from the system; a cost it does not accept
  // also ends here.
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting) == nullptr) {
    return Fail("bcrypt: cannot make a salt");
  }
  std::string pw(secret);
  crypt_data* data = ThreadCryptData();
  char* out = crypt_rn(pw.c_str(), setting, data, sizeof(crypt_data));
  OPENSSL_cleanse(pw.data(), pw.size());
  if (out == nullptr || out[0] == '*') return Fail("bcrypt: hashing failed");
  // out points into data, so the copy must precede the wipe.
  std::string hash(out);
  OPENSSL_cleanse(data, sizeof(crypt_data));
  return hash;
}

bool BcryptCheck(std::string_view hash, std::string_view secret) {
  if (!Usable(secret) || !IsBcrypt(hash)) return false;
  std::string pw(secret);
  std::string h(hash);
  crypt_data* data = ThreadCryptData();
  char* out = crypt_rn(pw.c_str(), h.c_str(), data, sizeof(crypt_data));
  OPENSSL_cleanse(pw.data(), pw.size());
  // The length test comes first because CRYPTO_memcmp reads h.size() bytes from out.
  bool ok = out != nullptr && std::strlen(out) == h.size() && CRYPTO_memcmp(out, h.data(), h.size()) == 0;
  OPENSSL_cleanse(data, sizeof(crypt_data));
  return ok;
}

}  // namespace velnor::core
