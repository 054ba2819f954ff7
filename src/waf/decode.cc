/*
 * Brings outside text into the form that patterns are tried on, and splits form data into pairs.
 * DecodeURLRecursive runs JSON escapes, then HTML references, then percent escapes, and feeds the
 * result of a percent round back through the first two. InspectionCandidate adds two byte-level
 * steps whose order matters, and InspectionCandidateView reaches the same text while copying only
 * when something may change. The entity tables from waf/html_entities.h are searched by bisection
 * and so must stay sorted. Two lookup indexes over them are built on first use and only read
 * afterwards.
 */
#include "waf/decode.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/strings.h"
#include "waf/html_entities.h"

namespace velnor::waf {
namespace {

// Gives -1 for anything that is not a hex digit; callers test for that before they shift the
// result. Decimal references use it for their digits as well.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Looks up a whole name, including its ";" if it has one, so "amp" and "amp;" are different keys.
// Returns null when the name is not listed.
const char* FindEntity(std::string_view name) {
  using internal::HTMLEntity;
  if (name.empty()) return nullptr;
  // The sorted table, cut by first byte.
  struct Range {
    // Half-open range of table indexes; 0,0 is empty and stands for a first byte that no name has.
    // The 16-bit fields limit the table to 65535 entries.
    uint16_t begin = 0, end = 0;
  };
  static const std::array<Range, 256> kByFirst = [] {
    std::array<Range, 256> r{};
    // Walking backwards, the first entry met for a byte is its last one and fixes end; the later
    // ones pull begin down. If entries 5 to 8 share a first byte, i = 8 sets end to 9 and begin
    // finishes at 5. An end of 0 can mean "not seen yet" because i + 1 is at least 1.
    for (size_t i = internal::kHTMLEntityCount; i-- > 0;) {
      Range& x = r[static_cast<unsigned char>(internal::kHTMLEntities[i].name[0])];
      if (x.end == 0) x.end = static_cast<uint16_t>(i + 1);
      x.begin = static_cast<uint16_t>(i);
    }
    return r;
  }();
  const Range& range = kByFirst[static_cast<unsigned char>(name[0])];
  const HTMLEntity* begin = internal::kHTMLEntities + range.begin;
  const HTMLEntity* end = internal::kHTMLEntities + range.end;
  const HTMLEntity* it =
      std::lower_bound(begin, end, name, [](const HTMLEntity& e, std::string_view n) { return e.name < n; });
  if (it != end && std::string_view(it->name) == name) return it->value;
  return nullptr;
}

// The value of the longest name without ";" that is a proper prefix of s
// of at least two bytes, its length in *len; null when there is none.
const char* LongestLegacyPrefix(std::string_view s, size_t* len) {
  using internal::HTMLEntity;
  // Allocated once and not freed, so no destructor takes it away from code that still decodes
  // while the program exits.
  static const auto* kByFirst = [] {
    auto* t = new std::array<std::vector<const HTMLEntity*>, 256>();
    for (size_t i = 0; i < internal::kHTMLEntityCount; ++i) {
      std::string_view name = internal::kHTMLEntities[i].name;
      if (!name.ends_with(';')) (*t)[static_cast<unsigned char>(name[0])].push_back(&internal::kHTMLEntities[i]);
    }
    return t;
  }();
  // A proper prefix of two bytes needs at least three here. *len stays unset on this path, so
  // callers may read it only after a non-null result.
  if (s.size() < 3) return nullptr;
  const char* best = nullptr;
  size_t best_len = 0;
  for (const HTMLEntity* e : (*kByFirst)[static_cast<unsigned char>(s[0])]) {
    std::string_view name = e->name;
    if (name.size() >= 2 && name.size() < s.size() && name.size() > best_len && s.starts_with(name)) {
      best = e->value;
      best_len = name.size();
    }
  }
  *len = best_len;
  return best;
}

// The text a numeric reference stands for.
void AppendNumericReference(std::string& out, uint32_t num) {
  using internal::HTMLCharrefRepair;
  // The repair table is asked first, so a number listed there does not reach the checks below:
  // "&#x80;" becomes the euro sign.
  const HTMLCharrefRepair* rb = internal::kHTMLCharrefRepairs;
  const HTMLCharrefRepair* re = rb + internal::kHTMLCharrefRepairCount;
  const HTMLCharrefRepair* rit =
      std::lower_bound(rb, re, num, [](const HTMLCharrefRepair& e, uint32_t n) { return e.number < n; });
  if (rit != re && rit->number == num) {
    out += rit->value;
    return;
  }
  // Surrogates and numbers past U+10FFFF have no valid UTF-8 form.
  if ((num >= 0xD800 && num <= 0xDFFF) || num > 0x10FFFF) {
    AppendRune(out, 0xFFFD);
    return;
  }
  const uint32_t* ib = internal::kHTMLInvalidCodepoints;
  const uint32_t* ie = ib + internal::kHTMLInvalidCodepointCount;
  // Numbers on this list vanish from the output, as "&#x1;" does.
  if (std::binary_search(ib, ie, num)) return;
  AppendRune(out, static_cast<char32_t>(num));
}

// A byte that may stand in a reference name.
bool IsNameByte(char c) {
  // Digits, quotes and bytes above 0x7F count as well, so a run may be longer than any name in it;
  // the lookups sort that out.
  return c != '\t' && c != '\n' && c != '\f' && c != ' ' && c != '<' && c != '&' && c != '#' && c != ';';
}

// Decodes the reference at text[i] == '&' into out; returns the index
// after what it consumed.
size_t DecodeReferenceAt(std::string_view text, size_t i, std::string& out) {
  size_t n = text.size();
  size_t j = i + 1;
  if (j < n && text[j] == '#') {
    size_t k = j + 1;
    bool hex = k < n && (text[k] == 'x' || text[k] == 'X');
    if (hex) ++k;
    size_t digits_start = k;
    // Once num passes 0x10FFFF it stops growing while the loop goes on consuming digits, so a
    // twenty-digit number cannot wrap round to a valid code point.
    uint64_t num = 0;
    while (k < n && (hex ? HexValue(text[k]) >= 0 : IsDigit(text[k]))) {
      // Saturates: anything above U+10FFFF decodes the same.
      if (num <= 0x10FFFF) num = num * (hex ? 16 : 10) + static_cast<uint64_t>(HexValue(text[k]));
      ++k;
    }
    // With no digits, as in "&#;" or "&#x;", only the "&" is written and the caller copies the
    // rest as plain text.
    if (k == digits_start) {
      out.push_back('&');
      return i + 1;
    }
    if (k < n && text[k] == ';') ++k;
    AppendNumericReference(out, num > 0x10FFFF ? 0x110000 : static_cast<uint32_t>(num));
    return k;
  }
  // The run is capped at 32 bytes, with a ";" allowed on top, which bounds the work per "&". What
  // lies beyond is left to the caller.
  size_t k = j;
  while (k < n && k - j < 32 && IsNameByte(text[k])) ++k;
  if (k == j) {
    out.push_back('&');
    return i + 1;
  }
  if (k < n && text[k] == ';') ++k;
  std::string_view s = text.substr(j, k - j);
  // The whole name goes first, so "&notin;" gives its own sign and does not fall back to "not".
  if (const char* v = FindEntity(s)) {
    out += v;
    return k;
  }
  // A proper prefix holds no ";", so only a legacy name (listed without
  // one) can match it; the longest that fits wins.
  size_t x = 0;
  if (const char* v = LongestLegacyPrefix(s, &x)) {
    out += v;
    // The rest can be copied undecoded because a name run holds no "&". For "&notit;" the prefix
    // is "not" and "it;" follows its sign.
    out.append(s.substr(x));
    return k;
  }
  out.push_back('&');
  out.append(s);
  return k;
}

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t ValidSequenceLength(std::string_view s, size_t i) {
  // The index i must lie inside s. A sequence cut off by the end of the text counts as invalid.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size();
  if (c < 0x80) return 1;
  // Lead bytes C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return (i + 1 < n && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (i + 2 >= n) return 0;
    unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (i + 3 >= n) return 0;
    unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    // F0 followed by less than 90 would be overlong, and F4 followed by more than 8F would pass
    // U+10FFFF.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// The bytes that make a decoding step do something, as flags. Written as
// one branch-free reduction so that the compiler vectorises it: most
// candidates hold none of them and are then used as they are.
constexpr unsigned kHasAmp = 1, kHasPercentOrPlus = 2, kHasBackslash = 4, kHasHigh = 8;
unsigned ScanFlags(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char amp = 0, pct = 0, bsl = 0, high = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = p[i];
    amp |= c == '&';
    // The bitwise "|" evaluates both comparisons without a branch, which "||" could bring back.
    pct |= (c == '%') | (c == '+');
    bsl |= c == '\\';
    high |= c >> 7;
  }
  return (amp ? kHasAmp : 0) | (pct ? kHasPercentOrPlus : 0) | (bsl ? kHasBackslash : 0) | (high ? kHasHigh : 0);
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = ValidSequenceLength(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string DecodeJSONUnicodeEscapes(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    if (text[i] == '\\' && i + 5 < n && text[i + 1] == 'u') {
      int h0 = HexValue(text[i + 2]), h1 = HexValue(text[i + 3]), h2 = HexValue(text[i + 4]),
          h3 = HexValue(text[i + 5]);
      if (h0 >= 0 && h1 >= 0 && h2 >= 0 && h3 >= 0) {
        char32_t cp = static_cast<char32_t>((h0 << 12) | (h1 << 8) | (h2 << 4) | h3);
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        AppendRune(out, cp);
        i += 6;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::string DecodeHTMLEntities(std::string_view text) {
  size_t amp = text.find('&');
  if (amp == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, amp));
  size_t i = amp;
  while (i < text.size()) {
    // The index is at an "&" on every pass, and the call returns a larger one, so the loop ends.
    // Its output is not scanned again: "&amp;lt;" gives "&lt;".
    i = DecodeReferenceAt(text, i, out);
    size_t next = text.find('&', i);
    if (next == std::string_view::npos) next = text.size();
    out.append(text.substr(i, next - i));
    i = next;
  }
  return out;
}

std::optional<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // One bad or cut-off escape discards the whole result, including what was decoded before it.
      if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) return std::nullopt;
      out.push_back(static_cast<char>((HexValue(text[i + 1]) << 4) | HexValue(text[i + 2])));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // As a signed char, a byte above 0x7F could give a negative index into kHex.
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

std::string DecodeURLRecursive(std::string_view text) {
  std::string t = DecodeHTMLEntities(DecodeJSONUnicodeEscapes(text));
  for (int round = 0; round < 3; ++round) {
    // Only saves work: without "%" and "+" QueryUnescape returns its input and the comparison
    // below would end the loop anyway.
    if ((ScanFlags(t) & kHasPercentOrPlus) == 0) break;  // nothing to decode
    std::optional<std::string> u = QueryUnescape(t);
    // A failed round leaves t as the previous round made it.
    if (!u || *u == t) break;
    t = DecodeHTMLEntities(DecodeJSONUnicodeEscapes(*u));
  }
  return t;
}

// Works on bytes, not characters: in C3 AD the second byte changes too, and the lone C3 then
// becomes U+FFFD. It must run before MakeValidUTF8, which would turn a lone 0xAD into U+FFFD
// instead of "-".
void BestFitNormalize(std::string& text) { std::replace(text.begin(), text.end(), '\xad', '-'); }

bool MakeValidUTF8(std::string& text) {
  size_t i = 0;
  size_t n = text.size();
  // Finds the valid prefix first, so text that is already valid returns without an allocation.
  while (i < n) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = ValidSequenceLength(text, i);
    if (len == 0) break;
    i += len;
  }
  if (i == n) return false;
  std::string out;
  // A replacement adds two bytes, so the spare 16 cover eight of them before the string has to
  // grow.
  out.reserve(n + 16);
  out.append(text, 0, i);
  while (i < n) {
    size_t len = ValidSequenceLength(text, i);
    if (len == 0) {
      out += "\xef\xbf\xbd";
      // Advancing by one byte gives one U+FFFD per bad byte: ED A0 80 becomes three.
      ++i;
    } else {
      out.append(text, i, len);
      i += len;
    }
  }
  text = std::move(out);
  return true;
}

std::string InspectionCandidate(std::string_view text) {
  std::string t = DecodeURLRecursive(text);
  BestFitNormalize(t);
  MakeValidUTF8(t);
  return t;
}

// The result lives no longer than the bytes it views, so it ends with text or with the next change
// to storage.
std::string_view InspectionCandidateView(std::string_view text, std::string& storage) {
  unsigned flags = ScanFlags(text);
  std::string_view t = text;
  // Without "\\u", "&", "%" and "+" no decoder changes anything.
  bool escapes = (flags & kHasBackslash) != 0 && text.find("\\u") != std::string_view::npos;
  if (escapes || (flags & (kHasAmp | kHasPercentOrPlus)) != 0) {
    storage = DecodeURLRecursive(text);
    t = storage;
    // Decoding can bring in high bytes that the input lacked, as "%AD" does, so the flags are
    // taken again.
    flags = ScanFlags(t);
  }
  if ((flags & kHasHigh) == 0) return t;  // ASCII: no 0xAD, valid UTF-8
  // Validity alone is not enough: C3 AD is valid UTF-8, yet its second byte has to change.
  if (t.find('\xad') == std::string_view::npos && ValidUTF8(t)) return t;
  // If decoding already filled storage, t views it and the copy is skipped.
  if (t.data() != storage.data()) storage.assign(t);
  BestFitNormalize(storage);
  MakeValidUTF8(storage);
  return storage;
}

FormPairs ParseFormPairs(std::string_view raw) {
  FormPairs result;
  if (raw.empty()) return result;
  // Counts separators before anything is stored, so empty pairs count towards the limit although
  // they are skipped later.
  if (static_cast<size_t>(std::count(raw.begin(), raw.end(), '&')) + 1 > kMaxFormPairs) {
    result.failed = true;
    return result;
  }
  size_t start = 0;
  // The last pair sets start to size + 1, which ends the loop; after a trailing "&" start equals
  // size and gives one empty pair.
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view pair = raw.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    // Tested before decoding, so an escaped "%3B" is allowed. Later pairs are still parsed after a
    // failure.
    if (pair.find(';') != std::string_view::npos) {
      result.failed = true;
      continue;
    }
    size_t eq = pair.find('=');
    // Without "=", eq is npos and the whole pair becomes the name with an empty value.
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto n = QueryUnescape(name);
    auto v = QueryUnescape(value);
    if (!n || !v) {
      result.failed = true;
      continue;
    }
    result.pairs.emplace_back(std::move(*n), std::move(*v));
  }
  return result;
}

}  // namespace velnor::waf
