/*
 * Holds the parts of HTTP that need no connection: header storage under canonical names, request
 * target, query and cookie parsing, body reading, and small response writers. Header methods turn
 * the caller's name into its canonical form before touching the map, so spelling does not matter
 * to callers. The writers set headers first, then the status, then the body, an order that must be
 * kept because headers go out with the status. Parsers return views only internally; results are
 * copied into strings.
 */
#include "core/http.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/filepath.h"
#include "base/hostport.h"
#include "base/strings.h"

namespace velnor::core::http {

namespace {

// Header names go through here several times per request: tables, not a
// search of the punctuation list for every character. Each maps a token
// character to its form at the start of a word (upper) or inside one
// (lower), and everything else to 0.
struct CaseTables {
  // Zero-filled at the start, so a character that put never touches means "not a token character".
  std::array<char, 256> upper{}, lower{};
};
// Built at compile time. Digits and punctuation map to themselves in both tables, so they pass
// through whatever their place in a word.
constexpr CaseTables kCase = [] {
  CaseTables t;
  auto put = [&](int c, int up, int low) {
    t.upper[c] = static_cast<char>(up);
    t.lower[c] = static_cast<char>(low);
  };
  for (int c = 'a'; c <= 'z'; ++c) put(c, c - 'a' + 'A', c);
  for (int c = 'A'; c <= 'Z'; ++c) put(c, c, c - 'A' + 'a');
  for (int c = '0'; c <= '9'; ++c) put(c, c, c);
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) put(static_cast<unsigned char>(c), c, c);
  return t;
}();

// out = the canonical form of name; name as it is when a character is
// outside the token set.
void CanonicalInto(std::string_view name, std::string& out) {
  out.resize(name.size());
  char* o = out.data();
  const char* p = name.data();
  // Starts a word at the first character and again after each "-": "content-TYPE" becomes
  // "Content-Type" and "x-request-id" becomes "X-Request-Id".
  bool upper = true;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    char m = upper ? kCase.upper[c] : kCase.lower[c];
    if (m == 0) {
      // Copies the whole name, which also overwrites the characters already converted. "my header"
      // therefore stays entirely as it was, not "My header".
      std::memcpy(o, p, name.size());  // left alone, as the wire had it
      return;
    }
    o[i] = m;
    upper = c == '-';
  }
}

// The canonical name in a per-thread buffer, valid until the next call on
// this thread: lookups then allocate nothing. A long name goes to spill, so
// that the thread does not keep a large buffer.
const std::string& LookupKey(std::string_view name, std::string& spill) {
  // The returned reference may point into this buffer or into spill, so a caller must keep spill
  // alive and finish with the key before making another lookup. A name of 256 bytes still uses the
  // thread's buffer; 257 bytes go to spill.
  thread_local std::string key;
  std::string& out = name.size() <= 256 ? key : spill;
  CanonicalInto(name, out);
  return out;
}

// Returns -1 for anything but a hex digit, so callers test for a negative value before combining
// two digits.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping: "+" is a blank; an invalid escape keeps the text as is.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && Unhex(s[i + 1]) >= 0 && Unhex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string Header::Canonical(std::string_view name) {
  std::string out;
  CanonicalInto(name, out);
  return out;
}

// Returns a copy of the first value. A missing field and one with an empty value look the same;
// use Has to tell them apart.
std::string Header::Get(std::string_view name) const {
  std::string spill;
  auto it = fields_.find(LookupKey(name, spill));
  if (it == fields_.end() || it->second.empty()) return "";
  return it->second.front();
}

const std::vector<std::string>& Header::Values(std::string_view name) const {
  std::string spill;
  return CanonicalValues(LookupKey(name, spill));
}

// canonical must already be in canonical form, since it is looked up as given. The result refers
// to the map's own storage, or to a shared empty vector when the field is missing, so it must not
// be kept across a change to that field.
const std::vector<std::string>& Header::CanonicalValues(const std::string& canonical) const {
  static const std::vector<std::string> kEmpty;
  auto it = fields_.find(canonical);
  return it == fields_.end() ? kEmpty : it->second;
}

bool Header::Has(std::string_view name) const {
  std::string spill;
  return fields_.contains(LookupKey(name, spill));
}

