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

// Writes one warning whose message is the security-event line that the
// host firewall's fail2ban filters read:
//
//   security_event event=<event> ip=<address> <key>=<value>... component=<component>
//
// "ip=" always follows "event=", the fields keep the given order, and every
// value is escaped (see SecurityEventValue), so no text a client sends can
// add a field or a second "ip=". Nothing happens without a logger.
void LogSecurityEvent(Logger* log, std::string_view event, std::string_view address, std::string_view component,
                      const std::vector<std::pair<std::string_view, std::string_view>>& fields);

// The same line written through the process logger.
void LogSecurityEvent(core::StructuredLogger* log, std::string_view event, std::string_view address,
                      std::string_view component,
                      const std::vector<std::pair<std::string_view, std::string_view>>& fields);
// The text of that line.
std::string SecurityEventLine(std::string_view event, std::string_view address, std::string_view component,
                              const std::vector<std::pair<std::string_view, std::string_view>>& fields);

// value cut to 128 bytes, with every byte outside letters, digits and
// "._:@+/-" written as %XX (so no blank, "=", quote or control byte
// remains).
std::string SecurityEventValue(std::string_view value);

}  // namespace velnor::auth
