// The settings table: every setting of Config declared once, with its flag,
// environment key, type, default, help text and whether it is secret. Load
// builds the environment defaults and the flags from it, so the flag list
// (-h) shows exactly these rows.
//
// Adding a setting: a field in Config (config.h), one row in Settings()
// (config_settings.cc), and its checks, if any, in Validate
// (config_validate.cc). The row's place matters only for typed settings:
// their environment values are parsed in table order, and the first bad one
// is the one reported.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/time.h"
#include "core/config.h"

namespace velnor::core {

// How a value is written in the environment and on the command line.
enum class SettingType {
  kText,      // verbatim
  kInteger,   // environment: decimal with an optional sign; flag: also 0x, 0o, 0b, leading 0, "_"
  kBoolean,   // environment and flag: 1, t, T, TRUE, true, True and their false forms
  kDuration,  // "90s", "1h30m", "1.5h"
  kOnOff,     // a boolean flag; environment trimmed: on/off/yes/no/true/false/1/0 in any case, blank is the default
  kSwitch,    // a boolean flag; environment: only exactly "false", "0" or "no" turn it off, blank is the default
  kList,      // a text flag split with ParseList into a list field
};

// The program whose defaults are being built.
struct Program {
  std::string_view service;
  std::string_view default_listen;
  const LoadEnvironment& env;
};

// The Config member a setting fills.
using SettingField = std::variant<std::string Config::*, int64_t Config::*, bool Config::*, Duration Config::*,
                                  json::List<std::string> Config::*>;

struct Setting {
  std::string_view flag;     // "listen"; also -listen, --listen
  std::string_view env_key;  // "LISTEN": the variable is VELNOR_<SERVICE>_LISTEN
  SettingType type;
  SettingField field;
  std::string_view def;   // the built-in default, in the environment's syntax ("1433", "true", "24h")
  std::string_view help;  // the flag list's text
  bool secret = false;    // the default (from the environment) is never shown
  // Names the setting in "parse <what>: <cause>" for typed environment
  // values.
  std::string_view what = {};
  // The program's own default, or nullopt when def holds for it.
  std::optional<std::string> (*program_default)(const Program&) = nullptr;
  // An environment value that is blank after trimming also yields to the
  // program's own default (when it has one).
  bool blank_env_takes_program_default = false;
  // The environment value is trimmed of surrounding white space.
  bool trim_env = false;
  // Applied to the parsed text value before it lands in Config.
  std::string (*normalize)(std::string_view) = nullptr;
};

// Every setting, typed ones in the order their environment values are
// parsed. Static; thread-safe.
std::span<const Setting> Settings();

// The row of flag, or nullptr.
const Setting* FindSetting(std::string_view flag);

// "VELNOR_" + upper-cased service + "_" + the setting's key.
std::string EnvironmentVariable(std::string_view service, const Setting& setting);

// After trimming and lower-casing: "core" stays, "platform" and "system"
// become "platform", anything else "peer".
std::string NormalizeNodeKind(std::string_view kind);

}  // namespace velnor::core
