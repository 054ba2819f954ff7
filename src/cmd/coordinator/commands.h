// Maintenance commands: when the first argument is one of their words
// (exactly, with case), the process runs that command on the remaining
// arguments instead of starting the service.
//
// The commands work offline on the installation's files (the SQLite side
// store and the SSH CA key file), beside a coordinator that may be running;
// they never read the service's settings or environment. Every line goes to
// standard error; the exit status is 0 (done, nothing to do, or a dry run),
// 1 (refused or failed) or 2 (a usage error).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace velnor {

// What a command reads and writes besides its files; tests replace it.
struct CommandIO {
  std::function<void(std::string_view text)> err;  // standard error
  std::function<Result<std::string>()> read_stdin;  // all of standard input
  const Clock* clock = &SystemClock();

  // The process's own standard error and input.
  static CommandIO Process();
};

struct MaintenanceCommand {
  // The first argument that selects the command ("--rotate-meshca").
  std::string_view word;
  // Runs the command on the arguments after the word; returns the exit
  // status.
  std::function<int(const std::vector<std::string>& args, CommandIO& io)> run;
};

// The command table, in a fixed order.
std::span<const MaintenanceCommand> MaintenanceCommands();

// The command whose word is exactly word, or nullptr.
const MaintenanceCommand* FindMaintenanceCommand(std::string_view word);

// Runs cmd and returns its exit status. An exception from the command is
// reported as one line and status 1.
int RunMaintenanceCommand(const MaintenanceCommand& cmd, const std::vector<std::string>& args,
                          CommandIO io = CommandIO::Process());

}  // namespace velnor
