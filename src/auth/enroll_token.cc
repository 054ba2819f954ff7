/*
 * Builds a token whose payload is readable by anyone but bound to the secret by its signature, so
 * a verifier needs only the same secret.
 */
#include "auth/enroll_token.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/encoding.h"

namespace velnor::auth {

Result<std::pair<std::string, Time>> NewEnrollToken(std::string_view setup_key_id, std::string_view secret,
                                                    Duration ttl, Time now) {
  if (setup_key_id.empty()) return Fail("setup key id is empty");
  // HMAC accepts an empty key, and anyone could then compute the signature.
  if (secret.empty()) return Fail("enroll token secret is empty");
  Time expires = now.UTC().Add(ttl);
  // Id "42" expiring at 1700000000 gives "42:1700000000", whose hex form starts with 34323a.
  std::string payload = std::string(setup_key_id) + ":" + std::to_string(expires.Unix());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac, &len) == nullptr) {
    return Fail("enroll token signature failed");
  }
  std::string sig(reinterpret_cast<const char*>(mac), len);
  return std::make_pair("et_" + HexEncode(payload) + "." + HexEncode(sig), expires);
}

}  // namespace velnor::auth
