// The entry's closing steps: operations run once after the server returns,
// last-added first.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velnor {

class ClosingSteps {
 public:
  // Adds a step; name is for diagnostics only. Thread-safe.
  void Add(std::string name, std::function<void()> step);
  // Runs every step added so far, last-added first, and forgets them; steps
  // added while running are run too. Thread-safe; each step runs once.
  void RunAll();
  size_t size();

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::function<void()>>> steps_;
};

}  // namespace velnor
