// The challenge page: one self-contained HTML document whose script finds
// the proof of work and posts it, with its own SHA-256 so that it works
// without a secure context. Values are escaped for the place they land in.
#pragma once

#include <string>
#include <string_view>

namespace velnor::waf {

struct ChallengePageData {
  std::string reason;       // HTML text
  std::string return_to;    // HTML text
  std::string token;        // attribute value
  std::string verify_path;  // attribute value
  std::string salt;         // script string literal
  std::string difficulty;   // script string literal
};

std::string RenderChallengePage(const ChallengePageData& d);

// Text and quoted attribute values: & < > " ' + and NUL replaced.
std::string EscapeHTML(std::string_view s);
// The inside of a double- or single-quoted script string: every byte but
// letters, digits and a few safe marks as \u escapes (U+2028 and U+2029
// too), so no value can end the string, the script or the element.
std::string EscapeJSString(std::string_view s);

}  // namespace velnor::waf
