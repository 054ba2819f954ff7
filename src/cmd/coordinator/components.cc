#include "cmd/coordinator/components.h"

#include "cmd/coordinator/serve.h"

namespace velnor {

core::http::Handler StartComponents(core::Logger& logger, const core::Config& cfg, const Context&, ClosingSteps&) {
  return BuildAPIHandler(cfg, logger);
}

}  // namespace velnor
