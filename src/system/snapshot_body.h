// The members of a JSON object as the raw bytes they stand in, for the
// snapshot import: its checksum covers the "snapshot" member's bytes exactly
// as sent, which a parsed and re-encoded value would not reproduce.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::system {

struct RawMember {
  std::string key;       // decoded
  std::string_view raw;  // the value's bytes, first to last character
};

struct RawObject {
  std::vector<RawMember> members;  // in the order of the text
  // The last member with exactly this key (a later one replaces an earlier
  // one), or null.
  const RawMember* Find(std::string_view key) const;
};

// The members of text, which must hold one JSON object and nothing but
// white space after it; nullopt for anything else (a malformed or deeper
// than 1000 levels text included). The views point into text.
std::optional<RawObject> SplitTopLevelObject(std::string_view text);

}  // namespace velnor::system
