#include "cmd/coordinator/commands.h"

#include <unistd.h>

#include <array>

namespace velnor {

namespace {

// A command whose body is not part of this build: it fails cleanly.
MaintenanceCommand Unavailable(std::string_view word) {
  return MaintenanceCommand{word, [word](const std::vector<std::string>&) -> Result<std::function<Status()>> {
                              return [word]() -> Status {
                                return Fail(Errorf("{}: not available in this build", word));
                              };
                            }};
}

// The file-based mesh CA migration was retired when the key moved into the
// SQLite store.
MaintenanceCommand MigrateMeshCA() {
  return MaintenanceCommand{"--migrate-meshca", [](const std::vector<std::string>&) -> Result<std::function<Status()>> {
                              return []() -> Status {
                                return Fail(
                                    "--migrate-meshca is disabled: the mesh CA key is kept in the SQLite store; "
                                    "use --migrate-meshca-table to re-encrypt it");
                              };
                            }};
}

const std::array<MaintenanceCommand, 7>& Table() {
  static const std::array<MaintenanceCommand, 7> table = {
      Unavailable("--migrate-sshca"),
      MigrateMeshCA(),
      Unavailable("--migrate-meshca-table"),
      Unavailable("--rotate-meshca"),
      Unavailable("--rotate-sshca"),
      Unavailable("--trust-remediation-until"),
      Unavailable("--prune-stale-host-keys"),
  };
  return table;
}

void WriteLine(std::string text) {
  text.push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::span<const MaintenanceCommand> MaintenanceCommands() { return Table(); }

const MaintenanceCommand* FindMaintenanceCommand(std::string_view word) {
  for (const auto& cmd : Table()) {
    if (cmd.word == word) return &cmd;
  }
  return nullptr;
}

int RunMaintenanceCommand(const MaintenanceCommand& cmd, const std::vector<std::string>& args) {
  auto op = cmd.parse(args);
  if (!op) return 2;
  if (auto st = (*op)(); !st) {
    // One line, however the cause was worded.
    std::string line = st.error().message();
    for (char& c : line) {
      if (c == '\n') c = ' ';
    }
    WriteLine(std::move(line));
    return 1;
  }
  return 0;
}

}  // namespace velnor
