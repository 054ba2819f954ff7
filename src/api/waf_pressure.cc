/*
 * Passes an authentication signal to the detector it refers to and rebuilds the verdict as the
 * API's own type, moving the texts and copying score and signals.
 */
#include "api/waf_pressure.h"

namespace velnor::api {

AuthSignalResult WAFPressure::RecordAuthSignal(std::string_view client_ip, std::string_view user_agent,
                                               std::string_view kind) {
  waf::AuthSignalResult v = detector_.RecordAuthSignal(client_ip, user_agent, kind);
  AuthSignalResult out;
  out.action = std::move(v.action);
  out.score = v.score;
  out.reason = std::move(v.reason);
  out.signals.insert(v.signals.begin(), v.signals.end());
  return out;
}

}  // namespace velnor::api
