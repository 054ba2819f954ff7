/*
 * Checks entry parsing on a table of inputs, then builds token tables and tries credentials on
 * them. Parsing leaves missing scopes empty, while the tables show the "admin" default that New
 * fills in. The second test also covers merged entries and refused credentials.
 */
#include "auth/token_auth.h"

#include <gtest/gtest.h>

namespace velnor::auth {
namespace {

TEST(TokenAuthTest, ParseEntries) {
  struct Case {
    const char* entry;
    const char* token;
    Scopes scopes;
  } cases[] = {
      {" tok ", "tok", {}},
      {"read+write:tok", "tok", {"read", "write"}},
      {" read + write : tok ", "tok", {"read", "write"}},
      {":tok", "tok", {}},
      {"read:", "", {}},
      {"read:a:b", "a:b", {"read"}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    TokenEntry e = ParseTokenScopes(c.entry);
    EXPECT_EQ(e.token, c.token) << c.entry;
    EXPECT_EQ(e.scopes, c.scopes) << c.entry;
  }
}

TEST(TokenAuthTest, TableAndAllow) {
  EXPECT_EQ(TokenAuth::New("", ""), nullptr);
  // The blank list item is skipped and "read:" has no token, so nothing enters the table.
  EXPECT_EQ(TokenAuth::New("  ", " , read:"), nullptr);

  auto bare = TokenAuth::New(" primary ", "");
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(*bare->ScopesOf("primary"), (Scopes{"admin"}));
  EXPECT_TRUE(bare->Allow("Bearer primary", {"write"}));
  EXPECT_FALSE(bare->Allow("Bearer primary", {"supervisor"}));
  EXPECT_FALSE(bare->Allow("bearer primary", {"write"}));
  EXPECT_FALSE(bare->Allow("primary", {"write"}));

  auto t = TokenAuth::New("", "read+write:one, ingress:two ,one");
  ASSERT_NE(t, nullptr);
  // The bare third entry adds "admin" after the scopes of the first instead of replacing them.
  EXPECT_EQ(*t->ScopesOf("one"), (Scopes{"read", "write", "admin"}));
  EXPECT_EQ(*t->ScopesOf("two"), (Scopes{"ingress"}));
  EXPECT_TRUE(t->Allow("Bearer two", {"ingress"}));
  EXPECT_FALSE(t->Allow("Bearer two", {"read"}));
  // A whole entry counts as its token, with the table's scopes, not the
  // ones written in the presented text.
  EXPECT_TRUE(t->Allow("Bearer supervisor:two", {"ingress"}));
  EXPECT_FALSE(t->Allow("Bearer supervisor:two", {"supervisor"}));
  // An unknown token fails even with no scope required, since Allow tests for null before the
  // scope rule.
  EXPECT_FALSE(t->Allow("Bearer three", {}));
}

}  // namespace
}  // namespace velnor::auth
