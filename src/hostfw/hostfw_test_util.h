// A runner that records each command and answers from a script of
// results, for the host firewall's tests.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "hostfw/runner.h"

namespace velnor::hostfw::testing {

struct RecordedCommand {
  std::string name;
  std::vector<std::string> args;
  std::optional<std::string> stdin_text;
};

class RecordingRunner : public CommandRunner {
 public:
  // Answers a command; the default answers success with no output.
  std::function<CommandOutput(const RecordedCommand&)> answer;

  CommandOutput Run(const Context&, std::string_view name, const std::optional<std::string>& stdin_text,
                    const std::vector<std::string>& args) override {
    RecordedCommand c{std::string(name), args, stdin_text};
    std::function<CommandOutput(const RecordedCommand&)> a;
    {
      std::lock_guard l(mu_);
      commands_.push_back(c);
      a = answer;
    }
    return a ? a(c) : CommandOutput{};
  }
  std::vector<RecordedCommand> commands() {
    std::lock_guard l(mu_);
    return commands_;
  }
  std::vector<std::vector<std::string>> args() {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : commands()) out.push_back(c.args);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<RecordedCommand> commands_;
};

// A failed command with stderr.
inline CommandOutput Failed(std::string stderr_text) {
  CommandOutput o;
  o.stderr_text = std::move(stderr_text);
  o.error = Error("exit status 1");
  return o;
}

}  // namespace velnor::hostfw::testing
