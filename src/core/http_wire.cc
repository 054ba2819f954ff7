// Beast's parser reads the bytes; the checks it leaves to its user (Host,
// Transfer-Encoding, a field too large for it) are made here.
#define BOOST_BEAST_USE_STD_STRING_VIEW 1

#include "core/http_wire.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/strings.h"

namespace velnor::core::http::wire {

namespace bhttp = boost::beast::http;

const char* DateNow() {
  thread_local time_t cached = 0;
  thread_local char buf[40];
  time_t now = time(nullptr);
  if (now != cached) {
    cached = now;
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return buf;
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

bool ValidFieldName(std::string_view n) {
  static constexpr auto kOK = [] {
    std::array<bool, 256> t{};
    for (int c = '!'; c < 127; ++c) t[c] = c != ':';
    return t;
  }();
  if (n.empty()) return false;
  bool ok = true;
  for (char c : n) ok &= kOK[static_cast<unsigned char>(c)];
  return ok;
}

bool ValidHost(std::string_view host) {
  for (char c : host) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("!$%&'()*+,-.:;=[]_~").find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

int CheckTransferEncoding(const std::vector<std::string>& values) {
  std::vector<std::string_view> codings;
  for (const auto& v : values) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = TrimSpace(rest.substr(0, comma));
      if (!item.empty()) codings.push_back(item);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  if (codings.empty() || !EqualFoldAscii(codings.back(), "chunked")) return 400;
  if (codings.size() > 1) {
    for (size_t i = 0; i + 1 < codings.size(); ++i) {
      if (EqualFoldAscii(codings[i], "chunked")) return 400;  // chunked twice
    }
    return 501;
  }
  return 0;
}

namespace {

// Writes into a buffer sized beforehand: one allocation and plain copies
// instead of an append, with its capacity check, per piece.
char* Put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

bool Sent(std::string_view name) {
  return ValidFieldName(name) && name != "Content-Length" && name != "Transfer-Encoding" && name != "Connection";
}

}  // namespace

std::string BuildHead(int status, const Header& h, Framing framing, size_t length, bool close, bool keep_alive_10) {
  char num[24];
  std::string_view code(num, static_cast<size_t>(std::to_chars(num, num + sizeof num, status).ptr - num));
  std::string_view text = StatusText(status);
  size_t size = 9 + code.size() + 1 + (text.empty() ? 12 + code.size() : text.size()) + 2;
  bool has_date = false;
  // Which fields go out, seen once (the first 64 of them).
  uint64_t sent = 0;
  size_t i = 0;
  // A handler's "Connection: keep-alive" goes out (event streams set it for
  // the proxies and browsers that look for it); the other values are the
  // server's to decide.
  bool asks_keep_alive = false;
  for (const auto& [name, values] : h.fields()) {
    bool ok = Sent(name);
    if (ok && i < 64) sent |= uint64_t{1} << i;
    ++i;
    if (!ok) {
      if (name == "Connection") {
        for (const auto& v : values) asks_keep_alive = asks_keep_alive || EqualFoldAscii(v, "keep-alive");
      }
      continue;
    }
    if (name == "Date") has_date = true;
    for (const auto& v : values) size += name.size() + 2 + v.size() + 2;
  }
  // Date, the framing field, the connection field and the blank line.
  size += 64 + 48 + 32 + 2;
  std::string out;
  out.resize(size);
  char* p = out.data();
  p = Put(p, "HTTP/1.1 ");
  p = Put(p, code);
  *p++ = ' ';
  if (text.empty()) {
    p = Put(p, "status code ");
    p = Put(p, code);
  } else {
    p = Put(p, text);
  }
  p = Put(p, "\r\n");
  i = 0;
  for (const auto& [name, values] : h.fields()) {
    bool ok = i < 64 ? (sent >> i & 1) != 0 : Sent(name);
    ++i;
    if (!ok) continue;
    for (const auto& v : values) {
      p = Put(p, name);
      p = Put(p, ": ");
      // CR or LF would end the field early: blanks instead.
      for (char c : v) *p++ = c == '\r' || c == '\n' ? ' ' : c;
      p = Put(p, "\r\n");
    }
  }
  if (!has_date) {
    p = Put(p, "Date: ");
    p = Put(p, DateNow());
    p = Put(p, "\r\n");
  }
  switch (framing) {
    case Framing::kLength: {
      p = Put(p, "Content-Length: ");
      p = std::to_chars(p, p + 24, length).ptr;
      p = Put(p, "\r\n");
      break;
    }
    case Framing::kChunked:
      p = Put(p, "Transfer-Encoding: chunked\r\n");
      break;
    case Framing::kClose:
    case Framing::kNone:
      break;
  }
  if (close) {
    p = Put(p, "Connection: close\r\n");
  } else if (keep_alive_10 || asks_keep_alive) {
    p = Put(p, "Connection: keep-alive\r\n");
  }
  p = Put(p, "\r\n");
  out.resize(static_cast<size_t>(p - out.data()));
  return out;
}

void AppendChunk(std::string& out, std::string_view data) {
  if (data.empty()) return;
  char hex[24];
  int n = std::snprintf(hex, sizeof hex, "%zx\r\n", data.size());
  out.append(hex, static_cast<size_t>(n));
  out.append(data);
  out += "\r\n";
}

std::string SimpleReply(int status, Header h, bool close) {
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  h.Set("Content-Type", "text/plain; charset=utf-8");
  std::string out = BuildHead(status, h, Framing::kLength, body.size(), close, false);
  out += body;
  return out;
}

namespace {

// A body over the bytes read before the handler ran.
class BufferBody : public Body {
 public:
  explicit BufferBody(std::string data) : data_(std::move(data)) {}
  size_t Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    // Read to the end, the bytes are the handler's copy's alone: a large
    // body is not held twice while the handler works on it.
    if (pos_ == data_.size() && data_.capacity() > kKeptBytes) {
      std::string().swap(data_);
      pos_ = 0;
    }
    return k;
  }

 private:
  static constexpr size_t kKeptBytes = 64 << 10;
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

std::shared_ptr<Body> NewBufferBody(std::string data) { return std::make_shared<BufferBody>(std::move(data)); }

struct RequestParser::Impl {
  bhttp::request_parser<bhttp::string_body> p;
};

RequestParser::RequestParser(uint32_t max_header_bytes, int64_t max_body_bytes) : impl_(std::make_unique<Impl>()) {
  impl_->p.header_limit(max_header_bytes);
  impl_->p.body_limit(static_cast<uint64_t>(std::max<int64_t>(0, max_body_bytes)));
  impl_->p.eager(true);
}

RequestParser::~RequestParser() = default;

void RequestParser::Fail(int status) {
  state_ = State::kError;
  error_status_ = status;
}

void RequestParser::CheckHeader() {
  const auto& msg = impl_->p.get();
  // One Host, holding only what a host can: anything else is how a request
  // is made to mean one thing here and another to a proxy in front.
  size_t hosts = msg.count(bhttp::field::host);
  if (hosts > 1) return Fail(400);
  if (hosts == 1 && !ValidHost(msg[bhttp::field::host])) return Fail(400);
  if (msg.version() >= 11 && (hosts == 0 || msg[bhttp::field::host].empty())) return Fail(400);
  if (msg.count(bhttp::field::transfer_encoding) > 0) {
    std::vector<std::string> values;
    for (const auto& f : msg) {
      if (f.name() == bhttp::field::transfer_encoding) values.emplace_back(f.value());
    }
    if (int st = CheckTransferEncoding(values); st != 0) return Fail(st);
  }
  state_ = State::kBody;
}

size_t RequestParser::Feed(std::string_view data) {
  if (state_ == State::kDone || state_ == State::kError) return 0;
  auto& p = impl_->p;
  size_t used = 0;
  try {
    for (;;) {
      boost::system::error_code ec;
      size_t n = p.put(boost::asio::const_buffer(data.data() + used, data.size() - used), ec);
      used += n;
      if (ec && ec != bhttp::error::need_more) {
        if (ec == bhttp::error::header_limit) {
          Fail(431);
        } else if (ec == bhttp::error::body_limit) {
          Fail(413);
        } else {
          Fail(400);
        }
        return used;
      }
      if (state_ == State::kHeader && p.is_header_done()) {
        CheckHeader();
        if (state_ == State::kError) return used;
      }
      if (p.is_done()) {
        state_ = State::kDone;
        return used;
      }
      if (ec || n == 0 || used == data.size()) return used;
    }
  } catch (const std::length_error&) {
    // A single field past what the parser can hold.
    Fail(431);
  } catch (...) {
    Fail(400);
  }
  return used;
}

bool RequestParser::expects_continue() const {
  return boost::beast::iequals(impl_->p.get()[bhttp::field::expect], "100-continue");
}
bool RequestParser::keep_alive() const { return impl_->p.get().keep_alive(); }
bool RequestParser::http10() const { return impl_->p.get().version() == 10; }
size_t RequestParser::body_bytes() const { return impl_->p.get().body().size(); }

Status RequestParser::Take(Request& r) {
  auto& msg = impl_->p.get();
  r.method = std::string(msg.method_string());
  VELNOR_RETURN_IF_ERROR(SetRequestTarget(r, msg.target()));
  r.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : msg) {
    std::string_view name = f.name_string();
    if (f.name() == bhttp::field::host) {
      r.host = std::string(f.value());
      continue;
    }
    r.header.Add(name, f.value());
  }
  r.content_length = msg.chunked() ? -1 : static_cast<int64_t>(msg.body().size());
  r.body = std::make_shared<BufferBody>(std::move(msg.body()));
  return Ok();
}

}  // namespace velnor::core::http::wire
