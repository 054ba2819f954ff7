/*
 * Checks the parsing of the domain list and the order in which server variants are chosen, one
 * table row for each case.
 */
#include "cmd/coordinator/server_choice.h"

#include <gtest/gtest.h>

namespace velnor {
namespace {

TEST(ServerChoiceTest, ParseDomains) {
  // The doubled and trailing commas yield empty items, which are dropped, and the blanks around
  // each name are trimmed.
  EXPECT_EQ(ParseDomains(" a.example ,, b.example,"), (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_TRUE(ParseDomains(" , ,").empty());
  EXPECT_TRUE(ParseDomains("").empty());
}

TEST(ServerChoiceTest, Variants) {
  struct Case {
    const char* name;
    std::string domains, cert, key;
    bool insecure;
    ServerVariant want;
  };
  const Case cases[] = {
      {"acme wins over tls", "a.example", "c", "k", true, ServerVariant::kACME},
      {"commas only fall through", " , ", "c", "k", false, ServerVariant::kTLS},
      {"cert without key", "", "c", "", true, ServerVariant::kPlain},
      {"key without cert", "", "", "k", false, ServerVariant::kNone},
      {"plain", "", "", "", true, ServerVariant::kPlain},
      {"nothing", "", "", "", false, ServerVariant::kNone},
  };
  // Each row starts from a fresh Config, so no setting leaks into the next; the row's name tells
  // which one failed.
  for (const auto& c : cases) {
    core::Config cfg;
    cfg.acme_domains = c.domains;
    cfg.tls_cert = c.cert;
    cfg.tls_key = c.key;
    cfg.allow_insecure_http = c.insecure;
    EXPECT_EQ(ChooseServerVariant(cfg), c.want) << c.name;
  }
}

}  // namespace
}  // namespace velnor
