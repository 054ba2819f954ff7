// The security-event line: one warning, in a fixed plain-text shape, that
// the host's fail2ban filters read to ban a client address:
//
//   security_event event=<event> ip=<address> <key>=<value>... component=<component>
//
// "ip=" always follows "event=", the fields keep the given order, and every
// part is escaped (see SecurityEventValue), so no text a client sends can
// add a field, a second "ip=" or a "host_ban=true".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velnor::hostfw {

using SecurityEventFields = std::vector<std::pair<std::string_view, std::string_view>>;

// The text of that line.
std::string SecurityEventLine(std::string_view event, std::string_view address, std::string_view component,
                              const SecurityEventFields& fields);

// value cut to 128 bytes, with every byte outside letters, digits and
// "._:@+/-" written as %XX (so no blank, "=", quote or control byte
// remains).
std::string SecurityEventValue(std::string_view value);

// Writes the line as the message of one warning with no fields, through
// any logger with Warn(message). Nothing happens without a logger.
// Thread-safe as the logger is.
template <typename Log>
void LogSecurityEvent(Log* log, std::string_view event, std::string_view address, std::string_view component,
                      const SecurityEventFields& fields) {
  if (log != nullptr) log->Warn(SecurityEventLine(event, address, component, fields));
}

}  // namespace velnor::hostfw
