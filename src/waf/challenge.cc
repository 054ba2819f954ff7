/*
 * Issues signed proof-of-work challenges, redeems them for clearance cookies and checks those
 * cookies. ServeChallenge has IssueChallengeToken sign the return path, salt, difficulty and
 * client hashes into the token, so the server stores nothing for a challenge until it is answered.
 * HandleVerify takes the token back, recomputes the hashes, marks the token spent and tests the
 * nonce before it sets the cookie, which HasClearance later checks from its signature and claims
 * alone. Both kinds of token go through SignWith and VerifyWith to Sign, whose keyed state is
 * built in the constructor and only read afterwards.
 */
#include "waf/challenge.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "core/crypto.h"
#include "waf/challenge_page.h"
#include "waf/decode.h"
#include "waf/request_classes.h"

namespace velnor::waf {

// A zero diff is left out of the JSON, and HandleVerify reads a diff of 0 as the default
// difficulty, so an absent member and a zero mean the same.
VELNOR_JSON(ChallengeTokenClaims,
            F("exp", &ChallengeTokenClaims::exp),
            F("return_to", &ChallengeTokenClaims::return_to),
            F("ip_hash", &ChallengeTokenClaims::ip_hash),
            F("ua_hash", &ChallengeTokenClaims::ua_hash),
            F("salt", &ChallengeTokenClaims::salt, kOmitEmpty),
            F("diff", &ChallengeTokenClaims::diff, kOmitEmpty));
VELNOR_JSON(ClearanceClaims,
            F("exp", &ClearanceClaims::exp),
            F("ip_hash", &ClearanceClaims::ip_hash),
            F("ua_hash", &ClearanceClaims::ua_hash));

namespace {

// Go's limit on an urlencoded body.
constexpr int64_t kMaxFormBody = 10 << 20;

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

struct RequestHashes {
  std::string ip, ua;
};

// Issuing and checking both go through here, so the two sides normalise alike: the user agent is
// trimmed and lower-cased before hashing, the address is hashed exactly as given. A change to
// either step invalidates the tokens and cookies already handed out.
RequestHashes HashesOf(std::string_view client_ip, const core::http::Request& r) {
  return {DigestString(client_ip), DigestString(AsciiLower(TrimSpace(r.header.Get("User-Agent"))))};
}

// Parses an integer as Go's strconv.Atoi does (an optional sign, decimal
// digits, in range).
std::optional<int64_t> Atoi(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Eighteen digits are at most 999,999,999,999,999,999, which fits int64_t, so the loop below
  // cannot overflow. Leading zeros count towards the limit, and a sign with nothing after it is
  // refused.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

// Text that is not a number falls back to the default, while a number out of range moves to the
// nearest bound: "abc" gives 4, "0" and "-3" give 1, "12" gives 8.
int BaseDifficulty(std::string_view text) {
  auto v = Atoi(TrimSpace(text));
  if (!v) return kDefaultChallengeDifficulty;
  if (*v <= 0) return 1;
  if (*v > kMaxChallengeDifficulty) return kMaxChallengeDifficulty;
  return static_cast<int>(*v);
}

// The verification form: the urlencoded body, then the query, as a
// browser's form post carries it. Fails on bad escapes, a media type that
// does not parse and a body above Go's 10 MiB limit.
struct VerifyForm {
  std::string token, nonce;
};

bool MediaTypeToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // Bytes from 0x80 up are refused whether char is signed or not: as negative values they fall
    // under the first test, as positive ones under the second. The first test also stops a zero
    // byte, which strchr would otherwise match at the end of its list.
    if (c <= ' ' || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr) return false;
  }
  return true;
}

std::optional<VerifyForm> ParseVerifyForm(const core::http::Request& r) {
  VerifyForm f;
  bool have_token = false, have_nonce = false;
  // Keeps the first value seen for each name, even an empty one. The body is taken before the
  // query, so a token in the body wins over one in the URL.
  auto take = [&](const FormPairs& pairs) {
    for (const auto& [k, v] : pairs.pairs) {
      if (k == "token" && !have_token) {
        f.token = v;
        have_token = true;
      } else if (k == "nonce" && !have_nonce) {
        f.nonce = v;
        have_nonce = true;
      }
    }
  };
  std::string ctype = r.header.Get("Content-Type");
  // The substitute type parses but is not a form, so a request without a Content-Type has its body
  // left unread and can supply its values in the query only.
  if (ctype.empty()) ctype = "application/octet-stream";
  std::string_view media = TrimSpace(std::string_view(ctype).substr(0, ctype.find(';')));
  size_t slash = media.find('/');
  if (slash == std::string_view::npos || !MediaTypeToken(media.substr(0, slash)) ||
      !MediaTypeToken(media.substr(slash + 1))) {
    return std::nullopt;
  }
  if (EqualFoldAscii(media, "application/x-www-form-urlencoded")) {
    auto body = core::http::ReadAll(r.body.get(), kMaxFormBody);
    if (!body) return std::nullopt;
    FormPairs pairs = ParseFormPairs(*body);
    if (pairs.failed) return std::nullopt;
    take(pairs);
  }
  FormPairs query = ParseFormPairs(r.raw_query);
  if (query.failed) return std::nullopt;
  take(query);
  return f;
}

// The bytes a path may keep as they were sent (Go's validEncoded for
// paths).
bool ValidEncodedPath(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    // strchr also finds the terminating zero of its list, so a zero byte needs the separate test
    // or it would pass as allowed.
    if (std::strchr("-_.~!$&'()*+,;=:@[]/%", c) != nullptr && c != 0) continue;
    return false;
  }
  return true;
}

