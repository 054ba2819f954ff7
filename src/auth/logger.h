// The log that the authentication code writes to. The composition root
// adapts the process logger to it; every call is thread-safe and never
// fails towards the caller.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.h"

namespace velnor::auth {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Error(std::string_view event, core::LogFields fields = {}) = 0;
  virtual void Info(std::string_view event, core::LogFields fields = {}) = 0;
  virtual void Warn(std::string_view event, core::LogFields fields = {}) = 0;
};

}  // namespace velnor::auth
