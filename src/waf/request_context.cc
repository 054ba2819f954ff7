/*
 * Turns an HTTP request into the material that WAF rules match on. CaptureBody reads a bounded
 * part of the body and puts a stream back that replays it, so later readers miss nothing.
 * SanitizeRequestBodyInto chooses a JSON, form or multipart sanitizer by Content-Type; each
 * returns true only when it has written a text to inspect in place of the body, and false means
 * the body stands as it is. They share IsSensitiveBodyKey as the test for values to blank.
 * BuildRequestContext then joins the body text its caller supplies with the decoded path, URI and
 * query, the headers, and the country and ASN a trusted forwarder reported.
 */
#include "waf/request_context.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "base/json_writer.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "waf/decode.h"
#include "waf/json_tree.h"
#include "waf/request_classes.h"
#include "waf/ssrf.h"

namespace velnor::waf {
namespace {

constexpr std::string_view kRedacted = "[redacted]";
// Parts beyond this count do not appear in the summary.
constexpr size_t kMaxMultipartParts = 16;
// Limit for each part's content, applied after any quoted-printable decoding.
constexpr size_t kMultipartContentBytes = 2048;

// The body handed back to the request: the captured bytes, then whatever
// the original stream still holds. Closing closes the original.
class PreservingBody : public core::http::Body {
 public:
  // Both pointers must be non-null, since Read and Close use them without a test.
  PreservingBody(std::shared_ptr<const std::string> head, std::shared_ptr<core::http::Body> rest)
      : head_(std::move(head)), rest_(std::move(rest)) {}
  // One call serves from one source only. With 10 captured bytes and n = 8 the calls give 8, then
  // 2, and the third goes to the original stream. A short count is therefore not the end of the
  // body.
  size_t Read(char* buf, size_t n) override {
    if (pos_ < head_->size()) {
      size_t k = std::min(n, head_->size() - pos_);
      std::copy_n(head_->data() + pos_, k, buf);
      pos_ += k;
      return k;
    }
    return rest_->Read(buf, n);
  }
  void Close() override { rest_->Close(); }

