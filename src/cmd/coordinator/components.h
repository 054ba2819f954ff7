// Component start-up: builds the service's long-lived components from the
// Config, starts their background tasks, and composes the API handler.
#pragma once

#include "base/context.h"
#include "cmd/coordinator/closing.h"
#include "core/config.h"
#include "core/http.h"
#include "core/log.h"

namespace velnor {

// Runs once on the start-up thread after the process context exists.
// Components bound to ctx stop when it is cancelled; whatever must be closed
// after the server returns is added to closing. Failures are fatal (logged
// through logger, exit status 1). Returns the composed handler chain.
core::http::Handler StartComponents(core::Logger& logger, const core::Config& cfg, const Context& ctx,
                                    ClosingSteps& closing);

}  // namespace velnor
