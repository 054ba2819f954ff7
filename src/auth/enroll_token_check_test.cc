/*
 * Checks token acceptance and the setup key rules at fixed times, with no real clock. Tokens are
 * signed by a local helper, so payloads that are malformed but correctly signed can be tried too.
 */
#include "auth/enroll_token_check.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/encoding.h"

namespace velnor::auth {
namespace {

std::string Sign(std::string_view payload, std::string_view secret) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac, &len);
  return "et_" + HexEncode(payload) + "." + HexEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

TEST(EnrollTokenCheckTest, AcceptsUntilItsSecondAndOnlyForAnActiveKey) {
  Time now = Time::Date(2026, 5, 1, 10);
  int64_t exp = now.Add(Duration::Hours(24)).Unix();
  SetupKey key;
  key.id = "42";
  // Captures key by reference, so revoking it at the end of the test affects the token that was
  // accepted before.
  SetupKeyLookup lookup = [&](std::string_view id) -> std::optional<SetupKey> {
    if (id == key.id) return key;
    return std::nullopt;
  };
  std::string good = Sign("42:" + std::to_string(exp), "s3cret");
  EXPECT_TRUE(ValidateEnrollToken(good, "s3cret", lookup, Time::FromUnix(exp)));
  EXPECT_FALSE(ValidateEnrollToken(good, "s3cret", lookup, Time::FromUnix(exp + 1)));

  std::string tampered = good;
  // Swaps the last hex digit for a different one. The text remains valid hex, so the refusal comes
  // from the signature comparison and not from decoding.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  // The last three tokens carry good signatures and fail later: 43 is unknown to the lookup, "42"
  // has no colon, and " :" leaves an empty id after trimming.
  struct Case {
    std::string token, secret;
  } refused[] = {
      {tampered, "s3cret"},
      {good, "other"},
      {good, ""},
      {"et_nodot", "s3cret"},
      {"xx" + good.substr(2), "s3cret"},
      {Sign("43:" + std::to_string(exp), "s3cret"), "s3cret"},
      {Sign("42", "s3cret"), "s3cret"},
      {Sign(" :" + std::to_string(exp), "s3cret"), "s3cret"},
  };
  for (const Case& c : refused) EXPECT_FALSE(ValidateEnrollToken(c.token, c.secret, lookup, now)) << c.token;

  key.revoked_at = now;
  EXPECT_FALSE(ValidateEnrollToken(good, "s3cret", lookup, now));
}

// Each refused case breaks a single rule. The first case shows that 99 uses are fine when max_uses
// is 0.
TEST(EnrollTokenCheckTest, ActiveKeys) {
  Time now = Time::Date(2026, 5, 1);
  auto key = [](std::string id, int64_t max, int64_t used, Time expires, Time revoked) {
    SetupKey k;
    k.id = std::move(id);
    k.max_uses = max;
    k.used_count = used;
    k.expires_at = expires;
    k.revoked_at = revoked;
    return k;
  };
  struct Case {
    SetupKey key;
    bool active;
  } cases[] = {
      {key("k", 0, 99, Time(), Time()), true},
      {key("k", 3, 3, Time(), Time()), false},
      {key("k", 3, 2, Time(), Time()), true},
      {key("", 0, 0, Time(), Time()), false},
      {key("k", 0, 0, now.Add(-Duration::Seconds(1)), Time()), false},
      {key("k", 0, 0, Time(), now), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSetupKeyActive(c.key, now), c.active);
}

}  // namespace
}  // namespace velnor::auth