// Go's EscapedPath for a path rebuilt from its decoded form.
std::string EscapePath(std::string_view p) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    // This set is narrower than the one in ValidEncodedPath. It leaves out the percent sign,
    // because the input is already decoded and a literal one must become %25, and the question
    // mark and hash, which would end the path.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("-_.~$&+,/:;=@", c) != nullptr;
    if (keep && c != 0) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Percent-decoding of a path ("+" stays); nullopt on a bad escape.
std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two digits must follow the percent sign, so "%4" at the end fails here. With "%2F" the
    // digits 2 and 15 give 2 * 16 + 15 = 47, the slash.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

}  // namespace

ChallengeOptions ChallengeOptionsFromEnvironment() {
  ChallengeOptions o;
  o.secret = Getenv("VELNOR_WAF_CHALLENGE_SECRET");
  o.secret_file = Getenv("VELNOR_WAF_CHALLENGE_SECRET_FILE");
  o.difficulty = Getenv("VELNOR_WAF_CHALLENGE_DIFFICULTY");
  return o;
}

// Here 0 becomes 1. The rule that 0 or less asks for the base difficulty belongs to
// EffectiveDifficulty, which tests for it before calling this.
int ClampChallengeDifficulty(int d) {
  if (d < 1) return 1;
  if (d > kMaxChallengeDifficulty) return kMaxChallengeDifficulty;
  return d;
}

std::string DigestString(std::string_view text) { return HexEncode(core::SHA256(text)); }

bool RequestIsHTTPS(const core::http::Request& r) {
  return r.tls.has_value() || EqualFoldAscii(TrimSpace(r.header.Get("X-Forwarded-Proto")), "https");
}