 private:
  // Shared with the caller of CaptureBody, so the captured bytes exist once and must not change
  // any more.
  std::shared_ptr<const std::string> head_;
  size_t pos_ = 0;
  std::shared_ptr<core::http::Body> rest_;
};

// Whether c may stand in a MIME token. Space, ";", "=", "/" and the double quote are outside the
// set, which is what makes the scans in ParseMediaType stop at them.
bool IsTChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Writes the tree as compact JSON without the original spacing. It calls itself for each nested
// value, so stack use grows with the depth of the tree.
void AppendJSONNode(std::string& out, const JSONNode& n) {
  switch (n.kind) {
    case JSONNode::Kind::kNull: out += "null"; break;
    case JSONNode::Kind::kBool: out += n.boolean ? "true" : "false"; break;
    // The number's stored text is written back, so no precision is lost through a conversion.
    case JSONNode::Kind::kNumber: out += n.text; break;
    case JSONNode::Kind::kString: json::AppendQuoted(out, n.text); break;
    case JSONNode::Kind::kArray: {
      out.push_back('[');
      for (size_t i = 0; i < n.elements.size(); ++i) {
        if (i > 0) out.push_back(',');
        AppendJSONNode(out, n.elements[i]);
      }
      out.push_back(']');
      break;
    }
    case JSONNode::Kind::kObject: {
      // An object is a map: a repeated key keeps its last value, and keys
      // come out sorted.
      std::map<std::string_view, const JSONNode*> sorted;
      for (const auto& [k, v] : n.members) sorted[k] = &v;
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : sorted) {
        if (!first) out.push_back(',');
        first = false;
        json::AppendQuoted(out, k);
        out.push_back(':');
        AppendJSONNode(out, *v);
      }
      out.push_back('}');
      break;
    }
  }
}

// Replaces the whole value under each sensitive key, whatever its kind: {"token":{"a":1}} becomes
// {"token":"[redacted]"}. Returns whether anything was replaced, which tells the caller if the new
// text is needed at all.
bool RedactJSON(JSONNode& n) {
  bool changed = false;
  if (n.kind == JSONNode::Kind::kArray) {
    // The |= evaluates its right side even when changed is already true; a short-circuiting ||
    // would leave the later elements unredacted.
    for (JSONNode& e : n.elements) changed |= RedactJSON(e);
  } else if (n.kind == JSONNode::Kind::kObject) {
    for (auto& [k, v] : n.members) {
      if (IsSensitiveBodyKey(k)) {
        // A fresh node drops the old children and text before the marker goes in.
        v = JSONNode();
        v.kind = JSONNode::Kind::kString;
        v.text = kRedacted;
        changed = true;
      } else {
        changed |= RedactJSON(v);
      }
    }
  }
  return changed;
}

// One header field of a MIME part.
struct PartHeader {
  std::string name;  // lower case
  std::string value;
};

// The first header of that name wins. The name must be given in lower case, as the stored names
// are. A missing header and an empty one both give "".
std::string PartHeaderValue(const std::vector<PartHeader>& headers, std::string_view name) {
  for (const PartHeader& h : headers) {
    if (h.name == name) return h.value;
  }
  return "";
}

// Reads a line ending in "\n" at pos; false at the end of the data.
bool NextLine(std::string_view data, size_t* pos, std::string_view* line) {
  if (*pos >= data.size()) return false;
  size_t nl = data.find('\n', *pos);
  // The line keeps its "\n", and a last line without one runs to the end of the data: "ab\ncd"
  // gives "ab\n", then "cd".
  size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
  *line = data.substr(*pos, end - *pos);
  *pos = end;
  return true;
}

// Skips spaces and tabs but no line ends, so callers can still see where the line stops.
std::string_view SkipLWSP(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Decodes quoted-printable text; nullopt on a bad escape.
std::optional<std::string> DecodeQuotedPrintable(std::string_view in) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '=') {
      out.push_back(in[i]);
      continue;
    }
    // An "=" right before a line end is a soft break: both vanish and the lines join.
    if (i + 1 < in.size() && in[i + 1] == '\n') {
      i += 1;
    } else if (i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') {
      i += 2;
    } else if (i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      // For example "=3D" gives 3 * 16 + 13 = 61, which is "=".
      out.push_back(static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2])));
      i += 2;
    } else if (i + 1 == in.size()) {
      // A soft break at the very end.
    } else {
      // One bad escape such as "=G1" fails the whole text instead of passing it through half
      // decoded.
      return std::nullopt;
    }
  }
  return out;
}

// The last element of a slash-separated path: "a/b/" gives "b", "/" stays "/", and an empty path
// gives ".". Backslashes do not separate.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return base.empty() ? "." : std::string(base);
}

}  // namespace

// Unset, empty, unparsable, zero and negative values all give the default of 1048576 bytes (1
// MiB), so the result is always positive.
int64_t ParseBodyInspectionLimit(const char* env_value) {
  constexpr int64_t kDefault = 1048576;
  if (env_value == nullptr || *env_value == '\0') return kDefault;
  auto v = ParseInt(env_value, 10);
  if (!v || *v <= 0) return kDefault;
  return *v;
}

int64_t BodyInspectionLimit() {
  // The environment is read on the first call only; a later change takes effect after a restart.
  static const int64_t limit = ParseBodyInspectionLimit(std::getenv("VELNOR_WAF_BODY_LIMIT"));
  return limit;
}

