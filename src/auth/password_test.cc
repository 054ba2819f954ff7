/*
 * Checks hashing and checking against a known vector, round trips and the inputs that must be
 * refused.
 */
#include "auth/password.h"

#include <gtest/gtest.h>

namespace velnor::auth {
namespace {

TEST(PasswordTest, HashAndCheck) {
  // A published "$2a$" vector.
  EXPECT_TRUE(CheckPassword("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  EXPECT_FALSE(CheckPassword("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*V"));

  // Cost 4 is the lowest bcrypt takes, 2^4 = 16 rounds, which keeps the test quick; the last line
  // covers the default cost of 10.
  auto h = HashPassword("s3cret password", 4);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->rfind("$2a$04$", 0), 0u);
  EXPECT_TRUE(CheckPassword(*h, "s3cret password"));
  EXPECT_FALSE(CheckPassword(*h, "s3cret passwore"));
  EXPECT_EQ(HashPassword("x")->rfind("$2a$10$", 0), 0u);
}

TEST(PasswordTest, RefusesWhatBcryptWouldTruncateAndNonBcryptHashes) {
  std::string p72(72, 'a');
  auto h = HashPassword(p72, 4);
  ASSERT_TRUE(h);
  EXPECT_TRUE(CheckPassword(*h, p72));
  EXPECT_FALSE(CheckPassword(*h, p72 + "b"));  // bcrypt alone would accept it
  EXPECT_FALSE(HashPassword(p72 + "b", 4));
  // The explicit length 3 keeps the NUL inside the string; without it the literal would end at
  // "a".
  EXPECT_FALSE(HashPassword(std::string("a\0b", 3), 4));
  EXPECT_FALSE(CheckPassword("", "x"));
  EXPECT_FALSE(CheckPassword("plain-text", "plain-text"));
  EXPECT_FALSE(CheckPassword("$1$abc$kEqx3wnrO.3sDyqZ/BEJz/", "x"));
}

}  // namespace
}  // namespace velnor::auth
