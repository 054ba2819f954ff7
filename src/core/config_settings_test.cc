/*
 * Holds the settings table to its own rules and then to Load. One test walks the rows of
 * Settings() and checks that names, fields, types and error labels agree, the next compares the
 * rows with the flag list that -h prints, and the last sends a value through each text setting, by
 * variable and by flag, into its Config member. The tests loop over the table, so a new row comes
 * under them by itself; only an irregular environment key or a secret flag must also be entered in
 * the lists here.
 */
#include "core/config_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/strings.h"

namespace velnor::core {
namespace {

// The lookup keeps its own copy of vars, so a temporary map may be passed. The output string is
// held by pointer and must outlive every use of the result.
LoadEnvironment FakeEnvironment(const std::map<std::string, std::string>& vars, std::string* output) {
  LoadEnvironment e;
  e.lookup = [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  e.hostname = [] { return std::optional<std::string>("box1"); };
  e.output = [output](std::string_view t) { *output += t; };
  return e;
}

// The switch has no default branch, so a compiler can warn when a new SettingType lacks a case.
// Until it gets one, its rows end in the final false and fail the table test.
bool FieldMatchesType(const Setting& s) {
  switch (s.type) {
    case SettingType::kText: return std::holds_alternative<std::string Config::*>(s.field);
    case SettingType::kInteger: return std::holds_alternative<int64_t Config::*>(s.field);
    case SettingType::kBoolean:
    case SettingType::kOnOff:
    case SettingType::kSwitch: return std::holds_alternative<bool Config::*>(s.field);
    case SettingType::kDuration: return std::holds_alternative<Duration Config::*>(s.field);
    case SettingType::kList: return std::holds_alternative<json::List<std::string> Config::*>(s.field);
  }
  return false;
}

TEST(SettingsTableTest, EveryRowIsWellFormed) {
  // The keys that do not follow the flag's name.
  const std::map<std::string_view, std::string_view> odd_keys = {
      {"acme-http-addr", "ACME_HTTP"}, {"trust-mesh-ca-users", "TRUST_USERS"}, {"relay-reg-token", "RELAY_TOKEN"}};
  std::set<std::string_view> flags, keys;
  std::set<std::string> secrets;
  std::vector<SettingField> fields;
  for (const Setting& s : Settings()) {
    SCOPED_TRACE(std::string(s.flag));
    EXPECT_TRUE(flags.insert(s.flag).second) << "flag declared twice";
    EXPECT_TRUE(keys.insert(s.env_key).second) << "environment key declared twice";
    EXPECT_EQ(std::count(fields.begin(), fields.end(), s.field), 0) << "field filled twice";
    fields.push_back(s.field);
    EXPECT_FALSE(s.help.empty());
    EXPECT_TRUE(FieldMatchesType(s));
    auto odd = odd_keys.find(s.flag);
    EXPECT_EQ(s.env_key, odd != odd_keys.end() ? std::string(odd->second) : ReplaceAll(AsciiUpper(s.flag), "-", "_"));
    // Text, list and switch settings take whatever the environment holds, so only these four types
    // need a label for the parse error.
    bool fails = s.type == SettingType::kInteger || s.type == SettingType::kBoolean ||
                 s.type == SettingType::kDuration || s.type == SettingType::kOnOff;
    EXPECT_EQ(!s.what.empty(), fails) << "a value that can fail names itself in the error";
    if (s.secret) secrets.insert(std::string(s.flag));
    // Compares addresses: the lookup has to return the table's own row, not a copy of it.
    EXPECT_EQ(FindSetting(s.flag), &s);
  }
  EXPECT_EQ(secrets, (std::set<std::string>{"token", "api-token", "api-tokens", "auth-key", "session-id", "db-url",
                                            "ca-kek", "relay-reg-token", "supervisor-approval-secret"}));
  EXPECT_EQ(FindSetting("no-such-flag"), nullptr);
  EXPECT_EQ(EnvironmentVariable("agent", *FindSetting("acme-http-addr")), "VELNOR_AGENT_ACME_HTTP");
}

TEST(SettingsTableTest, FlagListShowsEveryRowWithItsHelp) {
  for (std::string_view service : {"coordinator", "agent", "relay", "ingress", "dashboard", "other"}) {
    std::string output;
    ASSERT_FALSE(Load(service, "0.0.0.0:8080", {"-h"}, FakeEnvironment({}, &output)));
    size_t entries = 0;
    // An entry begins with two spaces and a dash, while help lines are indented by four spaces and
    // a tab, so this counts flags only.
    for (size_t at = output.find("\n  -"); at != std::string::npos; at = output.find("\n  -", at + 1)) entries++;
    EXPECT_EQ(entries, Settings().size()) << service;
    for (const Setting& s : Settings()) {
      std::string help(s.help);
      EXPECT_NE(output.find("  -" + std::string(s.flag)), std::string::npos) << s.flag;
      EXPECT_NE(output.find(help), std::string::npos) << s.flag;
    }
    // Every program's defaults are valid in their own syntax.
    EXPECT_TRUE(Load(service, "0.0.0.0:8080", {}, FakeEnvironment({}, &output))) << service;
  }
}

TEST(SettingsTableTest, EveryTextSettingReadsItsVariableAndItsFlag) {
  for (const Setting& s : Settings()) {
    if (s.type != SettingType::kText) continue;
    SCOPED_TRACE(std::string(s.flag));
    auto member = std::get<std::string Config::*>(s.field);
    // A row with a normalizer stores the normalized text, so the expectation goes through the same
    // function; NormalizeNodeKind leaves "core" as it is.
    std::string want = s.normalize ? s.normalize("core") : "core";
    std::string output;
    auto from_env = Load("relay", "0.0.0.0:8080", {}, FakeEnvironment({{EnvironmentVariable("relay", s), "core"}}, &output));
    ASSERT_TRUE(from_env) << from_env.error().message();
    EXPECT_EQ((*from_env).*member, want);
    auto from_flag = Load("relay", "0.0.0.0:8080", {"--" + std::string(s.flag) + "=core"}, FakeEnvironment({}, &output));
    ASSERT_TRUE(from_flag) << from_flag.error().message();
    EXPECT_EQ((*from_flag).*member, want);
  }
}

}  // namespace
}  // namespace velnor::core
