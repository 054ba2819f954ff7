// Base64 and hex codecs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velnor {

// Standard alphabet with padding.
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);
// URL-safe alphabet without padding.
std::string Base64URLEncode(std::string_view data);
Result<std::string> Base64URLDecode(std::string_view text);
// Standard alphabet without padding.
std::string Base64RawEncode(std::string_view data);
Result<std::string> Base64RawDecode(std::string_view text);

// Lower-case hex.
std::string HexEncode(std::string_view data);
Result<std::string> HexDecode(std::string_view text);

}  // namespace velnor
