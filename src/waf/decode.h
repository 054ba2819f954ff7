// The decoders every inspected text goes through: JSON \u escapes, HTML
// character references, percent escapes, and the repeated combination of
// the three that rules see. Pure functions over bytes; safe from any
// thread. Every input is outside input: none of them fails or throws on
// any bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velnor::waf {

// Each "\u" with four hex digits (either case), found left to right
// without overlap, becomes the UTF-8 of that code point (U+D800..U+DFFF
// give U+FFFD). Text without "\u" comes back unchanged.
std::string DecodeJSONUnicodeEscapes(std::string_view text);

// Named and numeric character references decoded in one pass, as the HTML
// standard (and Python's html.unescape) defines them: the longest listed
// name wins, legacy names need no ";", numeric references in the
// windows-1252 range are repaired, invalid ones give U+FFFD or nothing.
std::string DecodeHTMLEntities(std::string_view text);

// Percent-decoding of a query component ("+" is a space). nullopt when a
// "%" is not followed by two hex digits.
std::optional<std::string> QueryUnescape(std::string_view text);

// Percent-encoding of a form component: letters, digits and "-_.~" stay,
// a space becomes "+", every other byte %XX (upper-case hex).
std::string QueryEscape(std::string_view text);

// JSON and HTML decoding, then up to three rounds of percent-decoding,
// each followed by JSON and HTML decoding again; a round that fails or
// changes nothing ends the loop.
std::string DecodeURLRecursive(std::string_view text);

// Replaces every 0xAD byte with "-" in place (the best-fit mapping that
// some back ends apply to a soft hyphen).
void BestFitNormalize(std::string& text);

// Makes text valid UTF-8 in place: every byte that does not begin a valid
// sequence becomes U+FFFD. Returns whether anything changed.
bool MakeValidUTF8(std::string& text);

// The text every pattern is tried on: DecodeURLRecursive, then
// BestFitNormalize, then MakeValidUTF8.
std::string InspectionCandidate(std::string_view text);
// The same text without a copy where nothing changes it: the result views
// text itself or storage, which it may overwrite.
std::string_view InspectionCandidateView(std::string_view text, std::string& storage);

// Form data (a raw query or an urlencoded body) as name/value pairs in
// order. Pairs are split on "&" and at their first "="; names and values
// are QueryUnescape'd. Empty pairs are skipped.
struct FormPairs {
  std::vector<std::pair<std::string, std::string>> pairs;
  // A pair held ";" or a bad escape (such pairs are left out), or there
  // were more than kMaxFormPairs pairs (then pairs is empty).
  bool failed = false;
};
inline constexpr size_t kMaxFormPairs = 10000;
FormPairs ParseFormPairs(std::string_view raw);

}  // namespace velnor::waf
