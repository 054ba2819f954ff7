/*
 * Reads JSON text in three ways: as a tree of nodes, as a strict test for a key, and as a quick
 * scan without parsing. The first two drive Boost.JSON's streaming parser through RunParser and
 * differ in their handlers, whose callbacks arrive in document order; TreeHandler builds nodes and
 * KeyHandler looks at keys only. The scan, JSONKeyCandidateFlags, may take other text for a key
 * but overlooks no flag that a key of valid JSON would give.
 */
#include "waf/json_tree.h"

#include <cstring>

#include <boost/json/basic_parser_impl.hpp>

namespace velnor::waf {
namespace {

using ec_t = boost::json::error_code;
using sv = boost::json::string_view;

boost::json::parse_options Options() {
  boost::json::parse_options o;
  // Bytes that are not valid UTF-8 do not stop the parse; nesting deeper than kMaxJSONDepth does,
  // and the text then counts as unreadable.
  o.allow_invalid_utf8 = true;
  o.max_depth = kMaxJSONDepth;
  return o;
}

// The parser requires these four constants of its handler; the largest size_t value means no
// limit.
struct HandlerLimits {
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
};

// Builds a JSONNode tree. The stack holds the open containers; a key waits
// in key until its value arrives.
struct TreeHandler : HandlerLimits {
  std::vector<JSONNode> stack;
  std::vector<std::string> keys;  // one per open object: the pending key
  std::string chars;
  std::string number;
  std::unique_ptr<JSONNode> root;

