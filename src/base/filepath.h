// Lexical handling of "/"-separated file paths, as Go's path/filepath does
// it; nothing here touches the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace velnor::filepath {

// The shortest equivalent path: single slashes, no "." elements, ".."
// folded where it can be (at the root it is dropped). "" gives ".".
std::string Clean(std::string_view path);
// Everything but the last element, cleaned; "." when there is no slash.
std::string Dir(std::string_view path);
// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);

}  // namespace velnor::filepath
