// Test doubles of the hybrid handshake: an in-memory duplex byte pipe with
// deadlines, and a connection pair whose streams are such pipes.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "mesh/hybrid.h"

namespace velnor::mesh::hybrid::testing {

// One direction of a pipe.
struct PipeBuffer {
  Mutex mu;
  CondVar cv;
  std::string data GUARDED_BY(mu);
  // Bytes still in data stay readable after this is set.
  bool closed GUARDED_BY(mu) = false;
  std::string written_log GUARDED_BY(mu);  // everything ever written
};

// Locks one buffer at a time, so traffic in one direction does not hold up the other.
class PipeEnd : public Stream {
 public:
  PipeEnd(std::shared_ptr<PipeBuffer> in, std::shared_ptr<PipeBuffer> out) : in_(std::move(in)), out_(std::move(out)) {}

  // Blocks until bytes arrive, the writer closes or the deadline passes. The deadline matters only
  // while the buffer is empty, so bytes already there are returned even after it.
  Result<size_t> Read(char* buf, size_t n) override {
    MutexLock l(in_->mu);
    while (in_->data.empty() && !in_->closed) {
      int64_t deadline = deadline_mono_;
      if (deadline == 0) {
        in_->cv.Wait(in_->mu);
      } else if (!in_->cv.WaitUntil(in_->mu, deadline) && MonotonicNanos() >= deadline) {
        return Fail("i/o timeout");
      }
    }
    // Empty here means closed and drained, reported as a read of 0 bytes.
    if (in_->data.empty()) return size_t{0};
    size_t k = std::min(n, in_->data.size());
    in_->data.copy(buf, k);
    in_->data.erase(0, k);
    return k;
  }
  // Does not wait for the reader: the buffer grows as needed and the deadline plays no part.
  Status Write(std::string_view d) override {
    MutexLock l(out_->mu);
    if (out_->closed) return Fail("write on closed pipe");
    out_->data.append(d);
    out_->written_log.append(d);
    out_->cv.SignalAll();
    return Ok();
  }
  Status Close() override {
    MutexLock l(out_->mu);
    out_->closed = true;
    out_->cv.SignalAll();
    return Ok();
  }
  // Adds the span left until t to the monotonic clock; 0 stands for no deadline. A Read already
  // waiting is not woken to see the change.
  void SetDeadline(Time t) override {
    deadline_mono_ = t.IsZero() ? 0 : MonotonicNanos() + t.Sub(SystemClock().Now()).count();
  }

 private:
  std::shared_ptr<PipeBuffer> in_, out_;
  int64_t deadline_mono_ = 0;  // set before the reads, by the reading thread
};

// The ends hold the buffers crossed and share their ownership, so they outlive the Pipe, while a
// test can still look into written_log through it.
struct Pipe {
  std::shared_ptr<PipeBuffer> a_to_b = std::make_shared<PipeBuffer>();
  std::shared_ptr<PipeBuffer> b_to_a = std::make_shared<PipeBuffer>();
  std::unique_ptr<PipeEnd> a() { return std::make_unique<PipeEnd>(b_to_a, a_to_b); }
  std::unique_ptr<PipeEnd> b() { return std::make_unique<PipeEnd>(a_to_b, b_to_a); }
};

// A connection with one pre-made stream and a fixed exporter value.
class FakeConnection : public Connection {
 public:
  FakeConnection(std::unique_ptr<Stream> stream, std::string binding)
      : stream_(std::move(stream)), binding_(std::move(binding)) {}

  Result<std::unique_ptr<Stream>> AcceptStream(const Context&) override { return Take(); }
  Result<std::unique_ptr<Stream>> OpenStreamSync(const Context&) override { return Take(); }
  // Records its arguments before it can fail, so a test can check them either way. The result is
  // shorter than n when binding_ is.
  Result<std::string> ExportKeyingMaterial(std::string_view label, std::string_view context, size_t n) override {
    last_label = std::string(label);
    last_context = std::string(context);
    if (binding_.empty()) return Fail("no keying material");
    return binding_.substr(0, n);
  }

  std::string last_label, last_context;

 private:
  Result<std::unique_ptr<Stream>> Take() {
    if (!stream_) return Fail("no stream");
    // The move leaves stream_ null, so a second accept or open fails.
    return std::move(stream_);
  }
  std::unique_ptr<Stream> stream_;
  std::string binding_;
};

}  // namespace velnor::mesh::hybrid::testing
