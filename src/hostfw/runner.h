// Running host programs for the host firewall: separate argument strings,
// never a shell, bounded by the caller's context.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velnor::hostfw {

// What one run of a program produced.
struct CommandOutput {
  std::string stdout_text;
  std::string stderr_text;
  // Absent on success; otherwise the start failure ("exec: \"nft\":
  // executable file not found in $PATH"), the kill at the context's end
  // ("signal: killed", wrapping the context's error) or the exit status
  // ("exit status 1").
  std::optional<Error> error;
};

// A long-lived child fed input over its standard input, one exchange at a
// time. Not thread-safe: one caller at a time.
class CommandSession {
 public:
  virtual ~CommandSession() = default;
  // Writes input, then reads until the child's standard error holds
  // until. stderr_text is what came before until, stdout_text what came
  // on standard output meanwhile. A context that ends kills the child
  // ("signal: killed", wrapping the context's error); a child that exits
  // gives its exit status. Either way the session is dead from then on.
  virtual CommandOutput Exchange(const Context& ctx, std::string_view input, std::string_view until) = 0;
  virtual bool Alive() const = 0;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs name (looked up on PATH unless it holds a '/') with args. stdin,
  // when given, is written to the child's standard input, which is closed
  // after it; without it the child reads /dev/null. Both outputs are
  // collected in full. A context that ends kills the child (SIGKILL).
  // Thread-safe.
  virtual CommandOutput Run(const Context& ctx, std::string_view name, const std::optional<std::string>& stdin_text,
                            const std::vector<std::string>& args) = 0;
  // Starts name with args as a long-lived child, env ("KEY=value")
  // replacing those variables; nullptr when this runner keeps no
  // sessions (callers then run one process per command). A start failure
  // is out.error. Thread-safe.
  virtual std::unique_ptr<CommandSession> StartSession(std::string_view name, const std::vector<std::string>& args,
                                                       const std::vector<std::string>& env, CommandOutput* out) {
    static_cast<void>(name);
    static_cast<void>(args);
    static_cast<void>(env);
    static_cast<void>(out);
    return nullptr;
  }
};

// The runner over posix_spawn and poll.
std::shared_ptr<CommandRunner> NewRealCommandRunner();

// The path name resolves to on PATH (as the real runner would run it), or
// nullopt when there is none.
std::optional<std::string> LookPath(std::string_view name);

}  // namespace velnor::hostfw
