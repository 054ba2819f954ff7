// Compiled by nodiscard_check.cmake: builds as is, and must not build with
// DROP_STATUS or DROP_RESULT defined.
#include "base/error.h"

namespace {
velnor::Status Step() { return velnor::Ok(); }
velnor::Result<int> Count() { return 1; }
}  // namespace

int main() {
  if (!Step()) return 1;
  Step().IgnoreError("checked above");
  auto n = Count();
#ifdef DROP_STATUS
  Step();
#endif
#ifdef DROP_RESULT
  Count();
#endif
  return n ? 0 : 1;
}
