// The HTML standard's character references, as tables (generated into
// html_entities_table.cc by gen_html_entities.py).
#pragma once

#include <cstddef>
#include <cstdint>

namespace velnor::waf::internal {

// A named reference: the name after "&" (with its ";" when the standard
// lists it so; legacy names appear with and without) and its UTF-8 text.
struct HTMLEntity {
  const char* name;
  const char* value;
};
// Sorted by name in byte order.
extern const HTMLEntity kHTMLEntities[];
extern const size_t kHTMLEntityCount;

// Numeric references that the standard maps to another character (the
// windows-1252 range, NUL, CR), sorted by number.
struct HTMLCharrefRepair {
  uint32_t number;
  const char* value;
};
extern const HTMLCharrefRepair kHTMLCharrefRepairs[];
extern const size_t kHTMLCharrefRepairCount;

// Code points a numeric reference yields nothing for, ascending.
extern const uint32_t kHTMLInvalidCodepoints[];
extern const size_t kHTMLInvalidCodepointCount;

}  // namespace velnor::waf::internal
