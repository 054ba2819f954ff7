// The proof-of-work browser challenge. Where the WAF suspects automation it
// answers with a page whose script searches for a nonce that makes
// SHA-256(salt + nonce) begin with a given count of "0" hex digits and
// posts it to the verification path; a correct answer earns a signed
// clearance cookie, valid for 20 minutes and bound to the client address
// and user agent.
//
// One key signs the challenge tokens and the clearance cookies. It comes
// from the environment, from the key file, or is made at random and
// written to the key file, so clearances survive a restart. Safe from any
// thread: after construction only the set of spent tokens changes, under
// its own mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "core/http.h"
#include "waf/seams.h"

namespace velnor::waf {

inline constexpr std::string_view kChallengeVerifyPath = "/__velnor/challenge/verify";
inline constexpr std::string_view kClearanceCookie = "velnor_clearance";
inline constexpr std::string_view kDefaultChallengeSecretFile = "/var/lib/velnor/ingress/challenge.secret";
inline constexpr int kDefaultChallengeDifficulty = 4;
inline constexpr int kMaxChallengeDifficulty = 8;
inline constexpr int64_t kClearanceTTLSeconds = 1200;
inline constexpr int64_t kChallengeTTLSeconds = 180;

// Where the manager takes its settings from; the environment's names in
// brackets. Texts are trimmed by the manager.
struct ChallengeOptions {
  std::string secret;       // the key itself ("VELNOR_WAF_CHALLENGE_SECRET")
  std::string secret_file;  // its file ("VELNOR_WAF_CHALLENGE_SECRET_FILE"); empty: the default
  std::string difficulty;   // base difficulty ("VELNOR_WAF_CHALLENGE_DIFFICULTY")
  const Clock* clock = &SystemClock();
  // Receives failures to write the key file (event, error text); may be
  // empty, as in the coordinator.
  std::function<void(std::string_view, std::string_view)> secret_log;
};

// The three settings read from the environment.
ChallengeOptions ChallengeOptionsFromEnvironment();

// The claims of a challenge token, in their JSON order.
struct ChallengeTokenClaims {
  int64_t exp = 0;
  std::string return_to;
  std::string ip_hash;
  std::string ua_hash;
  std::string salt;  // omitted when empty
  int64_t diff = 0;  // omitted when 0
};

// The claims of a clearance cookie.
struct ClearanceClaims {
  int64_t exp = 0;
  std::string ip_hash;
  std::string ua_hash;
};

class ChallengeManager : public ChallengeControl {
 public:
  // Loads or makes the key (a key-file failure never stops it; a failing
  // random source ends the process).
  explicit ChallengeManager(ChallengeOptions options);

  // Answers the verification path (true) with a 303 and the clearance
  // cookie or a plain-text error; any other path is left alone (false).
  bool HandleVerify(core::http::ResponseWriter& w, const core::http::Request& r) override;
  // The request's first "velnor_clearance" cookie is a valid, unexpired
  // clearance for client_ip and the request's user agent.
  bool HasClearance(const core::http::Request& r, std::string_view client_ip) override;
  // GET or HEAD, not an API path, not an XMLHttpRequest, and asking for a
  // document (Accept, Sec-Fetch-Dest or a browser user agent).
  bool EligibleRequest(const core::http::Request& r) override;
  // Writes the challenge page (403); difficulty 0 or less means the base
  // difficulty. Answers 503 "Challenge unavailable" when no token can be
  // made.
  void ServeChallenge(core::http::ResponseWriter& w, const core::http::Request& r, std::string_view reason,
                      int difficulty) override;

  int base_difficulty() const { return base_difficulty_; }
  // The key (tests).
  const std::string& secret() const { return secret_; }

  // The token steps, public for tests. An empty text when the claims
  // cannot be encoded.
  std::string SignJSON(const ChallengeTokenClaims& claims) const;
  std::string SignJSON(const ClearanceClaims& claims) const;
  // Verifies the signature and decodes the payload; false on any failure.
  // A clearance payload with members besides its three is invalid.
  bool VerifyJSONToken(std::string_view token, ChallengeTokenClaims* out) const;
  bool VerifyJSONToken(std::string_view token, ClearanceClaims* out) const;
  // A token, its sanitised return path and its salt for the request;
  // the token is empty when the random source fails.
  struct Issued {
    std::string token, return_to, salt;
    int difficulty = 0;
  };
  Issued IssueChallengeToken(const core::http::Request& r, int difficulty) const;
  int EffectiveDifficulty(int requested) const;

 private:
  std::string Sign(std::string_view payload) const;
  // Records the token as spent; false when it already is and has not
  // expired yet.
  bool MarkChallengeSpent(std::string_view token, int64_t exp);
  void SetClearanceCookie(core::http::ResponseWriter& w, const core::http::Request& r) const;

  // HMAC-SHA256 under the key with the key's pads already hashed, so a
  // signature hashes only its message; null when OpenSSL could not make
  // it, and signing falls back to the one-shot HMAC.
  class Mac;
  static std::shared_ptr<const Mac> MakeMac(std::string_view key);

  const Clock* clock_;
  std::string secret_;
  std::shared_ptr<const Mac> mac_;
  int base_difficulty_ = kDefaultChallengeDifficulty;
  Mutex spent_mu_;
  std::unordered_map<std::string, int64_t> spent_ GUARDED_BY(spent_mu_);
};

// The process-wide manager, made on first use from the environment.
ChallengeManager& GetChallengeManager();

// Loads the key as the manager does: the environment's key, else a key
// file of at least 32 bytes (after trimming), else 32 random bytes written
// to the key file.
std::string LoadOrCreateChallengeSecret(const ChallengeOptions& options);
// Writes key to path through path + ".tmp" (0600), making the folder
// (0700) first. Errors: "mkdir secret dir: ...", "write tmp secret: ...",
// "rename secret: ...".
Status WriteChallengeSecretFile(const std::string& path, std::string_view key);

// The helpers of the token and the page.
int ClampChallengeDifficulty(int d);
// Lower-case hex SHA-256 (64 characters).
std::string DigestString(std::string_view text);
// A relative path and query to send the browser back to: "/" for
// anything absolute, protocol-relative, unparsable or the verification
// path itself; the fragment dropped.
std::string SanitizeChallengeReturn(std::string_view text);
// Came over TLS, or "X-Forwarded-Proto" says https.
bool RequestIsHTTPS(const core::http::Request& r);

}  // namespace velnor::waf