std::string SanitizeChallengeReturn(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return "/";
  for (unsigned char c : t) {
    if (c < 0x20 || c == 0x7f) return "/";  // Go's url.Parse refuses control characters
  }
  if (t.starts_with("//")) return "/";
  std::string_view ref = t.substr(0, t.find('#'));
  std::string_view raw_path = ref.substr(0, ref.find('?'));
  std::string_view query = ref.size() > raw_path.size() ? ref.substr(raw_path.size() + 1) : std::string_view();
  // A colon before the first slash is a scheme, or a first segment that
  // no relative reference may have: either way not a local path.
  size_t colon = raw_path.find(':');
  if (colon != std::string_view::npos && raw_path.substr(0, colon).find('/') == std::string_view::npos) return "/";
  auto path = PathUnescape(raw_path);
  if (!path) return "/";
  // A relative path gains its leading slash and is then rebuilt from the decoded form: "a/b"
  // becomes "/a/b", and "?x=1", whose path is empty, becomes "/?x=1".
  bool prefixed = path->empty() || (*path)[0] != '/';
  if (prefixed) path->insert(path->begin(), '/');
  // Comparing the decoded path also catches escaped spellings such as
  // "/__velnor/challenge/verif%79". Returning there would send the browser to an address that
  // answers a GET with 405.
  if (*path == kChallengeVerifyPath) return "/";
  std::string out = !prefixed && ValidEncodedPath(raw_path) ? std::string(raw_path) : EscapePath(*path);
  if (!query.empty()) {
    out.push_back('?');
    out.append(query);
  }
  return out;
}

Status WriteChallengeSecretFile(const std::string& path, std::string_view key) {
  std::string dir = filepath::Dir(path);
  // Each missing parent is made 0700, as Go's MkdirAll does.
  std::string built;
  // For "/var/lib" the parts are an empty one, "var" and "lib", so built grows from "/" to "/var"
  // to "/var/lib". Empty parts from doubled slashes are skipped.
  for (const std::string& part : Split(dir, "/")) {
    if (part.empty()) {
      if (built.empty()) built = "/";
      continue;
    }
    if (!built.empty() && built.back() != '/') built.push_back('/');
    built += part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(Errorf("mkdir secret dir: mkdir {}: {}", built, std::strerror(errno)));
    }
  }
  struct stat st {};
  // mkdir reports EEXIST for a plain file as well as for a folder, so the loop alone does not
  // prove that dir is a folder.
  if (!dir.empty() && (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    return Fail(Errorf("mkdir secret dir: mkdir {}: not a directory", dir));
  }
  AtomicFile::Stage stage = AtomicFile::Stage::kWrite;
  Status s = WriteFileAtomic(path, key, 0600, &stage);
  // A failure at the folder-sync stage is deliberately reported as success; failures at the other
  // stages reach the caller.
  if (s || stage == AtomicFile::Stage::kSyncFolder) return Ok();
  return Fail(Wrap(s.error(), stage == AtomicFile::Stage::kRename ? "rename secret" : "write tmp secret"));
}

std::string LoadOrCreateChallengeSecret(const ChallengeOptions& o) {
  std::string_view env = TrimSpace(o.secret);
  if (!env.empty()) return std::string(env);
  std::string path(TrimSpace(o.secret_file));
  if (path.empty()) path = std::string(kDefaultChallengeSecretFile);
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream buf;
      buf << in.rdbuf();
      std::string content = buf.str();
      std::string_view key = TrimSpace(content);
      // A shorter file counts as no key at all: control falls through to the random draw, and the
      // write below replaces the file.
      if (key.size() >= 32) return std::string(key);
    }
  }
  // A key whose first or last byte reads as white space would be trimmed
  // at the next start and replaced there, so such draws are not kept.
  std::string key;
  do {
    auto bytes = core::RandomBytes(32);
    if (!bytes) {
      std::fprintf(stderr, "waf challenge: random source failed: %s\n", bytes.error().message().c_str());
      std::abort();
    }
    key = std::move(*bytes);
  } while (TrimSpace(key).size() != key.size());
  Status w = WriteChallengeSecretFile(path, key);
  // The new key is used even when it could not be written. Tokens and cookies signed with it then
  // stay valid only while this process runs.
  if (!w && o.secret_log) o.secret_log("waf_challenge_secret_persist_failed", w.error().message());
  return key;
}