void Header::Set(std::string_view name, std::string_view value) {
  std::string spill;
  const std::string& key = LookupKey(name, spill);
  // lower_bound serves both outcomes with one search: it finds the existing field or the exact
  // place for a new one, which is then passed as the insertion hint.
  auto it = fields_.lower_bound(key);
  if (it != fields_.end() && it->first == key) {
    // Overwritten in place: the value's storage is reused.
    it->second.resize(1);
    it->second.front().assign(value);
    return;
  }
  fields_.emplace_hint(it, key, std::vector<std::string>{std::string(value)});
}

// Appends after existing values, so repeated fields keep their order, whereas Set leaves exactly
// one value.
void Header::Add(std::string_view name, std::string_view value) {
  std::string spill;
  const std::string& key = LookupKey(name, spill);
  auto it = fields_.lower_bound(key);
  if (it == fields_.end() || it->first != key) it = fields_.emplace_hint(it, key, std::vector<std::string>());
  it->second.emplace_back(value);
}

void Header::Del(std::string_view name) {
  std::string spill;
  auto it = fields_.find(LookupKey(name, spill));
  if (it != fields_.end()) fields_.erase(it);
}

// Collects the body until Read returns 0. A null body gives an empty string, and a negative limit
// means no limit.
Result<std::string> ReadAll(Body* body, int64_t limit, int64_t declared_length) {
  std::string out;
  if (body == nullptr) return out;
  // The declared length only sizes the buffer and does not decide how much is read. One above the
  // limit is ignored, so a large claim reserves nothing.
  if (declared_length > 0 && (limit < 0 || declared_length <= limit)) out.reserve(static_cast<size_t>(declared_length));
  char buf[16384];
  for (;;) {
    size_t n = body->Read(buf, sizeof buf);
    if (n == 0) break;
    out.append(buf, n);
    // Checked after each block, so memory exceeds the limit by at most one 16384-byte block of
    // data. A body of exactly limit bytes passes.
    if (limit >= 0 && static_cast<int64_t>(out.size()) > limit) {
      return Fail("http: request body too large");
    }
  }
  return out;
}

// Scans the raw query on each call and returns the first match: for "a=1&a=2" the key "a" gives
// "1". A missing key, "a" and "a=" all give an empty string.
std::string Request::QueryValue(std::string_view key) const {
  for (const auto& part : Split(raw_query, "&")) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    // Splitting comes before unescaping, so an escaped "&" or "=" stays part of its key or value.
    // Without "=", eq is npos and substr takes the whole part as the key.
    std::string k = QueryUnescape(std::string_view(part).substr(0, eq));
    if (k != key) continue;
    return eq == std::string::npos ? "" : QueryUnescape(std::string_view(part).substr(eq + 1));
  }
  return "";
}

