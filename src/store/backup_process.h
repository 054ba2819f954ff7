// Runs a host program with an argument vector (never through a shell) and
// collects its standard output and standard error together.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velnor::store {

struct ProgramResult {
  int exit_status = -1;  // the exit status, or -1 when killed by a signal
  std::string output;    // standard output and standard error, interleaved
};

// Starts argv[0] (looked up on PATH when it has no "/"), with the process's
// environment plus extra_env ("NAME=value" entries, replacing variables of
// the same name), waits for it and returns its status and output. Fails
// only when the program cannot be started.
Result<ProgramResult> RunProgram(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& extra_env = {});

}  // namespace velnor::store
