// Maintenance commands: when the first argument is one of their words
// (exactly, with case), the process runs that command on the remaining
// arguments instead of starting the service.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velnor {

struct MaintenanceCommand {
  // The first argument that selects the command ("--rotate-meshca").
  std::string_view word;
  // Parses the command's own arguments (those after the word) and returns
  // the operation to run. An error is a flag error: the parser has already
  // written its message (core::FlagSet does), and the process exits with 2.
  std::function<Result<std::function<Status()>>(const std::vector<std::string>& args)> parse;
};

// The command table, in a fixed order.
std::span<const MaintenanceCommand> MaintenanceCommands();

// The command whose word is exactly word, or nullptr.
const MaintenanceCommand* FindMaintenanceCommand(std::string_view word);

// Parses and runs cmd. Returns the exit status: 0 on success, 2 on a flag
// error, 1 when the operation fails (its message goes to standard error as
// one line). Nothing is written to standard output by the dispatch itself.
int RunMaintenanceCommand(const MaintenanceCommand& cmd, const std::vector<std::string>& args);

}  // namespace velnor