// Goes through every Cookie line and returns the first pair with this name, compared
// case-sensitively. nullopt means absent, while "a=" gives an empty string.
std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& line : header.Values("Cookie")) {
    for (const auto& part : Split(line, ";")) {
      std::string_view p = TrimSpace(part);
      auto eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      if (TrimSpace(p.substr(0, eq)) != name) continue;
      std::string_view v = TrimSpace(p.substr(eq + 1));
      // Removes one pair of enclosing quotes. The size check keeps a value that is a single quote
      // character from being counted as both ends.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

std::string Request::RemoteIP() const { return HostWithoutPort(remote_addr); }

void Error(ResponseWriter& w, std::string_view message, int status) {
  Header& h = w.header();
  // A length set earlier by a handler described a different body and would not fit this message.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

void WriteJSONText(ResponseWriter& w, int status, std::string_view json) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body(json);
  body.push_back('\n');
  w.Write(body);
}

// Takes the text by value and appends the newline in place, so a large body moved in by the caller
// is handed on without the copy that WriteJSONText makes.
void WriteOwnedJSONText(ResponseWriter& w, int status, std::string json) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  json.push_back('\n');
  w.WriteOwned(std::move(json));
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Rooting a relative path first makes the result start with "/" in either case.
  std::string out = p.front() == '/' ? filepath::Clean(p) : filepath::Clean("/" + std::string(p));
  // A trailing slash names a directory; keep it.
  if (p.size() > 1 && p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

namespace {
// Escapes both kinds of quotes too, because Redirect places the result inside an href attribute.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}
}  // namespace

// Sends a Location header and, for GET, a short HTML link for clients that do not follow it. A
// handler that has set its own Content-Type gets neither the HTML type nor this body.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  std::string target(url);
  // A relative target is resolved against the request's path, as browsers do.
  if (target.find("://") == std::string::npos && (target.empty() || target.front() != '/')) {
    std::string dir = r.path.empty() ? "/" : r.path;
    // Cuts the path after its last slash: from "/a/b", a target of "c" resolves to "/a/c". If
    // there is no slash, rfind gives npos, npos + 1 wraps to 0 and the whole text is erased.
    dir.erase(dir.rfind('/') + 1);
    target = CleanPath(dir + target);
  }
  Header& h = w.header();
  // Must be read before the type is set below, or the body would be skipped every time.
  bool had_type = h.Has("Content-Type");
  h.Set("Location", target);
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (!had_type && r.method == "GET") {
    w.Write("<a href=\"" + HTMLEscape(target) + "\">" + std::string(StatusText(code)) + "</a>.\n\n");
  }
}

// Gives an empty text for a status not listed, so a caller has to cope with a blank reason.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

Status SetRequestTarget(Request& r, std::string_view target) {
  r.request_uri = std::string(target);
  std::string_view t = target;
  if (t == "*") {
    r.path = r.raw_path = "*";
    r.raw_query.clear();
    return Ok();
  }
  if (!t.starts_with("/")) {
    auto scheme = t.find("://");
    if (scheme == std::string_view::npos) return Fail("invalid request target");
    // Skips the three characters of "://" so that the search finds the slash ending the host, not
    // one of those after the scheme.
    auto slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  // The query is cut off before decoding, so "%3F" in the path becomes a literal "?" there and
  // does not start a query.
  auto q = t.find('?');
  std::string_view raw = t.substr(0, q);
  r.raw_query = q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
  auto frag = r.raw_query.find('#');
  if (frag != std::string::npos) r.raw_query.erase(frag);
  std::string decoded;
  decoded.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%') {
      // Unlike in a query, a broken escape rejects the whole target, and "+" stays a plus sign.
      if (i + 2 >= raw.size() || Unhex(raw[i + 1]) < 0 || Unhex(raw[i + 2]) < 0) {
        return Fail("invalid URL escape");
      }
      decoded.push_back(static_cast<char>(Unhex(raw[i + 1]) * 16 + Unhex(raw[i + 2])));
      i += 2;
    } else {
      decoded.push_back(raw[i]);
    }
  }
  r.raw_path = std::string(raw);
  r.path = std::move(decoded);
  return Ok();
}

// Guesses a media type from at most the first 512 bytes. Markup is matched after leading blanks
// (t), binary signatures only at the very start (d). Empty data falls through to plain text.
std::string DetectContentType(std::string_view data) {
  std::string_view d = data.substr(0, 512);
  size_t i = 0;
  while (i < d.size() && (d[i] == ' ' || d[i] == '\t' || d[i] == '\n' || d[i] == '\r' || d[i] == '\f')) ++i;
  std::string_view t = d.substr(i);
  static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME",
                                               "<H1", "<DIV", "<FONT", "<TABLE", "<A", "<STYLE",
                                               "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view sig : kHTML) {
    // The strict size test makes the index after the signature valid. The blank or ">" required
    // there keeps "<B" from matching "<bravo>", whereas "<b>" and "<body class=x>" match.
    if (t.size() > sig.size() && EqualFoldAscii(t.substr(0, sig.size()), sig) &&
        (t[sig.size()] == ' ' || t[sig.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (t.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (d.starts_with("%PDF-")) return "application/pdf";
  if (d.starts_with("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (d.starts_with("GIF87a") || d.starts_with("GIF89a")) return "image/gif";
  if (d.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (d.starts_with("\x1F\x8B\x08")) return "application/x-gzip";
  if (d.starts_with("PK\x03\x04")) return "application/zip";
  // The unsigned type matters: as negative chars, bytes from 0x80 up would pass the first test and
  // turn UTF-8 text into binary. Tab, line feed, form feed, carriage return and escape (0x1B) are
  // allowed in text.
  for (unsigned char c : d) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace velnor::core::http
