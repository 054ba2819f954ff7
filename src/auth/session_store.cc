/*
 * Holds the parts of session handling that do not depend on the kind of store: reading the bearer
 * credential, cleaning scope lists, making and hashing tokens, and turning times into versions.
 * DeleteFromHeader and Allow build on the virtual Delete and Lookup, so they behave as the
 * concrete store does.
 */
#include "auth/session_store.h"

#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/encoding.h"
#include "base/strings.h"

namespace velnor::auth {

bool SessionStore::DeleteFromHeader(std::string_view credential) {
  std::string token = BearerToken(credential);
  if (token.empty()) return false;
  return Delete(token);
}

std::pair<std::optional<Session>, bool> SessionStore::Allow(std::string_view credential, const Scopes& required) {
  std::optional<Session> s = Lookup(credential);
  if (!s) return {std::nullopt, false};
  // Worked out before s is moved into the result. A refused session is still returned, so a caller
  // can tell missing scopes from no session.
  bool allowed = ScopeListAllows(s->scopes, required);
  return {std::move(s), allowed};
}

std::string BearerToken(std::string_view credential) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (credential.substr(0, kPrefix.size()) != kPrefix) return "";
  return std::string(TrimSpace(credential.substr(kPrefix.size())));
}

Scopes NormalizeList(const Scopes& list) {
  Scopes out;
  out.reserve(list.size());
  for (const auto& s : list) {
    std::string_view t = TrimSpace(s);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

Scopes ScopeSet(const Scopes& list) {
  Scopes out;
  out.reserve(list.size());
  for (const auto& s : list) {
    std::string_view t = TrimSpace(s);
    if (t.empty()) continue;
    bool seen = false;
    // A linear scan that keeps the first occurrence and the order: {" a", "b ", "a"} gives {"a",
    // "b"}.
    for (const auto& o : out) seen = seen || o == t;
    if (!seen) out.emplace_back(t);
  }
  return out;
}

Result<std::string> RandomToken(size_t n) {
  std::string buf(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from got until the buffer is full.
    ssize_t r = getrandom(buf.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read random source: {}", std::strerror(errno)));
    }
    got += static_cast<size_t>(r);
  }
  return HexEncode(buf);
}

std::string TokenHash(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

int64_t VersionFromTime(const Time& t) {
  if (!t.After(Time::FromUnix(0))) return 1;
  return t.UnixMilli();
}

}  // namespace velnor::auth
