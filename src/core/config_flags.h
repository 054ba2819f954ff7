// A command-line flag set with the syntax and messages of Go's flag package,
// used by the settings loader and by the maintenance commands.
//
// Syntax: "-name" or "--name", the value either after "=" or as the next
// argument; a boolean flag alone means true and takes a value only after "="
// (so "-b false" sets b and stops parsing at "false"). Integers take Go's
// base prefixes (0x, 0o, 0b, leading 0) and underscores between digits;
// durations use ParseDuration. A flag given twice keeps its last value.
// Parsing stops at the first argument that is not a flag, or after "--".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace velnor::core {

// Returned (wrapped) by Parse for -h, -help and their two-hyphen forms when
// no such flag is defined: "flag: help requested".
extern const Error ErrHelp;

class FlagSet {
 public:
  // name heads the flag list ("Usage of <name>:"). Output goes to standard
  // error unless SetOutput is called.
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a flag that writes into *target (not owned; must outlive the
  // set). The target is set to def at once. Defining a name twice is a
  // programming error (throws std::logic_error).
  void String(std::string_view name, std::string* target, std::string def, std::string_view usage);
  void Int64(std::string_view name, int64_t* target, int64_t def, std::string_view usage);
  void Bool(std::string_view name, bool* target, bool def, std::string_view usage);
  void Duration(std::string_view name, velnor::Duration* target, velnor::Duration def, std::string_view usage);

  // Keeps the flag's default out of the flag list: a non-empty default is
  // shown as set but not written. For secrets (tokens, keys, URLs that may
  // carry passwords).
  void MarkSecret(std::string_view name);

  // Where the error message and flag list go on a parse failure or help.
  void SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }

  // Parses args (without the program name). On success Args() holds the
  // arguments after the flags. On failure the message and the flag list are
  // written to the output first; the error is the message (ErrHelp for a
  // help request).
  Status Parse(const std::vector<std::string>& args);

  // Arguments left after parsing.
  const std::vector<std::string>& Args() const { return rest_; }
  // True when the flag was given on the command line.
  bool Given(std::string_view name) const;

  // "Usage of <name>:" and one entry per flag, sorted by name, each with
  // its type, help text and non-zero default, as Go's PrintDefaults.
  std::string Usage() const;

 private:
  enum class Kind { kString, kInt64, kBool, kDuration };
  struct Flag {
    Kind kind;
    void* target;
    std::string usage;
    std::string def_text;  // default as Go prints it
    bool def_zero = true;
    bool secret = false;
    bool given = false;
  };
  void Define(std::string_view name, Kind kind, void* target, std::string def_text, bool zero, std::string_view usage);
  Status Set(Flag& f, std::string_view value);
  Status Failf(std::string message);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
  std::function<void(std::string_view)> out_;
};

}  // namespace velnor::core