class ChallengeManager::Mac {
 public:
  Mac() = default;
  Mac(const Mac&) = delete;
  Mac& operator=(const Mac&) = delete;
  ~Mac() {
    EVP_MD_CTX_free(inner_);
    EVP_MD_CTX_free(outer_);
    EVP_MD_free(md_);
  }
  // Must run once, before the object is shared: a second call would overwrite the three pointers
  // and leak what they hold. A failure halfway needs no cleanup here, because the destructor frees
  // whatever was made and the OpenSSL free functions accept null.
  bool Init(std::string_view key) {
    md_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    inner_ = EVP_MD_CTX_new();
    outer_ = EVP_MD_CTX_new();
    if (md_ == nullptr || inner_ == nullptr || outer_ == nullptr) return false;
    // RFC 2104: a key longer than the block is hashed first, then padded
    // with zeros to the block.
    unsigned char block[kBlock] = {};
    if (key.size() > kBlock) {
      std::string digest = core::SHA256(key);
      std::memcpy(block, digest.data(), digest.size());
    } else {
      std::memcpy(block, key.data(), key.size());
    }
    unsigned char ipad[kBlock], opad[kBlock];
    for (size_t i = 0; i < kBlock; ++i) {
      ipad[i] = block[i] ^ 0x36;
      opad[i] = block[i] ^ 0x5c;
    }
    // The block and both pads reveal the key, so they are wiped with a call the compiler may not
    // drop, as it could a plain memset.
    OPENSSL_cleanse(block, sizeof block);
    bool ok = EVP_DigestInit_ex2(inner_, md_, nullptr) == 1 && EVP_DigestUpdate(inner_, ipad, kBlock) == 1 &&
              EVP_DigestInit_ex2(outer_, md_, nullptr) == 1 && EVP_DigestUpdate(outer_, opad, kBlock) == 1;
    OPENSSL_cleanse(ipad, sizeof ipad);
    OPENSSL_cleanse(opad, sizeof opad);
    return ok;
  }
  // Writes the 32-byte MAC of message to out; false on an OpenSSL failure.
  bool Compute(std::string_view message, unsigned char* out) const {
    // Each thread works in a context of its own; the keyed states are only
    // read.
    struct Scratch {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      ~Scratch() { EVP_MD_CTX_free(ctx); }
    };
    thread_local Scratch scratch;
    EVP_MD_CTX* c = scratch.ctx;
    unsigned char inner_hash[EVP_MAX_MD_SIZE];
    unsigned int n = 0, m = 0;
    // Computes H(opad block, H(ipad block, message)). Copying a keyed state into the scratch
    // context resumes just after its pad block and leaves the shared state untouched for other
    // threads. The copy also replaces whatever an earlier call left in the scratch context.
    return c != nullptr && EVP_MD_CTX_copy_ex(c, inner_) == 1 &&
           EVP_DigestUpdate(c, message.data(), message.size()) == 1 && EVP_DigestFinal_ex(c, inner_hash, &n) == 1 &&
           EVP_MD_CTX_copy_ex(c, outer_) == 1 && EVP_DigestUpdate(c, inner_hash, n) == 1 &&
           EVP_DigestFinal_ex(c, out, &m) == 1 && m == 32;
  }

 private:
  static constexpr size_t kBlock = 64;
  EVP_MD* md_ = nullptr;
  EVP_MD_CTX* inner_ = nullptr;
  EVP_MD_CTX* outer_ = nullptr;
};

std::shared_ptr<const ChallengeManager::Mac> ChallengeManager::MakeMac(std::string_view key) {
  auto mac = std::make_shared<Mac>();
  if (!mac->Init(key)) return nullptr;
  return mac;
}

// The initialisers follow the order in which the members are declared. mac_ is made from secret_,
// so secret_ has to stay declared before it.
ChallengeManager::ChallengeManager(ChallengeOptions options)
    : clock_(options.clock != nullptr ? options.clock : &SystemClock()),
      secret_(LoadOrCreateChallengeSecret(options)),
      mac_(MakeMac(secret_)),
      base_difficulty_(BaseDifficulty(options.difficulty)) {}

