/*
 * Maps a command word to its function and runs it with the process's standard error and input.
 * FindMaintenanceCommand looks the word up in one static table, and RunMaintenanceCommand calls
 * the entry found and turns an exception into status 1. The retired mesh CA file migration also
 * lives here and only prints where to go instead.
 */
#include "cmd/coordinator/commands.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>

#include "cmd/coordinator/commands_common.h"

namespace velnor {

namespace {

// Loops because write may take only part of the text. A failure other than an interrupt drops the
// rest, as there is nowhere left to report it.
void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until end of input, so at a terminal it waits for the user to close the input.
Result<std::string> ReadStdin() {
  std::string data;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error(std::strerror(errno)));
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

const std::array<MaintenanceCommand, 7>& Table() {
  // Static, so the span and the pointers handed out stay valid after the call.
  static const std::array<MaintenanceCommand, 7> table = {
      MaintenanceCommand{"--migrate-sshca", commands::RunMigrateSSHCA},
      MaintenanceCommand{"--migrate-meshca", commands::RunMigrateMeshCA},
      MaintenanceCommand{"--migrate-meshca-table", commands::RunMigrateMeshCATable},
      MaintenanceCommand{"--rotate-meshca", commands::RunRotateMeshCA},
      MaintenanceCommand{"--rotate-sshca", commands::RunRotateSSHCA},
      MaintenanceCommand{"--trust-remediation-until", commands::RunTrustRemediationUntil},
      MaintenanceCommand{"--prune-stale-host-keys", commands::RunPruneStaleHostKeys},
  };
  return table;
}

}  // namespace

CommandIO CommandIO::Process() { return CommandIO{WriteStderr, ReadStdin, &SystemClock()}; }

std::span<const MaintenanceCommand> MaintenanceCommands() { return Table(); }

const MaintenanceCommand* FindMaintenanceCommand(std::string_view word) {
  for (const auto& cmd : Table()) {
    // The whole word must match: "--migrate-meshca" is also the start of "--migrate-meshca-table".
    if (cmd.word == word) return &cmd;
  }
  return nullptr;
}

int RunMaintenanceCommand(const MaintenanceCommand& cmd, const std::vector<std::string>& args, CommandIO io) {
  try {
    return cmd.run(args, io);
  } catch (const std::exception& e) {
    // substr(2) drops the dashes, so "--rotate-meshca" reports as "rotate-meshca"; each word in
    // the table must therefore have them.
    io.err(fmt::format("{}: {}\n", cmd.word.substr(2), e.what()));
  } catch (...) {
    io.err(fmt::format("{}: unexpected failure\n", cmd.word.substr(2)));
  }
  return 1;
}

namespace commands {

// The file-based mesh CA migration was retired when the key moved into the
// SQLite store.
int RunMigrateMeshCA(const std::vector<std::string>&, CommandIO& io) {
  Out out("migrate-meshca", io);
  out.Say("the migrate-meshca command is deprecated and disabled.");
  out.Line("  This subcommand operated on snapshot.data.mesh_ca_key, which is a");
  out.Line("  stale cached copy that the coordinator never reads. The actual source");
  out.Line("  of truth is the mesh_ca table of the SQLite side store.");
  out.Line("");
  out.Line("  Use --migrate-meshca-table instead. The flag set is identical.");
  // Nothing was migrated, so a calling script must not see success.
  return 1;
}

}  // namespace commands

}  // namespace velnor
