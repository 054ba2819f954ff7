// The API object (api/handler.h) as the start-up's APIFactory.
#pragma once

#include "cmd/coordinator/subsystems.h"

namespace velnor {

// Builds api::Handler over the store with the coordinator's readiness
// (readiness.h) behind "/readyz".
class APISubsystem : public APIFactory {
 public:
  std::unique_ptr<APIHandler> NewHandler(APIInputs inputs) override;
};

}  // namespace velnor
