// A JSON value read with its numbers kept as their source text, for the
// body sanitiser (and the rules that walk JSON bodies). Parsing never
// throws; any bytes are accepted as input.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velnor::waf {

struct JSONMember;

struct JSONNode {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a string's value or a number's source text
  std::vector<JSONNode> elements;
  std::vector<JSONMember> members;  // in source order, duplicates kept
};

// A plain struct rather than std::pair: a pair of a type still incomplete
// is rejected by some standard libraries' traits under clang.
struct JSONMember {
  std::string name;
  JSONNode value;
};

// Reads the first JSON value of text (invalid UTF-8 allowed, nesting up to
// kMaxJSONDepth). nullopt when no complete value could be read. rest_blank
// is set when nothing but white space follows the value.
inline constexpr size_t kMaxJSONDepth = 1000;
std::unique_ptr<JSONNode> ParseJSONTree(std::string_view text, bool* rest_blank = nullptr);

// A look at the raw bytes for the keys text may hold, without parsing:
// classify is called on every text between two quotes that a colon follows
// (JSON white space between allowed), which covers every object key of the
// value read from text when it holds no backslash. Returns the bitwise or
// of the results (stopping once it reaches all), or all when text holds a
// backslash, since keys may then be escaped.
unsigned JSONKeyCandidateFlags(std::string_view text, unsigned (*classify)(std::string_view key), unsigned all);

// Whether text is exactly one JSON value (white space around it allowed)
// in which some object key satisfies pred. Builds no tree.
bool JSONHasKey(std::string_view text, bool (*pred)(std::string_view key));

}  // namespace velnor::waf
