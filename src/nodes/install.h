// The install-session routes: the install script on a new machine reports
// "start", "ready", "complete" and "failed" under a session id it chose,
// and the console polls the pending list and one session's status.
//
// The script's routes need no credential, so everything a client sends is
// treated as hostile where it leaves the request: session ids must be 1 to
// 128 characters of "A"-"Z", "a"-"z", "0"-"9", "-" and "_" (400 "invalid
// session_id" otherwise), and client texts written to log lines are
// escaped (no line feed or other control character reaches the log) and
// cut to 256 bytes.
//
// Errors are plain text (the message and a line feed); successes JSON.
// Safe for concurrent requests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/http.h"
#include "nodes/store.h"

namespace velnor::nodes {

inline constexpr int64_t kInstallBodyLimit = 16384;
inline constexpr size_t kMaxSessionIDLength = 128;
inline constexpr size_t kMaxLoggedValueBytes = 256;

// Writes one log line (without its line feed). The default prefixes the
// local date and time and writes to standard error.
using LineLogger = std::function<void(std::string_view line)>;
LineLogger StderrLineLogger();

// True for an id the routes accept.
bool ValidSessionID(std::string_view id);
// value for a log line: cut to kMaxLoggedValueBytes (marked "..."), every
// control character, quote, backslash and invalid byte escaped as Go's %q
// does inside its quotes.
std::string LogSafe(std::string_view value);

struct InstallHandlers {
  core::http::Handler start, ready, complete, failed, pending, session_status;
};
InstallHandlers NewInstallHandlers(std::shared_ptr<InstallStore> store, LineLogger log = StderrLineLogger());

}  // namespace velnor::nodes
