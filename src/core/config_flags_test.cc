/*
 * Checks parsing, error texts and the flag list of the flag set against fixed expected values. The
 * fixture defines one flag of each kind and a second, one-letter boolean, all writing into one
 * record, and collects the output in a string. Secret defaults and double definition are tested on
 * sets of their own.
 */
#include "core/config_flags.h"

#include <gtest/gtest.h>

namespace velnor::core {
namespace {

struct Vars {
  std::string s;
  int64_t n = 0;
  bool b = false;
  bool x = false;
  Duration d;
};

class FlagSetTest : public ::testing::Test {
 protected:
  // The body runs once all members are constructed, so v_ and out_ exist although they are
  // declared after fs_.
  FlagSetTest() : fs_("prog") {
    fs_.SetOutput([this](std::string_view t) { out_ += t; });
    fs_.String("str", &v_.s, "dflt", "a text");
    fs_.Int64("num", &v_.n, 7, "");
    fs_.Bool("bool", &v_.b, false, "a switch");
    fs_.Bool("x", &v_.x, true, "one letter");
    fs_.Duration("wait", &v_.d, Duration::Seconds(10), "how long");
  }
  FlagSet fs_;
  Vars v_;
  std::string out_;
};

TEST_F(FlagSetTest, DefaultsAreWrittenAtDefinition) {
  EXPECT_EQ(v_.s, "dflt");
  EXPECT_EQ(v_.n, 7);
  EXPECT_EQ(v_.d, Duration::Seconds(10));
}

TEST_F(FlagSetTest, AcceptsGoSyntax) {
  // Mixes both hyphen forms and both value forms. "rest" ends the flags, so the later "-num=3" is
  // left over and num stays at 16, the value of 0x10.
  ASSERT_TRUE(fs_.Parse({"--str=a=b", "-num", "0x10", "--wait", "1h30m", "-bool", "-x=false", "rest", "-num=3"}));
  EXPECT_EQ(v_.s, "a=b");
  EXPECT_EQ(v_.n, 16);
  EXPECT_EQ(v_.d, Duration::Minutes(90));
  EXPECT_TRUE(v_.b);
  EXPECT_FALSE(v_.x);
  EXPECT_EQ(fs_.Args(), (std::vector<std::string>{"rest", "-num=3"}));
  EXPECT_TRUE(fs_.Given("num"));
  EXPECT_FALSE(fs_.Given("nope"));
}

TEST_F(FlagSetTest, IntegerPrefixesAndLastValueWins) {
  // In the last case the sign stands before the prefix and an underscore follows it: 0x1f is 31,
  // so the result is -31.
  const std::pair<const char*, int64_t> cases[] = {{"0o17", 15}, {"017", 15}, {"0b11", 3}, {"1_000", 1000}, {"-0x_1f", -31}};
  for (auto [in, want] : cases) {
    ASSERT_TRUE(fs_.Parse({"-num", in})) << in;
    EXPECT_EQ(v_.n, want) << in;
  }
  ASSERT_TRUE(fs_.Parse({"-num=1", "-num=2"}));
  EXPECT_EQ(v_.n, 2);
}

TEST_F(FlagSetTest, BooleanTakesNoSeparateValue) {
  ASSERT_TRUE(fs_.Parse({"-bool", "false", "-num", "9"}));
  EXPECT_TRUE(v_.b);
  // "false" ended the flags, so "-num 9" was not read and the default 7 remains.
  EXPECT_EQ(v_.n, 7);
  EXPECT_EQ(fs_.Args(), (std::vector<std::string>{"false", "-num", "9"}));
}

TEST_F(FlagSetTest, DoubleHyphenAndLoneHyphenEndFlags) {
  ASSERT_TRUE(fs_.Parse({"--", "-num", "9"}));
  EXPECT_EQ(fs_.Args(), (std::vector<std::string>{"-num", "9"}));
  ASSERT_TRUE(fs_.Parse({"-", "-num", "9"}));
  // Still the default, which shows that neither call read "-num 9".
  EXPECT_EQ(v_.n, 7);
}

TEST_F(FlagSetTest, ErrorsPrintMessageAndList) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-num"}, "flag needs an argument: -num"},
      {{"-num", "ten"}, "invalid value \"ten\" for flag -num: parse error"},
      {{"-num", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -num: value out of range"},
      {{"-wait", "3d"}, "invalid value \"3d\" for flag -wait: parse error"},
      {{"-bool=yes"}, "invalid boolean value \"yes\" for -bool: parse error"},
      {{"---num"}, "bad flag syntax: ---num"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    out_.clear();
    auto st = fs_.Parse(c.args);
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().message(), c.message);
    // The list can be rebuilt after the failure because it prints the defaults kept at definition,
    // not the current targets.
    EXPECT_EQ(out_, c.message + "\n" + fs_.Usage());
  }
}

TEST_F(FlagSetTest, HelpIsReportedAsErrHelp) {
  for (const char* h : {"-h", "--help", "-help"}) {
    out_.clear();
    auto st = fs_.Parse({h});
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrHelp));
    EXPECT_EQ(st.error().message(), "flag: help requested");
    EXPECT_EQ(out_, fs_.Usage());
  }
}

TEST_F(FlagSetTest, UsageMatchesGoLayout) {
  // Entries come sorted by name. "  -x" is four characters long, so its help stays on that line
  // after a tab. The default false of bool is a zero value and is left out, while the true of x is
  // shown.
  EXPECT_EQ(fs_.Usage(),
            "Usage of prog:\n"
            "  -bool\n    \ta switch\n"
            "  -num int\n    \t (default 7)\n"
            "  -str string\n    \ta text (default \"dflt\")\n"
            "  -wait duration\n    \thow long (default 10s)\n"
            "  -x\tone letter (default true)\n");
}

TEST(FlagSetSecretTest, SecretDefaultIsNeverShown) {
  FlagSet fs("prog");
  std::string token, empty;
  fs.String("token", &token, "hunter2", "the token");
  fs.String("other", &empty, "", "");
  fs.MarkSecret("token");
  fs.MarkSecret("other");
  std::string usage = fs.Usage();
  EXPECT_EQ(usage.find("hunter2"), std::string::npos);
  EXPECT_NE(usage.find("  -token string\n    \tthe token (default is set; value not shown)\n"), std::string::npos);
  // An empty default counts as zero, so marking the flag secret adds no note.
  EXPECT_NE(usage.find("  -other string\n    \t\n"), std::string::npos);
}

TEST(FlagSetDefineTest, RedefinitionIsAProgrammingError) {
  FlagSet fs("prog");
  bool a, b;
  fs.Bool("a", &a, false, "");
  // The second Bool writes its default to b before Define finds the name taken and throws.
  EXPECT_THROW(fs.Bool("a", &b, false, ""), std::logic_error);
}

}  // namespace
}  // namespace velnor::core