std::shared_ptr<const std::string> CaptureBody(core::http::Request& r, int64_t limit, bool* truncated) {
  *truncated = false;
  // A negative content_length does not stop here: the length is then unknown and the stream is
  // read to find out.
  if (r.body == nullptr || r.content_length == 0) return nullptr;
  auto captured = std::make_shared<std::string>();
  // The extra byte tells a body of exactly limit bytes from a longer one. With a limit of 10,
  // reading 10 bytes is complete and reading 11 means truncated.
  size_t want = static_cast<size_t>(limit) + 1;
  // One byte past the declared length, so that the read that meets the end
  // finds room and the buffer is not grown (and copied) for it.
  size_t initial = r.content_length > 0 ? std::min(want, static_cast<size_t>(r.content_length) + 1) : 4096;
  captured->resize(initial);
  size_t have = 0;
  while (have < want) {
    // Doubles the buffer when it is full, 4096 to 8192 and so on, but never beyond want.
    if (have == captured->size()) captured->resize(std::min(want, captured->size() * 2));
    size_t n = r.body->Read(captured->data() + have, captured->size() - have);
    if (n == 0) break;
    have += n;
  }
  captured->resize(have);
  // A declared length over the limit is enough by itself, even if the stream delivers less. The
  // captured text may then be limit + 1 bytes long.
  if (r.content_length > limit || static_cast<int64_t>(have) > limit) *truncated = true;
  // Nothing was read, so there is nothing to replay and r.body stays the original stream.
  if (have == 0) return nullptr;
  // With 100000 bytes held, spare capacity above 12500 + 4096 = 16596 bytes is given back.
  if (captured->capacity() - have > have / 8 + 4096) captured->shrink_to_fit();  // the slack of doubling
  // From here on the text is shared with the request's body, so resizing and shrinking have to be
  // finished before this.
  r.body = std::make_shared<PreservingBody>(captured, std::move(r.body));
  return captured;
}

// Splits the key at separators, then tests both the joined text and the single pieces.
// "user[api_key]" has the pieces "user", "api" and "key" and joins to "userapikey", which contains
// "apikey".
bool IsSensitiveBodyKey(std::string_view key) {
  std::string k = AsciiLower(TrimSpace(key));
  if (k.empty()) return false;
  std::vector<std::string_view> pieces;
  std::string joined;
  size_t start = 0;
  for (size_t i = 0; i <= k.size(); ++i) {
    // The end of the key counts as a separator, so that the last piece is stored too. Empty pieces
    // between neighbouring separators are dropped.
    if (i == k.size() || std::string_view(" -.[]_").find(k[i]) != std::string_view::npos) {
      if (i > start) {
        pieces.push_back(std::string_view(k).substr(start, i - start));
        joined.append(k, start, i - start);
      }
      start = i + 1;
    }
  }
  static constexpr std::string_view kContains[] = {"password", "passwd",     "passphrase", "secret",
                                                   "token",    "privatekey", "apikey",     "accesskey",
                                                   "credential", "authorization", "cookie", "session", "csrf"};
  for (std::string_view c : kContains) {
    if (joined.find(c) != std::string::npos) return true;
  }
  // These words are too short for a substring test: "shipping" contains "pin". Only a whole piece
  // counts, as in "user-pin".
  for (std::string_view p : pieces) {
    if (p == "mfa" || p == "otp" || p == "pin" || p == "totp") return true;
  }
  // "code" must be the whole key, so "country_code" and "zipcode" stay readable.
  if (joined == "code" || joined == "authcode" || joined == "backupcode" || joined == "recoverycode") return true;
  return joined.ends_with("otpcode") || joined.ends_with("mfacode");
}

