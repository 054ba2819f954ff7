// The comma-list splitter shared by settings and request fields.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace velnor::core {

// Splits value at every comma, trims each item and drops empty ones; order
// and duplicates are kept. The empty text gives a never-set list (written as
// null); a text of only commas and blanks gives a set, empty list.
json::List<std::string> ParseList(std::string_view value);

}  // namespace velnor::core
