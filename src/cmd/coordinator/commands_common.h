// What the maintenance commands share: the message prefix, option parsing,
// the key-encryption key and opening the side store.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/coordinator/commands.h"
#include "core/config_flags.h"
#include "store/sqlite_db.h"

namespace velnor::commands {

inline constexpr std::string_view kDefaultStorePath = "/var/lib/velnor/coordinator/coordinator.db";
inline constexpr std::string_view kDefaultSSHCAPath = "/var/lib/velnor/coordinator/sshca.key";
inline constexpr std::string_view kStoreHelp = "path to coordinator SQLite DB";
inline constexpr std::string_view kKEKHelp = "base64-encoded 32-byte KEK (mutually exclusive with --kek-stdin)";
inline constexpr std::string_view kKEKStdinHelp =
    "read the KEK from stdin (base64 32 bytes) instead of --kek (safer; avoids leaking the KEK into the process "
    "list)";
inline constexpr std::string_view kVerboseHelp = "log each step to stderr";

// A value, or the exit status the command ends with (its message is out).
template <typename T>
using Outcome = std::expected<T, int>;

// One command's output: messages behind "<name>: ", detail lines as given.
class Out {
 public:
  Out(std::string name, CommandIO& io) : name_(std::move(name)), io_(io) {}
  const std::string& name() const { return name_; }
  CommandIO& io() { return io_; }
  // "<name>: <text>" and a line feed.
  void Say(std::string_view text);
  // text and a line feed.
  void Line(std::string_view text);
  // Say(text), then the status to end with.
  int Fail(int status, std::string_view text) {
    Say(text);
    return status;
  }

 private:
  std::string name_;
  CommandIO& io_;
};

// Parses args with fs (whose output goes to out's standard error): 0 for a
// help request, 2 for a parse error (message and usage already written),
// nullopt when the command goes on.
std::optional<int> ParseFlags(core::FlagSet& fs, Out& out, const std::vector<std::string>& args);

// The KEK options as given.
struct KEKOptions {
  std::string kek;
  bool kek_stdin = false;
};

// The rules on the two KEK options: both given, or neither (the usage
// follows then); status 2.
std::optional<int> CheckKEKOptions(Out& out, const core::FlagSet& fs, const KEKOptions& o);

// The canonical KEK text (standard base64 of the 32 decoded bytes), from
// --kek or all of standard input (trimmed). empty_stdin is the message for
// an empty input. Runs CheckKEKOptions first.
Outcome<std::string> ObtainKEK(Out& out, const core::FlagSet& fs, const KEKOptions& o,
                               std::string_view empty_stdin = "kek stdin was empty");

// The side store at path, connected, in WAL mode with a 5-second busy
// timeout. A path where no file exists is refused: a command never leaves
// an empty database behind a mistyped path. Status 1 on failure.
Outcome<std::unique_ptr<store::SQLiteDB>> OpenSideStore(Out& out, const std::string& path);

// Wipes a secret text (a key, standard input) when it goes out of scope.
class ScopedWipe {
 public:
  explicit ScopedWipe(std::string& s) : s_(s) {}
  ~ScopedWipe();
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;

 private:
  std::string& s_;
};

// The first n bytes of s (all of it when shorter).
std::string_view Head(std::string_view s, size_t n);

// The commands of this build.
int RunMigrateSSHCA(const std::vector<std::string>& args, CommandIO& io);
int RunMigrateMeshCA(const std::vector<std::string>& args, CommandIO& io);
int RunMigrateMeshCATable(const std::vector<std::string>& args, CommandIO& io);
int RunRotateMeshCA(const std::vector<std::string>& args, CommandIO& io);
int RunRotateSSHCA(const std::vector<std::string>& args, CommandIO& io);
int RunTrustRemediationUntil(const std::vector<std::string>& args, CommandIO& io);
int RunPruneStaleHostKeys(const std::vector<std::string>& args, CommandIO& io);

}  // namespace velnor::commands
