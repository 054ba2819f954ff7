// The WAF's abuse-pressure detector as the authentication callbacks see
// it.
#pragma once

#include "api/services.h"
#include "waf/pressure.h"

namespace velnor::api {

class WAFPressure : public PressureDetector {
 public:
  // detector must outlive this object (the process-wide one lives for the
  // rest of the process).
  explicit WAFPressure(waf::PressureDetector& detector) : detector_(detector) {}
  AuthSignalResult RecordAuthSignal(std::string_view client_ip, std::string_view user_agent,
                                    std::string_view kind) override;

 private:
  waf::PressureDetector& detector_;
};

}  // namespace velnor::api
