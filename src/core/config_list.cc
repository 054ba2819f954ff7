/*
 * Cuts a text at its commas and collects the trimmed pieces that are not empty.
 */
#include "core/config_list.h"

#include "base/strings.h"

namespace velnor::core {

json::List<std::string> ParseList(std::string_view value) {
  if (value.empty()) return {};
  auto out = json::List<std::string>::Empty();
  size_t start = 0;
  while (true) {
    size_t comma = value.find(',', start);
    std::string_view item = TrimSpace(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!item.empty()) out.emplace_back(item);
    // The piece after the last comma is added before this exit, so "a,b" yields both.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace velnor::core