std::string ChallengeManager::Sign(std::string_view payload) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  // Compute does not report a length, so len starts at the 32 bytes it writes; the one-shot HMAC
  // sets len itself. Both ways give the same signature for the same key and payload.
  unsigned int len = 32;
  if (mac_ == nullptr || !mac_->Compute(payload, mac)) {
    if (HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
             reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac, &len) == nullptr) {
      return "";
    }
  }
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

namespace {

template <typename Claims>
std::string SignWith(const Claims& claims, const std::function<std::string(std::string_view)>& sign) {
  auto json = json::Encode(claims);
  if (!json) return "";
  // The signature covers the encoded text, not the JSON, so VerifyWith can check it on the bytes
  // received before decoding anything.
  std::string payload = Base64URLEncode(*json);
  std::string sig = sign(payload);
  if (sig.empty()) return "";
  return payload + "." + sig;
}

template <typename Claims>
bool VerifyWith(std::string_view token, Claims* out, bool strict,
                const std::function<std::string(std::string_view)>& sign) {
  size_t dot = token.find('.');
  if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos) return false;
  std::string_view payload = token.substr(0, dot);
  std::string want = sign(payload);
  // An empty want means signing failed. Without that test, a token ending in its dot would carry
  // an empty signature that compares equal.
  if (want.empty() || !core::ConstantTimeEqual(want, token.substr(dot + 1))) return false;
  auto raw = Base64URLDecode(payload);
  if (!raw) return false;
  auto parsed = json::Parse(*raw);
  if (!parsed || !parsed->is_object()) return false;
  // Decoding goes into a local value, so out changes only when the whole check succeeds.
  Claims c;
  json::DecodeOptions opt;
  opt.disallow_unknown_fields = strict;
  if (!json::FromValue(*parsed, c, opt)) return false;
  *out = std::move(c);
  return true;
}

}  // namespace

std::string ChallengeManager::SignJSON(const ChallengeTokenClaims& claims) const {
  return SignWith(claims, [this](std::string_view p) { return Sign(p); });
}

std::string ChallengeManager::SignJSON(const ClearanceClaims& claims) const {
  return SignWith(claims, [this](std::string_view p) { return Sign(p); });
}

bool ChallengeManager::VerifyJSONToken(std::string_view token, ChallengeTokenClaims* out) const {
  return VerifyWith(token, out, false, [this](std::string_view p) { return Sign(p); });
}

bool ChallengeManager::VerifyJSONToken(std::string_view token, ClearanceClaims* out) const {
  // Strict decoding keeps the two kinds apart, since one key signs both. A challenge token always
  // carries return_to, which is no clearance claim, so pasting an unsolved challenge into the
  // cookie fails here.
  return VerifyWith(token, out, true, [this](std::string_view p) { return Sign(p); });
}

int ChallengeManager::EffectiveDifficulty(int requested) const {
  int base = base_difficulty_ < 1 ? kDefaultChallengeDifficulty : ClampChallengeDifficulty(base_difficulty_);
  // A caller may ask for more work than the base, never for less: more
  // suspicion must not make the challenge easier.
  return requested >= 1 ? ClampChallengeDifficulty(std::max(requested, base)) : base;
}

ChallengeManager::Issued ChallengeManager::IssueChallengeToken(const core::http::Request& r, int difficulty) const {
  Issued out;
  std::string target = r.raw_path.empty() ? r.path : r.raw_path;
  if (!r.raw_query.empty()) target += "?" + r.raw_query;
  out.return_to = SanitizeChallengeReturn(target);
  auto salt = core::RandomBytes(16);
  // Leaves the token empty, which ServeChallenge turns into a 503.
  if (!salt) return out;
  out.salt = HexEncode(*salt);
  out.difficulty = EffectiveDifficulty(difficulty);
  RequestHashes h = HashesOf(GetClientIP(r), r);
  ChallengeTokenClaims c;
  c.exp = clock_->Now().Unix() + kChallengeTTLSeconds;
  c.return_to = out.return_to;
  c.ip_hash = h.ip;
  c.ua_hash = h.ua;
  c.salt = out.salt;
  // The difficulty travels under the signature, so the browser cannot lower it; HandleVerify reads
  // it from the claims and not from the form.
  c.diff = out.difficulty;
  out.token = SignJSON(c);
  return out;
}

