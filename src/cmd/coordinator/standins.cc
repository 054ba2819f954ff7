#include "cmd/coordinator/standins.h"

#include "base/strings.h"

namespace velnor::standins {

}  // namespace velnor::standins
