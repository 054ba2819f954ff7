// The body of a certificate request and the checks it meets before any key
// is made.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "meshca/service.h"
#include "meshca/validate.h"
#include "types/addressing.h"

// Decodes the input as a certificate request and passes its fields to the name and address checks
// of both types and meshca. Input that does not decode ends the run early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  velnor::meshca::CertRequest req;
  if (!velnor::json::Decode(in, req)) return 0;
  velnor::types::ValidateNodeID(req.name).IgnoreError("fuzzing: only crashes count");
  velnor::meshca::ValidateNodeID(req.name).IgnoreError("fuzzing: only crashes count");
  velnor::types::ValidateMeshIP(req.ip).IgnoreError("fuzzing: only crashes count");
  velnor::meshca::ValidateMeshIP(req.ip).IgnoreError("fuzzing: only crashes count");
  // A filled mesh_ipv6 wins over ipv6; with both empty the check gets an empty string.
  const std::string& ipv6 = req.mesh_ipv6.empty() ? req.ipv6 : req.mesh_ipv6;
  velnor::meshca::ValidateMeshIPv6(ipv6).IgnoreError("fuzzing: only crashes count");
  return 0;
}
