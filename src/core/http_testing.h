// In-memory requests and response recorders, so handlers and middleware can
// be tested without sockets.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"

namespace velnor::core::http::testing {

// A body over a string.
class StringBody : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  size_t Read(char* buf, size_t n) override;
  void Close() override { closed_ = true; }
  bool closed() const { return closed_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// A request as the server would hand it to a handler: target parsed,
// remote_addr "192.0.2.1:1234", Host "example.com", body never null.
// Aborts on an unparsable target (tests only).
Request NewRequest(std::string_view method, std::string_view target, std::string body = "");

class RecordedStream;

// Records what a handler writes. Header values written before the first
// WriteHeader/Write are snapshotted into sent_header, as a client would see.
class ResponseRecorder : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  size_t Write(std::string_view data) override;
  void Flush() override { flushed = true; }
  std::shared_ptr<ResponseStream> Detach() override;

  // The stream returned by Detach, or nullptr.
  std::shared_ptr<RecordedStream> stream() const { return stream_; }

  int code = 200;
  bool wrote_header = false;
  bool flushed = false;
  std::string body;
  Header sent_header;

 private:
  Header header_;
  std::shared_ptr<RecordedStream> stream_;
};

// A detached response kept in memory. Thread-safe.
class RecordedStream : public ResponseStream {
 public:
  RecordedStream(Header initial, int status);
  ~RecordedStream() override;

  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string data) override;
  void Close() override;
  bool Closed() const override;
  Context context() const override { return ctx_.ctx; }
  void SetWriteTimeout(Duration d) override { write_timeout_ = d; }
  // Work runs at once on the caller's thread; nothing is ever buffered, so
  // OnDrained calls fn at once too.
  bool Run(std::function<void()> work) override;
  size_t Buffered() const override { return 0; }
  void OnDrained(std::function<void()> fn) override { fn(); }

  // Ends the stream as a client that went away would.
  void ClientGone();
  // Everything written so far.
  std::string data() const;
  int status() const;
  bool closed_by_handler() const;
  Duration write_timeout() const { return write_timeout_; }

 private:
  mutable std::mutex mu_;
  Header header_;
  int status_;
  bool wrote_header_ = false;
  std::string data_;
  bool ended_ = false;
  bool closed_by_handler_ = false;
  Duration write_timeout_;
  CancelableContext ctx_;
};

}  // namespace velnor::core::http::testing
