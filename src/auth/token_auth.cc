/*
 * Builds a table from tokens to scopes out of configured text and checks presented credentials
 * against it. New parses entries with ParseTokenScopes and merges their scopes; Allow goes through
 * Find, which may run the same parser on the credential. Scopes written in a credential are
 * dropped, so the table alone decides what is granted.
 */
#include "auth/token_auth.h"

#include "auth/session_store.h"
#include "base/strings.h"

namespace velnor::auth {

TokenEntry ParseTokenScopes(std::string_view entry) {
  std::string_view e = TrimSpace(entry);
  if (e.empty()) return {};
  auto colon = e.find(':');
  if (colon == std::string_view::npos) return {std::string(e), {}};
  std::string_view token = TrimSpace(e.substr(colon + 1));
  if (token.empty()) return {};
  return {std::string(token), NormalizeList(Split(TrimSpace(e.substr(0, colon)), "+"))};
}

std::unique_ptr<TokenAuth> TokenAuth::New(std::string_view primary, std::string_view list) {
  std::vector<std::string> entries;
  for (const auto& item : Split(list, ",")) {
    std::string_view t = TrimSpace(item);
    if (!t.empty()) entries.emplace_back(t);
  }
  // Taken whole, without splitting at commas, and added last, so its new scopes follow those the
  // list gave the same token.
  if (!TrimSpace(primary).empty()) entries.emplace_back(TrimSpace(primary));
  auto table = std::unique_ptr<TokenAuth>(new TokenAuth());
  for (const auto& e : entries) {
    TokenEntry parsed = ParseTokenScopes(e);
    if (parsed.token.empty()) continue;
    if (parsed.scopes.empty()) parsed.scopes = {"admin"};
    Scopes& set = table->tokens_[parsed.token];
    for (auto& s : parsed.scopes) {
      bool seen = false;
      for (const auto& o : set) seen = seen || o == s;
      if (!seen) set.push_back(std::move(s));
    }
  }
  if (table->tokens_.empty()) return nullptr;
  return table;
}

const Scopes* TokenAuth::ScopesOf(std::string_view token) const {
  auto it = tokens_.find(token);
  return it == tokens_.end() ? nullptr : &it->second;
}

const Scopes* TokenAuth::Find(std::string_view credential) const {
  std::string key = BearerToken(credential);
  if (key.empty()) return nullptr;
  // The whole key is tried first because a token may hold colons: "read:a:b" is stored as "a:b",
  // which parsing again would cut to "b".
  if (const Scopes* s = ScopesOf(key)) return s;
  TokenEntry parsed = ParseTokenScopes(key);
  if (!parsed.token.empty() && parsed.token != key) return ScopesOf(parsed.token);
  return nullptr;
}

bool TokenAuth::Allow(std::string_view credential, const Scopes& required) const {
  const Scopes* s = Find(credential);
  return s != nullptr && ScopeListAllows(*s, required);
}

}  // namespace velnor::auth