bool ChallengeManager::MarkChallengeSpent(std::string_view token, int64_t exp) {
  // The digest gives every entry a key of 64 characters, however long the token is.
  std::string key = DigestString(token);
  int64_t now = clock_->Now().Unix();
  MutexLock lock(spent_mu_);
  auto it = spent_.find(key);
  // An entry counts through the second exp itself, matching HandleVerify, which refuses a token
  // only when exp is below the current time. Lookup and insertion share one lock, so of two
  // simultaneous posts of a token only one gets through.
  if (it != spent_.end() && it->second >= now) return false;
  spent_[key] = exp;
  // Each successful call sweeps the whole map, which keeps it from holding on to expired tokens
  // without needing a timer.
  std::erase_if(spent_, [now](const auto& kv) { return kv.second < now; });
  return true;
}

void ChallengeManager::SetClearanceCookie(core::http::ResponseWriter& w, const core::http::Request& r) const {
  Time now = clock_->Now();
  RequestHashes h = HashesOf(GetClientIP(r), r);
  // The signed exp is what HasClearance enforces. Expires and Max-Age only tell the browser when
  // to drop the cookie, so altering them there does not extend the clearance.
  ClearanceClaims c{now.Unix() + kClearanceTTLSeconds, h.ip, h.ua};
  std::string value = SignJSON(c);
  std::string cookie = std::string(kClearanceCookie) + "=" + value + "; Path=/; Expires=" +
                       now.Add(Duration::Seconds(kClearanceTTLSeconds)).UTC().Format("Mon, 02 Jan 2006 15:04:05 GMT") +
                       "; Max-Age=" + std::to_string(kClearanceTTLSeconds) + "; HttpOnly";
  if (RequestIsHTTPS(r)) cookie += "; Secure";
  cookie += "; SameSite=Lax";
  w.header().Add("Set-Cookie", cookie);
}

bool ChallengeManager::HandleVerify(core::http::ResponseWriter& w, const core::http::Request& r) {
  if (r.path != kChallengeVerifyPath) return false;
  auto answer = [&w](int status, std::string_view text) { core::http::Error(w, text, status); };
  if (r.method != "POST") {
    answer(405, "Method not allowed");
    return true;
  }
  auto form = ParseVerifyForm(r);
  if (!form) {
    answer(400, "Invalid challenge payload");
    return true;
  }
  // Trimming comes before the token is hashed as spent, so the same token with added white space
  // cannot pass as a fresh one.
  std::string token(TrimSpace(form->token));
  std::string nonce(TrimSpace(form->nonce));
  if (token.empty()) {
    answer(400, "Missing challenge token");
    return true;
  }
  // Checked before the token is spent, so a post without a nonce leaves the challenge usable.
  if (nonce.empty()) {
    answer(400, "Missing proof of work nonce");
    return true;
  }
  ChallengeTokenClaims claims;
  RequestHashes h = HashesOf(GetClientIP(r), r);
  if (!VerifyJSONToken(token, &claims) || claims.exp < clock_->Now().Unix() || claims.ip_hash != h.ip ||
      claims.ua_hash != h.ua) {
    answer(403, "Challenge verification failed");
    return true;
  }
  std::string return_to = SanitizeChallengeReturn(claims.return_to);
  // Spent before the proof is checked: a wrong proof uses the challenge up.
  if (!MarkChallengeSpent(token, claims.exp)) {
    answer(403, "Challenge verification failed - challenge already used");
    return true;
  }
  // The value is clamped while still 64 bits wide, since a cast to int first could turn a huge
  // number into a small one. A diff of 5000000000 becomes 99 and then 8; -7 becomes -1 and then 1.
  int d = claims.diff == 0 ? kDefaultChallengeDifficulty
                           : ClampChallengeDifficulty(static_cast<int>(std::clamp<int64_t>(claims.diff, -1, 99)));
  // Each hex zero multiplies the expected work by 16. A difficulty of 4 needs a digest starting
  // with "0000", about 16^4 = 65,536 tries on average, and 8 needs about 4.3 billion.
  if (!DigestString(claims.salt + nonce).starts_with(std::string(static_cast<size_t>(d), '0'))) {
    answer(403, "Challenge verification failed - invalid proof of work");
    return true;
  }
  SetClearanceCookie(w, r);
  w.header().Set("Location", return_to);
  // A 303 makes the browser follow with a GET, so the form is not posted again to the return path.
  w.WriteHeader(303);
  return true;
}