// Parses a Content-Type or Content-Disposition value into a lower-case type and its parameters.
// Parameter values keep their case. On failure *out is left untouched.
bool ParseMediaType(std::string_view text, MediaType* out) {
  std::string_view t = TrimSpace(text);
  size_t semi = t.find(';');
  std::string_view type = TrimSpace(t.substr(0, semi));
  if (type.empty()) return false;
  // type or type/subtype, each a token.
  size_t slash = type.find('/');
  auto all_tchar = [](std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTChar); };
  // A type without a slash is accepted, because dispositions such as "form-data" come through here
  // too.
  if (slash == std::string_view::npos) {
    if (!all_tchar(type)) return false;
  } else if (!all_tchar(type.substr(0, slash)) || !all_tchar(type.substr(slash + 1))) {
    return false;
  }
  MediaType mt;
  mt.type = AsciiLower(type);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : t.substr(semi);
  while (!rest.empty()) {
    rest = TrimSpace(rest);
    if (rest.empty()) break;
    // Each round must begin at a ";", so stray text after a value, as in name="a"b, fails the
    // parse.
    if (rest.front() != ';') return false;
    rest = TrimSpace(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";" is tolerated
    size_t i = 0;
    while (i < rest.size() && IsTChar(rest[i])) ++i;
    if (i == 0) return false;
    std::string name = AsciiLower(rest.substr(0, i));
    rest = TrimSpace(rest.substr(i));
    if (rest.empty() || rest.front() != '=') return false;
    rest = TrimSpace(rest.substr(1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t k = 1;
      bool closed = false;
      for (; k < rest.size(); ++k) {
        // A backslash makes the next character literal, so an escaped quote does not close the
        // string.
        if (rest[k] == '\\' && k + 1 < rest.size()) {
          value.push_back(rest[++k]);
        } else if (rest[k] == '"') {
          closed = true;
          break;
        } else {
          value.push_back(rest[k]);
        }
      }
      if (!closed) return false;
      rest = rest.substr(k + 1);
    } else {
      size_t k = 0;
      while (k < rest.size() && IsTChar(rest[k])) ++k;
      // An unquoted value needs at least one character, while a quoted one may be empty.
      if (k == 0) return false;
      value = std::string(rest.substr(0, k));
      rest = rest.substr(k);
    }
    // Names are already lower-cased here, so "Name" and "name" count as a repeat. Refusing it
    // avoids choosing between two values.
    for (const auto& p : mt.params) {
      if (p.first == name) return false;  // a repeated parameter
    }
    mt.params.emplace_back(std::move(name), std::move(value));
  }
  *out = std::move(mt);
  return true;
}

// The name must be lower case to match. A missing parameter and an empty one both give "".
std::string MediaType::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

// Parameters are dropped first, so "Image/PNG; x=1" is judged as "image/png". Text that does not
// parse is judged whole.
bool IsBinaryMultipartContentType(std::string_view content_type) {
  std::string t = AsciiLower(TrimSpace(content_type));
  MediaType mt;
  if (ParseMediaType(t, &mt)) t = mt.type;
  // SVG is XML text that can carry script, so it must leave before the "image/" prefix matches it.
  if (t == "image/svg+xml") return false;
  if (t.starts_with("image/") || t.starts_with("audio/") || t.starts_with("video/")) return true;
  static constexpr std::string_view kBinary[] = {
      "application/pdf",    "application/zip",      "application/gzip",         "application/x-tar",
      "application/x-gzip", "application/vnd.rar", "application/octet-stream", "application/x-7z-compressed"};
  return std::find(std::begin(kBinary), std::end(kBinary), t) != std::end(kBinary);
}

// One scan of the body's keys answers both questions, sensitive and SSRF, and the result is kept
// for later calls.
unsigned BodyKeyHints::Flags() {
  if (!scanned_) {
    scanned_ = true;
    flags_ = JSONKeyCandidateFlags(
        body_,
        [](std::string_view key) -> unsigned {
          return (IsSensitiveBodyKey(key) ? kSensitive : 0u) | (IsSSRFParamName(key) ? kSSRF : 0u);
        },
        kSensitive | kSSRF);
  }
  return flags_;
}

// Writes a redacted copy of a JSON body. The tests go from cheap to costly: the shared hints if
// given, then a key search, and a tree only when a sensitive key exists. On false *out is not
// written.
bool SanitizeJSONBodyForInspection(std::string_view body, std::string* out, BodyKeyHints* hints) {
  // Most bodies hold nothing sensitive: find that out without a tree, at
  // best without parsing.
  if (hints != nullptr && !hints->MayHaveSensitiveKey()) return false;
  if (!JSONHasKey(body, &IsSensitiveBodyKey)) return false;
  bool blank = false;
  std::unique_ptr<JSONNode> root = ParseJSONTree(body, &blank);
  if (root == nullptr || !blank || !RedactJSON(*root)) return false;
  std::string text;
  text.reserve(body.size());
  AppendJSONNode(text, *root);
  *out = std::move(text);
  return true;
}

// Rebuilds the form with sensitive values replaced. Pairs come out grouped and sorted by key,
// while the values of one key keep their order: "b=1&a=2&b=3" with a sensitive pair added puts "a"
// before both "b" values.
bool SanitizeFormBodyForInspection(std::string_view body, std::string* out) {
  FormPairs form = ParseFormPairs(body);
  if (form.failed) return false;
  std::map<std::string, std::vector<std::string>> values;
  bool sensitive = false;
  for (auto& [k, v] : form.pairs) {
    bool s = IsSensitiveBodyKey(k);
    sensitive |= s;
    values[k].push_back(s ? std::string(kRedacted) : std::move(v));
  }
  // Without a sensitive key the rebuilt order has no use, and the caller keeps the original text.
  if (!sensitive) return false;
  std::string text;
  for (const auto& [k, vs] : values) {
    for (const std::string& v : vs) {
      if (!text.empty()) text.push_back('&');
      text += QueryEscape(k);
      text.push_back('=');
      text += QueryEscape(v);
    }
  }
  *out = std::move(text);
  return true;
}

// Produces a readable summary, not another multipart body: one entry per part with its name,
// disposition, file name, content type and content or a marker. Malformed input ends the walk, and
// the entries gathered so far are kept.
bool SanitizeMultipartBodyForInspection(std::string_view body, std::string_view boundary, std::string* out) {
  std::string_view b = TrimSpace(boundary);
  if (b.empty()) return false;
  const std::string dash = "--" + std::string(b);
  std::string nl = "\r\n";
  std::string summary;
  size_t pos = 0;
  std::string_view line;
  // The preamble ends at the first delimiter line; a final delimiter first
  // means no parts.
  bool found = false;
  while (NextLine(body, &pos, &line)) {
    if (!line.starts_with(dash)) continue;
    std::string_view rest = line.substr(dash.size());
    if (rest.starts_with("--")) break;
    rest = SkipLWSP(rest);
    if (rest == "\r\n" || rest == "\n") {
      // A first delimiter line that ends in a bare "\n" sets the line end expected before all
      // later delimiters.
      if (rest == "\n") nl = "\n";
      found = true;
      break;
    }
  }
  // The line break before a delimiter belongs to the delimiter, so it does not show up as content.
  const std::string delim = nl + dash;
  for (size_t parts = 0; found && parts < kMaxMultipartParts; ++parts) {
    // Header lines up to a blank line; continuation lines fold in.
    std::vector<PartHeader> headers;
    bool header_end = false;
    while (NextLine(body, &pos, &line)) {
      std::string_view l = line;
      if (l.ends_with("\n")) l.remove_suffix(1);
      if (l.ends_with("\r")) l.remove_suffix(1);
      if (l.empty()) {
        header_end = true;
        break;
      }
      if ((l.front() == ' ' || l.front() == '\t') && !headers.empty()) {
        headers.back().value += " " + std::string(TrimSpace(l));
        continue;
      }
      size_t colon = l.find(':');
      // A line without a colon or without a name ends the headers early; header_end stays false
      // and the walk stops below.
      if (colon == std::string_view::npos || colon == 0) break;
      headers.push_back({AsciiLower(TrimSpace(l.substr(0, colon))), std::string(TrimSpace(l.substr(colon + 1)))});
    }
    if (!header_end) break;
    // The content runs to the next delimiter that ends its line or the
    // message.
    size_t end = std::string_view::npos;
    bool final = false;
    for (size_t search = pos;;) {
      size_t d = body.find(delim, search);
      if (d == std::string_view::npos) break;
      std::string_view after = body.substr(d + delim.size());
      if (after.starts_with("--")) {
        end = d;
        final = true;
        break;
      }
      // The boundary may be only the start of a longer word: with boundary "b", a line "--bc" is
      // content, and the search goes on one byte further.
      std::string_view lw = SkipLWSP(after);
      if (lw.starts_with("\r\n") || lw.starts_with("\n") || lw.empty()) {
        end = d;
        break;
      }
      search = d + 1;
    }
    std::string content_text;
    bool readable = true;
    std::string_view raw;
    if (end == std::string_view::npos) {
      raw = body.substr(std::min(pos, body.size()));
      // A part cut off before its delimiter reads only as far as the
      // summary needs.
      if (raw.size() < kMultipartContentBytes) readable = false;
    } else {
      raw = body.substr(pos, end - pos);
    }
    if (readable && EqualFoldAscii(TrimSpace(PartHeaderValue(headers, "content-transfer-encoding")), "quoted-printable")) {
      // Decoded in full before the cut to size, since cutting the raw text first could split an
      // escape.
      auto decoded = DecodeQuotedPrintable(raw);
      if (decoded) {
        content_text = std::move(*decoded);
      } else {
        readable = false;
      }
    } else if (readable) {
      content_text = std::string(raw.substr(0, kMultipartContentBytes));
    }
    if (content_text.size() > kMultipartContentBytes) content_text.resize(kMultipartContentBytes);

    std::string disposition(TrimSpace(PartHeaderValue(headers, "content-disposition")));
    MediaType disp;
    bool disp_ok = !disposition.empty() && ParseMediaType(disposition, &disp);
    // The field name counts only for "form-data", the file name for any disposition that parses.
    std::string name = disp_ok && disp.type == "form-data" ? disp.Param("name") : "";
    std::string filename = disp_ok ? disp.Param("filename") : "";
    if (!filename.empty()) filename = BaseName(filename);
    std::string ctype(TrimSpace(PartHeaderValue(headers, "content-type")));
    if (ctype.empty()) ctype = "text/plain";

    summary += "\npart name=";
    summary += name;
    if (!disposition.empty()) summary += " disposition=" + disposition;
    if (!filename.empty()) summary += " filename=" + filename;
    summary += " content-type=" + ctype;
    summary += " content=";
    // The order matters: the two redactions come before the content is considered. A binary type
    // without a file name is not covered by this branch and goes on to the tests below.
    if (!filename.empty() && IsBinaryMultipartContentType(ctype)) {
      summary += "[binary-file-redacted]";
    } else if (IsSensitiveBodyKey(name)) {
      summary += kRedacted;
    } else if (!readable) {
      summary += "[unreadable]";
    } else {
      summary += content_text;
    }
    if (end == std::string_view::npos || final) break;
    // Past the delimiter line.
    pos = end + delim.size();
    // Skips the rest of the delimiter line, so that the next line read is the next part's first
    // header.
    if (!NextLine(body, &pos, &line)) break;
  }
  if (summary.empty()) return false;
  *out = std::move(summary);
  return true;
}

// Convenience form that returns a text in each case, copying the body when no sanitizer replaced
// it.
std::string SanitizeRequestBodyForInspection(const core::http::Request& r, std::string_view body) {
  std::string out;
  if (SanitizeRequestBodyInto(r, body, nullptr, &out)) return out;
  return std::string(body);
}

bool SanitizeRequestBodyInto(const core::http::Request& r, std::string_view body, BodyKeyHints* hints,
                             std::string* result) {
  if (TrimSpace(body).empty()) return false;
  std::string ct(TrimSpace(r.header.Get("Content-Type")));
  MediaType mt;
  std::string type;
  if (ParseMediaType(ct, &mt)) {
    type = AsciiLower(TrimSpace(mt.type));
  } else {
    type = AsciiLower(ct);
    mt = MediaType();
  }
  // The suffix covers structured types such as "application/problem+json".
  if (type == "application/json" || type.ends_with("+json")) {
    return SanitizeJSONBodyForInspection(body, result, hints);
  }
  if (type == "application/x-www-form-urlencoded") return SanitizeFormBodyForInspection(body, result);
  // Without a boundary parameter Param gives "" and the sanitizer declines.
  if (type == "multipart/form-data") return SanitizeMultipartBodyForInspection(body, mt.Param("boundary"), result);
  return false;
}

// Judges the direct peer of the connection, not the client address derived from headers.
bool TrustsForwarder(const core::http::Request& r) { return ShouldTrustForwardedHeaders(RemoteAddrHost(r.remote_addr)); }

namespace {

// The second header is asked only when the first is missing or blank. The value is the sender's
// claim; callers must apply TrustsForwarder before using it.
std::string CountryFrom(const core::http::Request& r) {
  std::string c = AsciiUpper(TrimSpace(r.header.Get("X-Velnor-Country")));
  if (!c.empty()) return c;
  return AsciiUpper(TrimSpace(r.header.Get("CF-IPCountry")));
}

// Normalises the number to plain digits: "+0064500" gives "64500". Anything that is not a positive
// int64, such as "AS64500", "-5" or "0", gives "". As with CountryFrom, trust is left to the
// caller.
std::string ASNFrom(const core::http::Request& r) {
  std::string header = r.header.Get("X-Velnor-ASN");
  std::string_view t = TrimSpace(header);
  // An optional sign, then base-10 digits.
  std::string_view digits = t;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "";
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // Runs after the leading zeros are gone, so "000" is caught as well.
  if (negative || digits == "0") return "";
  // Texts of equal length compare as their numbers do, so no conversion that could overflow is
  // needed.
  if (digits.size() > 19 || (digits.size() == 19 && digits > "9223372036854775807")) return "";  // not an int64
  return std::string(digits);
}

}  // namespace

// The header first: most requests bring none, and then the trust test
// (address canonicalisation) need not run.
std::string ExtractCountry(const core::http::Request& r) {
  std::string c = CountryFrom(r);
  return !c.empty() && TrustsForwarder(r) ? c : "";
}

// Tests the header before the peer, like ExtractCountry.
std::string ExtractASN(const core::http::Request& r) {
  std::string asn = ASNFrom(r);
  return !asn.empty() && TrustsForwarder(r) ? asn : "";
}

RequestContext BuildRequestContext(const core::http::Request& r, std::string client_ip, std::string body) {
  RequestContext ctx;
  ctx.path = DecodeURLRecursive(r.path);
  // The URI is built from the raw path and query and decoded as a whole, while ctx.path starts
  // from r.path. An empty raw path counts as "/".
  std::string uri = r.raw_path.empty() ? "/" : r.raw_path;
  if (!r.raw_query.empty()) uri += "?" + r.raw_query;
  ctx.uri = DecodeURLRecursive(uri);
  ctx.query = DecodeURLRecursive(r.raw_query);
  ctx.method = r.method;
  ctx.headers = r.header;
  // Removed from the context's copy only; the request keeps both headers.
  ctx.headers.Del("Host");
  ctx.headers.Del("Transfer-Encoding");
  ctx.user_agent = r.header.Get("User-Agent");
  ctx.source_ip = std::move(client_ip);
  // Only a trusted forwarder's word counts, and most requests bring none:
  // the trust test (address canonicalisation) runs only when there is one.
  std::string country = CountryFrom(r);
  std::string asn = ASNFrom(r);
  // One trust test covers both values; if it fails, both stay unset in the context.
  if ((!country.empty() || !asn.empty()) && TrustsForwarder(r)) {
    ctx.country = std::move(country);
    ctx.asn = std::move(asn);
  }
  ctx.body = std::move(body);
  return ctx;
}

}  // namespace velnor::waf
