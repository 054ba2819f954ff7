/*
 * Decides whether an enroll token may be used, going from the cheapest test to the dearest. The
 * signature is checked before the payload is parsed, and the lookup runs last, so it sees only ids
 * from signed, unexpired tokens.
 */
#include "auth/enroll_token_check.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>

#include "base/encoding.h"
#include "base/strings.h"
#include "core/crypto.h"

namespace velnor::auth {

bool IsSetupKeyActive(const SetupKey& key, Time now) {
  if (key.id.empty() || !key.revoked_at.IsZero()) return false;
  // A key still counts as active at the exact instant of its expiry.
  if (!key.expires_at.IsZero() && now.After(key.expires_at)) return false;
  // With max_uses 3, a used_count of 2 passes and 3 does not.
  if (key.max_uses > 0 && key.used_count >= key.max_uses) return false;
  return true;
}

std::optional<SetupKey> ValidateEnrollToken(std::string_view token, std::string_view secret,
                                            const SetupKeyLookup& lookup, Time now) {
  if (!token.starts_with("et_") || secret.empty() || !lookup) return std::nullopt;
  std::string_view rest = token.substr(3);
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto payload = HexDecode(rest.substr(0, dot));
  auto sig = HexDecode(rest.substr(dot + 1));
  if (!payload || !sig) return std::nullopt;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(payload->data()), payload->size(), mac, &len) == nullptr) {
    return std::nullopt;
  }
  // Compares in constant time, so the duration does not tell how many leading bytes matched.
  if (!core::ConstantTimeEqual(std::string_view(reinterpret_cast<const char*>(mac), len), *sig)) return std::nullopt;
  size_t colon = payload->find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string_view id = TrimSpace(std::string_view(*payload).substr(0, colon));
  std::string_view exp_text = TrimSpace(std::string_view(*payload).substr(colon + 1));
  if (id.empty() || exp_text.empty()) return std::nullopt;
  int64_t exp = 0;
  auto [end, ec] = std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // from_chars stops at the first character that is not a digit, so "17x" parses as 17 and is
  // refused by the end check; an overflowing number sets ec.
  if (ec != std::errc() || end != exp_text.data() + exp_text.size()) return std::nullopt;
  if (now.Unix() > exp) return std::nullopt;
  std::optional<SetupKey> key = lookup(id);
  if (!key || !IsSetupKeyActive(*key, now)) return std::nullopt;
  return key;
}

}  // namespace velnor::auth
