// Text that every store can hold: valid UTF-8 without NUL. PostgreSQL
// refuses both in TEXT columns (and the embedded store would keep what the
// other one refuses), so input that breaks the rule is the client's error
// (400) in both modes, found before any store is asked.
#pragma once

#include <string>
#include <string_view>

namespace velnor::types {

// s is valid UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF) and holds no NUL.
bool IsStorableText(std::string_view s);

// "" when s is storable, else "<field> must be valid UTF-8 without NUL".
std::string StorableTextProblem(std::string_view field, std::string_view s);

}  // namespace velnor::types
