// Static API tokens from the configuration (`api-token`, `api-tokens`).
//
// An entry is "scope+scope:token"; a bare token, or an entry with no scope
// before the colon, grants "admin". Only the first colon separates, so a
// token may itself contain colons. A token named by several entries holds
// the union of their scopes. The table is built once and then only read.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "auth/identity.h"

namespace velnor::auth {

struct TokenEntry {
  std::string token;
  Scopes scopes;
};
// Splits one configured entry; an empty token when the entry has none.
TokenEntry ParseTokenScopes(std::string_view entry);

class TokenAuth {
 public:
  // The table of primary (one entry) and list (comma-separated entries);
  // null when neither yields a token.
  static std::unique_ptr<TokenAuth> New(std::string_view primary, std::string_view list);

  // True when credential is "Bearer <token>" (exact case) for a configured
  // token whose scopes pass the scope rule for required. A presented whole
  // entry ("read:token") counts as its token, with the table's scopes.
  bool Allow(std::string_view credential, const Scopes& required) const;
  // True when credential names a configured token as Allow reads it,
  // whatever its scopes.
  bool Knows(std::string_view credential) const { return Find(credential) != nullptr; }

  // The scopes of token, or nullptr (tests and diagnostics).
  const Scopes* ScopesOf(std::string_view token) const;

 private:
  // The scopes of the token credential names, or nullptr.
  const Scopes* Find(std::string_view credential) const;

  std::map<std::string, Scopes, std::less<>> tokens_;
};

}  // namespace velnor::auth
