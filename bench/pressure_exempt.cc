// The coordinator binary as built, with every request exempt from
// abuse-pressure scoring: the reference of bench/waf_pressure_cpu.sh. The
// link wraps CoordinatorDependencies (-Wl,--wrap), which the start-up calls
// before it serves, to install a pressure control that allows everything
// at once.
#include <cstdlib>
#include <string_view>

#include "cmd/coordinator/subsystems.h"
#include "waf/seams.h"

namespace {

class Exempt : public velnor::waf::PressureControl {
 public:
  velnor::waf::PressureVerdict Evaluate(const velnor::core::http::Request&, std::string_view,
                                        velnor::waf::TrustedInternal&) override {
    return {};
  }
  std::string SubnetKey(std::string_view ip) const override { return std::string(ip); }
  std::string NormalizePath(std::string_view p) const override { return std::string(p); }
};

}  // namespace

extern "C" velnor::Dependencies __real__ZN6velnor23CoordinatorDependenciesEv();

extern "C" velnor::Dependencies __wrap__ZN6velnor23CoordinatorDependenciesEv() {
  // VELNOR_BENCH_PRESSURE=scored leaves scoring on: the same binary, and so
  // the same code layout, on both sides of the comparison.
  const char* mode = std::getenv("VELNOR_BENCH_PRESSURE");
  if (mode == nullptr || std::string_view(mode) != "scored") {
    static Exempt exempt;
    velnor::waf::SetPressureControl(&exempt);
  }
  return __real__ZN6velnor23CoordinatorDependenciesEv();
}