bool ChallengeManager::HasClearance(const core::http::Request& r, std::string_view client_ip) {
  auto cookie = r.Cookie(kClearanceCookie);
  if (!cookie) return false;
  std::string_view value = TrimSpace(*cookie);
  if (value.empty()) return false;
  ClearanceClaims c;
  if (!VerifyJSONToken(value, &c) || c.exp < clock_->Now().Unix()) return false;
  // client_ip must be the same text that GetClientIP gave when the cookie was set, because only
  // the hashes are compared.
  RequestHashes h = HashesOf(client_ip, r);
  return c.ip_hash == h.ip && c.ua_hash == h.ua;
}

bool ChallengeManager::EligibleRequest(const core::http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  std::string path = AsciiLower(TrimSpace(r.path));
  // The path is lower-cased first, so "/API/x" is excluded too. The prefixes end in a slash, so
  // "/apix" and a bare "/api" are not.
  if (path.empty() || path.starts_with("/api/") || path.starts_with("/v1/")) return false;
  if (EqualFoldAscii(TrimSpace(r.header.Get("X-Requested-With")), "XMLHttpRequest")) return false;
  if (AsciiLower(TrimSpace(r.header.Get("Accept"))).find("text/html") != std::string::npos) return true;
  if (TrimSpace(r.header.Get("Sec-Fetch-Dest")) == "document") return true;
  std::string ua = AsciiLower(TrimSpace(r.header.Get("User-Agent")));
  return ua.find("mozilla/") != std::string::npos;
}

void ChallengeManager::ServeChallenge(core::http::ResponseWriter& w, const core::http::Request& r,
                                      std::string_view reason, int difficulty) {
  Issued issued = IssueChallengeToken(r, difficulty);
  if (issued.token.empty()) {
    core::http::Error(w, "Challenge unavailable", 503);
    return;
  }
  ChallengePageData d;
  d.reason = reason.empty() ? "Additional client verification is required." : std::string(reason);
  d.return_to = issued.return_to;
  d.token = issued.token;
  d.verify_path = std::string(kChallengeVerifyPath);
  d.salt = issued.salt;
  d.difficulty = std::to_string(issued.difficulty);
  // The page holds a token tied to one client that works once and expires after 180 seconds, so a
  // cached copy would be of no use.
  w.header().Set("Cache-Control", "no-store, max-age=0");
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(403);
  w.Write(RenderChallengePage(d));
}

ChallengeManager& GetChallengeManager() {
  // Initialisation of a function-local static is thread-safe, so concurrent first calls build one
  // manager. It is never deleted, so code still running at exit can go on using it. The
  // environment options set no secret_log, so a key file that cannot be written goes unreported
  // here.
  static ChallengeManager* m = new ChallengeManager(ChallengeOptionsFromEnvironment());
  return *m;
}

}  // namespace velnor::waf
