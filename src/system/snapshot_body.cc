/*
 * Cuts the text of one JSON object into its top-level members without building a tree of values.
 * SplitTopLevelObject drives a Scanner over the text, noting the cursor before and after each
 * skipped piece and taking the bytes between as a view. Keys are decoded, while values are checked
 * for form and left as they stand. The first malformed piece ends the walk, and the members
 * gathered so far are dropped.
 */
#include "system/snapshot_body.h"

#include "base/json.h"

namespace velnor::system {

namespace {

// Bounds the recursion of SkipValue and SkipContainer, and so the stack a hostile nesting can use.
// A top-level member's value counts as depth 1.
constexpr int kMaxDepth = 1000;

// A validating scanner over text: each Skip method consumes one well-formed
// piece and reports false on anything else.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  size_t pos() const { return i_; }
  bool AtEnd() const { return i_ >= s_.size(); }
  // The '\0' for the end can also be a real byte of the text, which is why Eat asks AtEnd as well.
  char Peek() const { return AtEnd() ? '\0' : s_[i_]; }
  bool Eat(char c) {
    if (Peek() != c || AtEnd()) return false;
    i_++;
    return true;
  }
  void SkipSpace() {
    while (!AtEnd() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) i_++;
  }

  bool SkipString() {
    if (!Eat('"')) return false;
    while (!AtEnd()) {
      // Unsigned, since a signed char would make bytes from 0x80 up negative and fail them as
      // control characters below.
      unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (AtEnd()) return false;
      char e = s_[i_++];
      if (e == 'u') {
        for (int k = 0; k < 4; k++) {
          if (AtEnd() || !IsHex(s_[i_])) return false;
          i_++;
        }
      } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
        return false;
      }
    }
    return false;
  }

  bool SkipValue(int depth) {
    if (depth > kMaxDepth) return false;
    switch (Peek()) {
      case '{': return SkipContainer('}', depth, true);
      case '[': return SkipContainer(']', depth, false);
      case '"': return SkipString();
      case 't': return SkipWord("true");
      case 'f': return SkipWord("false");
      case 'n': return SkipWord("null");
      default: return SkipNumber();
    }
  }

 private:
  static bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  bool SkipWord(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool SkipDigits() {
    if (AtEnd() || !IsDigit(s_[i_])) return false;
    while (!AtEnd() && IsDigit(s_[i_])) i_++;
    return true;
  }

  bool SkipNumber() {
    Eat('-');
    // A leading zero stands alone: for 01 the number ends after the 0, and the caller then refuses
    // the 1 where it expects a comma or a closing bracket.
    if (Peek() == '0' && !AtEnd()) {
      i_++;
    } else if (!SkipDigits()) {
      return false;
    }
    if (Eat('.') && !SkipDigits()) return false;
    if (Peek() == 'e' || Peek() == 'E') {
      i_++;
      if (Peek() == '+' || Peek() == '-') i_++;
      if (!SkipDigits()) return false;
    }
    return true;
  }

  bool SkipContainer(char close, int depth, bool object) {
    i_++;
    SkipSpace();
    // An empty container is accepted only here. After a comma a further member or value is
    // required, so [1,] fails.
    if (Eat(close)) return true;
    while (true) {
      SkipSpace();
      if (object) {
        if (!SkipString()) return false;
        SkipSpace();
        if (!Eat(':')) return false;
        SkipSpace();
      }
      if (!SkipValue(depth + 1)) return false;
      SkipSpace();
      if (Eat(close)) return true;
      if (!Eat(',')) return false;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// The pointer leads into members, so it lasts only while that vector is alive and unchanged.
const RawMember* RawObject::Find(std::string_view key) const {
  const RawMember* found = nullptr;
  for (const auto& m : members) {
    if (m.key == key) found = &m;
  }
  return found;
}

std::optional<RawObject> SplitTopLevelObject(std::string_view text) {
  Scanner sc(text);
  RawObject out;
  sc.SkipSpace();
  if (!sc.Eat('{')) return std::nullopt;
  sc.SkipSpace();
  if (!sc.Eat('}')) {
    while (true) {
      sc.SkipSpace();
      size_t key_start = sc.pos();
      if (!sc.SkipString()) return std::nullopt;
      std::string key;
      // The quotes are passed along, as the decoder takes a whole JSON string; escaped and plain
      // spellings of a key become equal.
      if (!json::Decode(text.substr(key_start, sc.pos() - key_start), key)) return std::nullopt;
      sc.SkipSpace();
      if (!sc.Eat(':')) return std::nullopt;
      sc.SkipSpace();
      size_t value_start = sc.pos();
      if (!sc.SkipValue(1)) return std::nullopt;
      out.members.push_back({std::move(key), text.substr(value_start, sc.pos() - value_start)});
      sc.SkipSpace();
      if (sc.Eat('}')) break;
      if (!sc.Eat(',')) return std::nullopt;
    }
  }
  sc.SkipSpace();
  if (!sc.AtEnd()) return std::nullopt;
  return out;
}

}  // namespace velnor::system
