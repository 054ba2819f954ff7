// The normalised view of one request that every rule reads, and the body
// handling that produces its inspection text: capture (the handler behind
// the WAF still reads the body byte for byte), redaction of passwords,
// tokens and similar values in JSON, form and multipart bodies, and the
// summary of uploads. Everything here works on one request on its own
// thread; nothing reports an error.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include "core/http.h"

namespace velnor::waf {

struct RequestContext {
  std::string path;    // the decoded path, decoded again (DecodeURLRecursive)
  std::string uri;     // escaped path ("/" when empty) and "?raw query", decoded
  std::string query;   // the raw query, decoded
  std::string method;  // as received
  core::http::Header headers;  // without Host and Transfer-Encoding
  std::string user_agent;      // the first "User-Agent", as received
  std::string source_ip;       // the client address
  std::string country;         // ExtractCountry
  std::string asn;             // ExtractASN
  std::string body;            // the inspection body text (not decoded); "" when nothing was read
};

// The body limit: 1048576 unless "VELNOR_WAF_BODY_LIMIT" holds a base-10
// integer above 0 (no blanks allowed). Read once, on first use.
int64_t BodyInspectionLimit();
// The rule behind BodyInspectionLimit, for one value of the variable.
int64_t ParseBodyInspectionLimit(const char* env_value);

// Reads up to limit + 1 bytes of a request whose declared length is not 0
// and puts a body back that yields exactly what was read, then the rest of
// the original stream. Returns the bytes read (null when none were read;
// the body is then left alone); truncated is set when the declared length
// or the bytes read exceed limit.
std::shared_ptr<const std::string> CaptureBody(core::http::Request& r, int64_t limit, bool* truncated);

// What the raw bytes of a JSON body tell about its keys, worked out once
// and shared by the sanitiser and the SSRF scope: a false answer means no
// key of the body can be sensitive (IsSensitiveBodyKey) or SSRF-named
// (IsSSRFParamName), so the body need not be parsed for them.
class BodyKeyHints {
 public:
  explicit BodyKeyHints(std::string_view body) : body_(body) {}
  bool MayHaveSensitiveKey() { return Flags() & kSensitive; }
  bool MayHaveSSRFKey() { return Flags() & kSSRF; }

 private:
  static constexpr unsigned kSensitive = 1, kSSRF = 2;
  unsigned Flags();
  std::string_view body_;
  bool scanned_ = false;
  unsigned flags_ = 0;
};

// The body as rules see it: sensitive values replaced ("[redacted]") in
// JSON and form bodies, a multipart body summarised part by part; any other
// or unparsable body unchanged.
std::string SanitizeRequestBodyForInspection(const core::http::Request& r, std::string_view body);
// The same, true with out set only when the text differs from body. hints,
// when given, describe body.
bool SanitizeRequestBodyInto(const core::http::Request& r, std::string_view body, BodyKeyHints* hints,
                             std::string* out);

// The pieces of the sanitiser, for tests. Each returns whether it changed
// (or, for multipart, summarised) anything; out is set only then.
bool SanitizeJSONBodyForInspection(std::string_view body, std::string* out, BodyKeyHints* hints = nullptr);
bool SanitizeFormBodyForInspection(std::string_view body, std::string* out);
bool SanitizeMultipartBodyForInspection(std::string_view body, std::string_view boundary, std::string* out);
bool IsSensitiveBodyKey(std::string_view key);
bool IsBinaryMultipartContentType(std::string_view content_type);

// A media type ("Type/Sub; k=v"): the type lower-cased and its parameters
// (names lower-cased, quoted values unquoted). False when it does not parse.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  std::string Param(std::string_view name) const;
};
bool ParseMediaType(std::string_view text, MediaType* out);

// Whether r's direct peer may name its client's country, ASN and ISP.
bool TrustsForwarder(const core::http::Request& r);
// The country a trusted forwarder names ("X-Velnor-Country", else
// "CF-IPCountry", trimmed and upper-cased); "" from any other peer.
std::string ExtractCountry(const core::http::Request& r);
// The positive decimal "X-Velnor-ASN" of a trusted forwarder, without sign
// or leading zeros; "" otherwise.
std::string ExtractASN(const core::http::Request& r);

// Fills the context from the request, its client address and the
// inspection body text.
RequestContext BuildRequestContext(const core::http::Request& r, std::string client_ip, std::string body);

}  // namespace velnor::waf
