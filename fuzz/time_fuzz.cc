// Durations (settings, query parameters) and times (records, stored rows).
// Whatever parses must be written in a form that parses back to the same
// value: a stored record is read again at every start.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/time.h"

namespace {

void Duration(std::string_view in) {
  auto d = velnor::ParseDuration(in);
  if (!d) return;
  auto back = velnor::ParseDuration(d->String());
  if (!back || *back != *d) __builtin_trap();
}

void SameTime(const velnor::Time& a, const velnor::Result<velnor::Time>& b) {
  if (!b || *b != a || b->Offset() != a.Offset()) __builtin_trap();
}

void RFC3339(std::string_view in) {
  auto t = velnor::ParseRFC3339(in);
  if (!t) return;
  SameTime(*t, velnor::ParseRFC3339(t->FormatRFC3339Nano()));
  SameTime(velnor::Time::FromInternal(t->InternalSeconds(), 0, t->Offset()),
           velnor::ParseRFC3339(t->FormatRFC3339()));
}

// Both layouts name whole seconds; fractional seconds after them are read
// (as Go reads them) but not written, so only whole seconds come back.
void Layout(std::string_view layout, std::string_view in) {
  auto t = velnor::ParseTime(layout, in);
  if (!t) return;
  SameTime(velnor::Time::FromInternal(t->InternalSeconds(), 0, t->Offset()),
           velnor::ParseTime(layout, t->Format(layout)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: Duration(in); break;
    case 1: RFC3339(in); break;
    case 2: Layout(velnor::kDateTime, in); break;
    case 3: Layout("2006-01-02", in); break;
  }
  return 0;
}
