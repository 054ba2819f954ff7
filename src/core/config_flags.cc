/*
 * Parses command-line arguments into variables that belong to the caller. The typed definers write
 * the default into the target and register the flag in a map sorted by name; Parse looks each flag
 * up there and has Set convert the text and write through the target pointer. Syntax and value
 * failures pass through Failf, which prints the message and the flag list before it returns the
 * error. A flag has to be defined before MarkSecret or Parse can find it.
 */
#include "core/config_flags.h"

#include <unistd.h>

#include <stdexcept>

#include "base/strconv.h"
#include "base/strings.h"

namespace velnor::core {

const Error ErrHelp("flag: help requested");

namespace {

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    // write may accept only part of the text, so the loop drops what was taken and goes on with
    // the rest. A result of zero or less ends it and the remainder is lost.
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(WriteStderr) {}

void FlagSet::Define(std::string_view name, Kind kind, void* target, std::string def_text, bool zero,
                     std::string_view usage) {
  auto [it, inserted] = flags_.try_emplace(std::string(name));
  if (!inserted) throw std::logic_error(fmt::format("{} flag redefined: {}", name_, name));
  it->second = Flag{kind, target, std::string(usage), std::move(def_text), zero};
}

void FlagSet::String(std::string_view name, std::string* target, std::string def, std::string_view usage) {
  *target = def;
  // Read before def is moved into Define, since a moved-from string has unspecified content.
  bool zero = def.empty();
  Define(name, Kind::kString, target, std::move(def), zero, usage);
}

void FlagSet::Int64(std::string_view name, int64_t* target, int64_t def, std::string_view usage) {
  *target = def;
  Define(name, Kind::kInt64, target, std::to_string(def), def == 0, usage);
}

void FlagSet::Bool(std::string_view name, bool* target, bool def, std::string_view usage) {
  *target = def;
  Define(name, Kind::kBool, target, def ? "true" : "false", !def, usage);
}

void FlagSet::Duration(std::string_view name, velnor::Duration* target, velnor::Duration def,
                       std::string_view usage) {
  *target = def;
  Define(name, Kind::kDuration, target, def.String(), def.count() == 0, usage);
}

void FlagSet::MarkSecret(std::string_view name) {
  auto it = flags_.find(name);
  if (it == flags_.end()) throw std::logic_error(fmt::format("no flag {} to mark secret", name));
  it->second.secret = true;
}

bool FlagSet::Given(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.given;
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    switch (f.kind) {
      case Kind::kString: line += " string"; break;
      case Kind::kInt64: line += " int"; break;
      case Kind::kDuration: line += " duration"; break;
      case Kind::kBool: break;
    }
    // One-letter boolean flags keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += ReplaceAll(f.usage, "\n", "\n    \t");
    // Only a non-zero default earns a note, so a secret with an empty default prints nothing
    // extra. Text defaults are quoted, the other kinds are printed bare.
    if (!f.def_zero) {
      if (f.secret) {
        line += " (default is set; value not shown)";
      } else if (f.kind == Kind::kString) {
        line += fmt::format(" (default {})", Quote(f.def_text));
      } else {
        line += fmt::format(" (default {})", f.def_text);
      }
    }
    out += line;
    out += '\n';
  }
  return out;
}

Status FlagSet::Failf(std::string message) {
  out_(message + "\n");
  out_(Usage());
  return Fail(std::move(message));
}

Status FlagSet::Set(Flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.target) = std::string(value);
      return Ok();
    case Kind::kInt64: {
      auto v = ParseInt(value, 0);
      // The two causes are told apart for the user: 99999999999999999999 is "value out of range",
      // ten is "parse error".
      if (!v) return Fail(Is(v.error(), ErrRange) ? "value out of range" : "parse error");
      *static_cast<int64_t*>(f.target) = *v;
      return Ok();
    }
    case Kind::kBool: {
      auto v = ParseBool(value);
      if (!v) return Fail("parse error");
      *static_cast<bool*>(f.target) = *v;
      return Ok();
    }
    case Kind::kDuration: {
      auto v = ParseDuration(value);
      if (!v) return Fail("parse error");
      *static_cast<velnor::Duration*>(f.target) = *v;
      return Ok();
    }
  }
  return Ok();
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  // Only the leftover arguments are reset. Values written to targets and the given marks of an
  // earlier Parse stay.
  rest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    // Leaves i on the argument, so it becomes the first leftover. The size test makes a lone "-"
    // and an empty argument count as ordinary ones.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Failf("bad flag syntax: " + s);
    // From here i is the argument after the flag, where a separate value is looked for.
    i++;
    bool has_value = false;
    std::string value;
    // The first "=" splits name from value, so "--str=a=b" yields "a=b". The value is copied out
    // before the name is cut short.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Tested after the lookup, so a program that defines its own "h" or "help" flag gets that
      // one.
      if (name == "help" || name == "h") {
        out_(Usage());
        return Fail(ErrHelp);
      }
      return Failf("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.kind == Kind::kBool) {
      if (has_value) {
        if (auto st = Set(f, value); !st) {
          return Failf(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, st.error().message()));
        }
      } else {
        Set(f, "true").IgnoreError("\"true\" is always a valid boolean");
      }
    } else {
      if (!has_value && i < args.size()) {
        // The next argument is taken whatever it looks like: "-num -5" sets -5 and does not treat
        // "-5" as a flag.
        value = args[i++];
        has_value = true;
      }
      if (!has_value) return Failf("flag needs an argument: -" + name);
      if (auto st = Set(f, value); !st) {
        return Failf(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, st.error().message()));
      }
    }
    f.given = true;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

}  // namespace velnor::core
