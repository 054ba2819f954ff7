#include "core/config.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/strconv.h"
#include "base/strings.h"
#include "core/config_flags.h"
#include "core/config_list.h"
#include "core/config_settings.h"

namespace velnor::core {

namespace {

// A variable of the program's environment; unset and empty count as absent.
std::optional<std::string> EnvValue(const Program& p, const Setting& s) {
  auto v = p.env.lookup(EnvironmentVariable(p.service, s));
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// The setting's default text: the environment's value, else the program's
// own default, else the built-in one.
std::string DefaultText(const Program& p, const Setting& s) {
  auto own = [&]() -> std::optional<std::string> { return s.program_default ? s.program_default(p) : std::nullopt; };
  if (std::optional<std::string> env = EnvValue(p, s)) {
    if (s.blank_env_takes_program_default && TrimSpace(*env).empty()) {
      if (auto o = own()) return std::move(*o);
    }
    return s.trim_env ? std::string(TrimSpace(*env)) : std::move(*env);
  }
  if (auto o = own()) return std::move(*o);
  return std::string(s.def);
}

// The words of an on/off setting in any case; text is trimmed and not blank.
Result<bool> ParseOnOff(const Setting& s, std::string_view text) {
  std::string lower = AsciiLower(text);
  if (lower == "off" || lower == "no" || lower == "false" || lower == "0") return false;
  if (lower == "on" || lower == "yes" || lower == "true" || lower == "1") return true;
  return Fail(Errorf("parse {}: invalid value {} (want on/off/true/false/1/0/yes/no)", s.what, Quote(text)));
}

// Reads one setting's default into defaults (a list's text into list_text).
// Errors: "parse <what>: <cause>" for an environment value that does not
// parse in the setting's syntax.
Status ReadDefault(const Program& p, const Setting& s, Config& defaults, std::string& list_text) {
  std::string text = DefaultText(p, s);
  auto put = [&](auto member, auto parsed) -> Status {
    if (!parsed) return Fail(Wrap(parsed.error(), "parse " + std::string(s.what)));
    defaults.*member = std::move(*parsed);
    return Ok();
  };
  switch (s.type) {
    case SettingType::kText:
      defaults.*std::get<std::string Config::*>(s.field) = std::move(text);
      return Ok();
    case SettingType::kList:
      list_text = std::move(text);
      return Ok();
    case SettingType::kInteger:
      return put(std::get<int64_t Config::*>(s.field), ParseInt(text, 10));
    case SettingType::kBoolean:
      return put(std::get<bool Config::*>(s.field), ParseBool(text));
    case SettingType::kDuration:
      return put(std::get<Duration Config::*>(s.field), ParseDuration(text));
    case SettingType::kOnOff: {
      std::string_view v = TrimSpace(text);
      VELNOR_ASSIGN_OR_RETURN(bool on, ParseOnOff(s, v.empty() ? s.def : v));
      defaults.*std::get<bool Config::*>(s.field) = on;
      return Ok();
    }
    case SettingType::kSwitch: {
      // Only the exact words turn it off: " no" and "FALSE" leave it on.
      std::string_view v = TrimSpace(text).empty() ? s.def : std::string_view(text);
      defaults.*std::get<bool Config::*>(s.field) = !(v == "false" || v == "0" || v == "no");
      return Ok();
    }
  }
  return Ok();
}

// One flag for s, writing into cfg and starting from defaults.
void DefineFlag(FlagSet& fs, const Setting& s, Config& cfg, const Config& defaults, std::string* list_target,
                const std::string& list_default) {
  std::visit(
      [&](auto member) {
        using V = std::remove_reference_t<decltype(cfg.*member)>;
        if constexpr (std::is_same_v<V, std::string>) {
          fs.String(s.flag, &(cfg.*member), defaults.*member, s.help);
        } else if constexpr (std::is_same_v<V, int64_t>) {
          fs.Int64(s.flag, &(cfg.*member), defaults.*member, s.help);
        } else if constexpr (std::is_same_v<V, bool>) {
          fs.Bool(s.flag, &(cfg.*member), defaults.*member, s.help);
        } else if constexpr (std::is_same_v<V, Duration>) {
          fs.Duration(s.flag, &(cfg.*member), defaults.*member, s.help);
        } else {
          fs.String(s.flag, list_target, list_default, s.help);
        }
      },
      s.field);
  // The flag list is printed on errors and -h; these values stay out of it.
  if (s.secret) fs.MarkSecret(s.flag);
}

}  // namespace

LoadEnvironment LoadEnvironment::Process() {
  LoadEnvironment env;
  env.lookup = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  env.hostname = []() -> std::optional<std::string> {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof(buf) - 1) != 0) return std::nullopt;
    return std::string(buf);
  };
  env.output = [](std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  };
  return env;
}

Result<Config> Load(std::string_view service, std::string_view default_listen,
                    const std::vector<std::string>& args) {
  return Load(service, default_listen, args, LoadEnvironment::Process());
}

Result<Config> Load(std::string_view service, std::string_view default_listen,
                    const std::vector<std::string>& args, const LoadEnvironment& env) {
  const Program program{service, default_listen, env};
  const std::span<const Setting> settings = Settings();

  // Every flag's default, from the environment or the program; a bad
  // environment value fails here, even when its flag is given.
  Config defaults;
  std::vector<std::string> list_defaults(settings.size());
  for (size_t i = 0; i < settings.size(); i++) {
    VELNOR_RETURN_IF_ERROR(ReadDefault(program, settings[i], defaults, list_defaults[i]));
  }

  Config cfg;
  std::vector<std::string> list_texts(settings.size());
  FlagSet fs{std::string(service)};
  if (env.output) fs.SetOutput(env.output);
  for (size_t i = 0; i < settings.size(); i++) DefineFlag(fs, settings[i], cfg, defaults, &list_texts[i], list_defaults[i]);
  if (auto st = fs.Parse(args); !st) return Fail(Wrap(st.error(), "parse flags"));

  if (cfg.listen_addr.empty()) return Fail("listen address is empty");
  for (size_t i = 0; i < settings.size(); i++) {
    const Setting& s = settings[i];
    if (s.type == SettingType::kList) {
      cfg.*std::get<json::List<std::string> Config::*>(s.field) = ParseList(list_texts[i]);
    } else if (s.normalize) {
      std::string& value = cfg.*std::get<std::string Config::*>(s.field);
      value = s.normalize(value);
    }
  }
  return cfg;
}

}  // namespace velnor::core
