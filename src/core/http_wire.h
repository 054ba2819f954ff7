// The HTTP/1.1 wire: reading request heads and bodies from bytes, and
// writing status lines, headers and chunks. No sockets here, so the parser
// can be fed anything (tests, the fuzz target).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/http.h"

namespace velnor::core::http::wire {

// The current time as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT"),
// formatted once per second per thread.
const char* DateNow();

// False for 1xx, 204 and 304, whose responses carry no body.
bool BodyAllowed(int status);

// A header name that may be sent: non-empty, no controls, blanks or colons.
bool ValidFieldName(std::string_view name);

// A Host header value a host can hold: letters, digits and
// "!$%&'()*+,-.:;=[]_~" (names, IP literals, ports, escapes).
bool ValidHost(std::string_view host);

// The request's Transfer-Encoding values (one per header line) checked as
// RFC 9112 requires of a server: 0 when the only coding is a final
// "chunked"; 400 when the last coding is not "chunked" (the body length
// would be unknowable, and the bytes could be read as a request of their
// own); 501 for a coding before it, which this server does not decode.
int CheckTransferEncoding(const std::vector<std::string>& values);

enum class Framing { kLength, kChunked, kClose, kNone };

// The status line and header of a response, with Date (unless h has one),
// the framing header and "Connection: close" (close) or
// "Connection: keep-alive" (keep_alive_10, for HTTP/1.0 clients). h's own
// Content-Length, Transfer-Encoding and Connection are not sent.
std::string BuildHead(int status, const Header& h, Framing framing, size_t length, bool close, bool keep_alive_10);

// Appends data as one chunk (nothing for empty data).
void AppendChunk(std::string& out, std::string_view data);

// A whole small plain-text answer the server gives itself ("400 Bad
// Request"): text/plain, extra headers from h, length, and close.
std::string SimpleReply(int status, Header h, bool close);

// A request body over bytes already read.
std::shared_ptr<Body> NewBufferBody(std::string data);

// Reads one request from bytes fed in order. Malformed input, or input
// beyond the limits, ends in kError with the status to answer before
// closing; no input makes it throw.
class RequestParser {
 public:
  enum class State { kHeader, kBody, kDone, kError };

  RequestParser(uint32_t max_header_bytes, int64_t max_body_bytes);
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Consumes a prefix of data and returns its length. While the header is
  // incomplete nothing is consumed: call again with the same bytes and more.
  // Stops at the end of the request, so what follows is left for the next.
  size_t Feed(std::string_view data);

  State state() const { return state_; }
  // 400, 413, 431 or 501 in kError.
  int error_status() const { return error_status_; }
  // From kBody on: what the header said.
  bool expects_continue() const;
  bool keep_alive() const;
  bool http10() const;
  // Body bytes read so far.
  size_t body_bytes() const;

  // In kDone: fills r's method, target (path, query), proto, host, header,
  // content_length (-1 for a chunked body) and body. Fails on a target
  // that is not a path or carries an invalid escape.
  Status Take(Request& r);

 private:
  void Fail(int status);
  void CheckHeader();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  State state_ = State::kHeader;
  int error_status_ = 0;
};

}  // namespace velnor::core::http::wire
