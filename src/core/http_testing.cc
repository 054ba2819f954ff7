/*
 * In-memory request bodies, responses and streams for exercising handlers without a socket.
 * ResponseRecorder keeps what a handler writes, and Detach hands its headers and status to a
 * RecordedStream, which gathers later output under a mutex. A stream ends once, through Close or
 * ClientGone, and ending it cancels its context.
 */
#include "core/http_testing.h"

#include <cstdlib>
#include <cstring>

namespace velnor::core::http::testing {

size_t StringBody::Read(char* buf, size_t n) {
  // Once pos_ reaches the size, k is 0 and further reads report the end.
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Request NewRequest(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.method = std::string(method);
  if (!SetRequestTarget(r, target)) std::abort();
  r.host = "example.com";
  r.header.Set("Host", "example.com");
  r.remote_addr = "192.0.2.1:1234";
  // The size must be taken before the next line moves body away.
  r.content_length = static_cast<int64_t>(body.size());
  r.body = std::make_shared<StringBody>(std::move(body));
  return r;
}

void ResponseRecorder::WriteHeader(int status) {
  if (wrote_header) return;
  wrote_header = true;
  code = status;
  // The copy freezes the headers at this point; later changes through header() do not show in
  // sent_header.
  sent_header = header_;
}

size_t ResponseRecorder::Write(std::string_view data) {
  if (!wrote_header) WriteHeader(200);
  body.append(data);
  return data.size();
}

std::shared_ptr<ResponseStream> ResponseRecorder::Detach() {
  if (stream_) return nullptr;
  // A status of 0 means no header was written yet: the stream then starts at 200 but still accepts
  // one WriteHeader.
  stream_ = std::make_shared<RecordedStream>(header_, wrote_header ? code : 0);
  return stream_;
}

RecordedStream::RecordedStream(Header initial, int status)
    : header_(std::move(initial)), status_(status == 0 ? 200 : status), wrote_header_(status != 0),
      ctx_(WithCancel(Context::Background())) {}

RecordedStream::~RecordedStream() { ctx_.cancel(); }

void RecordedStream::WriteHeader(int status) {
  std::lock_guard lock(mu_);
  if (wrote_header_ || ended_) return;
  wrote_header_ = true;
  status_ = status;
}

bool RecordedStream::Write(std::string data) {
  std::lock_guard lock(mu_);
  if (ended_) return false;
  // The first write fixes the status, so a later WriteHeader is ignored.
  wrote_header_ = true;
  data_ += data;
  return true;
}

void RecordedStream::Close() {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    closed_by_handler_ = true;
  }
  // Cancelling after mu_ is released lets code that reacts to it call Closed or Write.
  ctx_.cancel();
}

bool RecordedStream::Closed() const {
  std::lock_guard lock(mu_);
  return ended_;
}

bool RecordedStream::Run(std::function<void()> work) {
  if (Closed()) return false;
  // Runs on the calling thread without mu_ held, so work may itself write to or close the stream.
  work();
  return true;
}

void RecordedStream::ClientGone() {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
  }
  ctx_.cancel();
}

std::string RecordedStream::data() const {
  std::lock_guard lock(mu_);
  return data_;
}

int RecordedStream::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

bool RecordedStream::closed_by_handler() const {
  std::lock_guard lock(mu_);
  return closed_by_handler_;
}

}  // namespace velnor::core::http::testing