  // Attaches a finished value to the innermost open container, or makes it the root when none is
  // open. In an object it takes the pending key; members are appended, so a repeated key keeps
  // both values.
  void Push(JSONNode n) {
    if (stack.empty()) {
      root = std::make_unique<JSONNode>(std::move(n));
      return;
    }
    JSONNode& top = stack.back();
    if (top.kind == JSONNode::Kind::kArray) {
      top.elements.push_back(std::move(n));
    } else {
      top.members.emplace_back(std::move(keys.back()), std::move(n));
      keys.back().clear();
    }
  }
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) {
    JSONNode n;
    n.kind = JSONNode::Kind::kObject;
    stack.push_back(std::move(n));
    keys.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    // The object leaves both stacks before Push, so that it lands in its parent. For {"a":{"b":1}}
    // the end of the inner object drops the inner key slot, which uncovers "a" as the key to store
    // it under.
    JSONNode n = std::move(stack.back());
    stack.pop_back();
    keys.pop_back();
    Push(std::move(n));
    return true;
  }
  bool on_array_begin(ec_t&) {
    JSONNode n;
    n.kind = JSONNode::Kind::kArray;
    stack.push_back(std::move(n));
    return true;
  }
  bool on_array_end(std::size_t, ec_t&) {
    JSONNode n = std::move(stack.back());
    stack.pop_back();
    Push(std::move(n));
    return true;
  }
  bool on_key_part(sv s, std::size_t, ec_t&) {
    chars.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t&) {
    // A string may come in parts, so the final piece is added to those gathered before. Keys and
    // string values share chars, which works because one ends before the next begins.
    chars.append(s.data(), s.size());
    keys.back() = std::move(chars);
    chars.clear();
    return true;
  }
  bool on_string_part(sv s, std::size_t, ec_t&) {
    chars.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv s, std::size_t, ec_t&) {
    chars.append(s.data(), s.size());
    JSONNode n;
    n.kind = JSONNode::Kind::kString;
    n.text = std::move(chars);
    chars.clear();
    Push(std::move(n));
    return true;
  }
  bool on_number_part(sv s, ec_t&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool Number(sv s) {
    number.append(s.data(), s.size());
    JSONNode n;
    n.kind = JSONNode::Kind::kNumber;
    // Keeps the number as written, so 1.50 stays 1.50; the converted value is ignored.
    n.text = std::move(number);
    number.clear();
    Push(std::move(n));
    return true;
  }
  bool on_int64(std::int64_t, sv s, ec_t&) { return Number(s); }
  bool on_uint64(std::uint64_t, sv s, ec_t&) { return Number(s); }
  bool on_double(double, sv s, ec_t&) { return Number(s); }
  bool on_bool(bool b, ec_t&) {
    JSONNode n;
    n.kind = JSONNode::Kind::kBool;
    n.boolean = b;
    Push(std::move(n));
    return true;
  }
  bool on_null(ec_t&) {
    Push(JSONNode());
    return true;
  }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

// Only watches keys.
struct KeyHandler : HandlerLimits {
  bool (*pred)(std::string_view) = nullptr;
  bool found = false;
  std::string chars;
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  bool on_object_end(std::size_t, ec_t&) { return true; }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t, ec_t&) { return true; }
  bool on_key_part(sv s, std::size_t, ec_t&) {
    chars.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t&) {
    chars.append(s.data(), s.size());
    if (!found && pred(chars)) found = true;
    chars.clear();
    return true;
  }
  bool on_string_part(sv, std::size_t, ec_t&) { return true; }
  bool on_string(sv, std::size_t, ec_t&) { return true; }
  bool on_number_part(sv, ec_t&) { return true; }
  bool on_int64(std::int64_t, sv, ec_t&) { return true; }
  bool on_uint64(std::uint64_t, sv, ec_t&) { return true; }
  bool on_double(double, sv, ec_t&) { return true; }
  bool on_bool(bool, ec_t&) { return true; }
  bool on_null(ec_t&) { return true; }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

bool Blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// Runs the parser over text; true when one complete value was read. rest
// is what follows it.
template <typename Parser>
bool RunParser(Parser& p, std::string_view text, std::string_view* rest) {
  ec_t ec;
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  // An unfinished or malformed value leaves the parser not done. Text after a complete value is no
  // failure: it goes to rest for the caller to judge.
  if (!p.done()) return false;
  if (ec && ec != boost::json::error::extra_data) return false;
  *rest = text.substr(std::min(n, text.size()));
  return true;
}

}  // namespace

std::unique_ptr<JSONNode> ParseJSONTree(std::string_view text, bool* rest_blank) {
  boost::json::basic_parser<TreeHandler> p(Options());
  std::string_view rest;
  if (!RunParser(p, text, &rest)) return nullptr;
  if (rest_blank != nullptr) *rest_blank = Blank(rest);
  return std::move(p.handler().root);
}

namespace {

bool Same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() > 16) return std::memcmp(a.data(), b.data(), a.size()) == 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

unsigned JSONKeyCandidateFlags(std::string_view text, unsigned (*classify)(std::string_view key), unsigned all) {
  // With an escape in the text a key may be spelled so that its raw bytes do not show it, so all
  // flags are reported rather than risk missing one.
  if (text.find('\\') != std::string_view::npos) return all;
  // Keys repeat (an array of like objects): those that classified as
  // nothing are remembered, and the one after the last found is tried
  // first, since like objects list their keys in the same order.
  constexpr size_t kSeen = 16;
  std::string_view seen[kSeen];
  size_t seen_count = 0;
  size_t next = 0;
  auto known = [&](std::string_view key) {
    for (size_t j = 0; j < seen_count; ++j) {
      // Tries entry next first and wraps round. With seen holding id and x, an array of
      // {"id":1,"x":2} objects finds each repeated key on the first comparison.
      size_t i = next + j < seen_count ? next + j : next + j - seen_count;
      const std::string_view s = seen[i];
      if (Same(s, key)) {
        next = i + 1 < seen_count ? i + 1 : 0;
        return true;
      }
    }
    return false;
  };
  unsigned flags = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  for (const char* p = b; p < e; ++p) {
    p = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(e - p)));
    if (p == nullptr) break;
    const char* q = p;
    while (q > b && (q[-1] == ' ' || q[-1] == '\t' || q[-1] == '\n' || q[-1] == '\r')) --q;
    // A key ends in a quote just before its colon, blanks aside; other colons, such as the one in
    // "12:30", are passed over.
    if (q == b || q[-1] != '"') continue;
    const char* close = q - 1;
    // Keys are short: a plain loop beats a library call here.
    const char* open = close;
    while (open > b && open[-1] != '"') --open;
    if (open == b) continue;
    std::string_view key(open, static_cast<size_t>(close - open));
    if (known(key)) continue;
    unsigned f = classify(key);
    if (f == 0) {
      if (seen_count < kSeen) {
        seen[seen_count++] = key;
        next = seen_count < kSeen ? seen_count : 0;
      }
      continue;
    }
    flags |= f;
    if ((flags & all) == all) break;
  }
  return flags;
}

bool JSONHasKey(std::string_view text, bool (*pred)(std::string_view key)) {
  boost::json::basic_parser<KeyHandler> p(Options());
  p.handler().pred = pred;
  std::string_view rest;
  if (!RunParser(p, text, &rest)) return false;
  // Needs nothing but blanks after the value: {"a":1}{"b":2} gives false even when pred accepts a.
  return Blank(rest) && p.handler().found;
}

}  // namespace velnor::waf
