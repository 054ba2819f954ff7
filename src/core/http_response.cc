/*
 * Carries a response from a worker to its connection. A handler's output gathers in ServerWriter,
 * which builds the complete answer after the handler returns, flushes it in pieces through the
 * blocking WriteFromWorker, or detaches it into a StreamImpl. The stream is a queue between
 * threads: writers add pieces and wake the connection, which calls Take and later Written, and
 * Written lets waiting writers and drain callbacks go on. mu_ guards the queue, its byte count and
 * the end reason; cancellation, Abort and callbacks run after it is released. Byte budgets bound
 * the request bodies held in memory.
 */
#include "core/http_response.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace velnor::core::http::internal {

using wire::BodyAllowed;
using wire::Framing;

// Counts n only if it fits: with a limit of 100 and 90 used, taking 20 fails and 10 succeeds. When
// another thread changes used_ first, compare_exchange_weak reloads cur and the limit is tested
// again. A limit of 0 or less refuses nothing, yet the bytes are still counted, so Give stays
// balanced.
bool ByteBudget::TryTake(int64_t n) {
  int64_t cur = used_.load(std::memory_order_relaxed);
  do {
    if (limit_ > 0 && cur + n > limit_) return false;
  } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

BudgetHold& BudgetHold::operator=(BudgetHold&& o) noexcept {
  if (this != &o) {
    Release();
    a_ = std::move(o.a_);
    b_ = std::move(o.b_);
    held_ = std::exchange(o.held_, 0);
  }
  return *this;
}

bool BudgetHold::GrowTo(int64_t total) {
  // Only the difference is taken: growing from 4096 to 10000 asks each budget for 5904. If the
  // second refuses, the first gets its 5904 back. A smaller total leaves the hold as it is.
  int64_t more = total - held_;
  if (more <= 0) return true;
  if (a_ && !a_->TryTake(more)) return false;
  if (b_ && !b_->TryTake(more)) {
    if (a_) a_->Give(more);
    return false;
  }
  held_ = total;
  return true;
}

void BudgetHold::Release() {
  if (held_ == 0) return;
  if (a_) a_->Give(held_);
  if (b_) b_->Give(held_);
  held_ = 0;
}

// The pool and the body budget read the member opts, since o has been moved from by then; opts
// must stay declared before them.
ServerCore::ServerCore(Handler h, ServerOptions o)
    : handler(std::move(h)),
      opts(std::move(o)),
      pool(WorkerPool::Options{opts.max_workers, opts.max_queued_requests, opts.worker_idle_timeout}),
      body_budget(std::make_shared<ByteBudget>(opts.max_server_body_bytes)) {}

void RunHandler(Exchange& ex, ResponseWriter& w) {
  try {
    ex.core->handler(w, ex.req);
  } catch (const AbortHandler&) {
    // AbortHandler is a deliberate abort, so unlike the other exceptions it is not logged.
    ex.aborted = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: panic serving %s: %s\n", ex.req.remote_addr.c_str(), e.what());
    ex.aborted = true;
  } catch (...) {
    std::fprintf(stderr, "http: panic serving %s\n", ex.req.remote_addr.c_str());
    ex.aborted = true;
  }
}

bool SendFromWorker(Exchange& ex, ServerWriter& w, ConnBase& c) {
  if (ex.aborted || w.detached() || w.sent_head() || w.failed() || !c.CanSendNow()) return false;
  bool close = !ex.keep_alive || c.MustClose() || w.AsksClose();
  ex.out = w.BuildComplete(close, &ex.body);
  ex.close_after = close;
  ex.prebuilt = true;
  // The socket may take less than out and body together; sent tells the connection where to go on.
  ex.sent = c.SendNow(ex.out, ex.body);
  return true;
}

// ------------------------------------------------------------ stream

StreamImpl::StreamImpl(const std::shared_ptr<Exchange>& ex, Header h, int status, bool headers_sent, Framing framing)
    : cancel_(ex->ctx.cancel),
      conn_(ex->conn),
      core_(ex->core),
      h2_id_(ex->h2_id),
      ctx_(ex->ctx.ctx),
      header_(std::move(h)),
      status_(status),
      headers_sent_(headers_sent),
      framing_(framing),
      limit_(ex->core->opts.stream_buffer_bytes),
      write_timeout_(ex->core->opts.stream_write_timeout) {}

void StreamImpl::WriteHeader(int status) {
  std::lock_guard lock(mu_);
  if (wrote_status_ || headers_sent_ || reason_ != EndReason::kNone) return;
  wrote_status_ = true;
  status_ = status;
}

bool StreamImpl::Write(std::string data) { return WriteShared(std::make_shared<const std::string>(std::move(data))); }

bool StreamImpl::WriteShared(std::shared_ptr<const std::string> data) { return WriteSharedAll({&data, 1}); }

bool StreamImpl::WriteSharedAll(std::span<const std::shared_ptr<const std::string>> data) {
  for (const auto& d : data) {
    if (!d) return false;
  }
  std::vector<std::function<void()>> drained;
  {
    std::lock_guard lock(mu_);
    if (reason_ != EndReason::kNone || close_requested_) return false;
    for (const auto& d : data) {
      // The limit bounds what waits behind unsent bytes: a piece queued on
      // an empty stream is taken whatever its size (one frame of a long list).
      if (queued_ > 0 && queued_ + d->size() > limit_) {
        // With a limit of 100, a 150-byte piece enters an empty stream, but one more byte behind
        // it ends the stream. Pieces of this call queued before the overflow stay in queue_.
        reason_ = EndReason::kOverflow;
        drained.swap(drained_);
        break;
      }
      queued_ += d->size();
      queue_.push_back(d);
    }
  }
  Dispatch(std::move(drained));
  if (Ended()) {
    // The reader is too slow: this stream ends now, the server goes on.
    cancel_();
    if (auto c = conn_.lock()) c->Abort(h2_id_);
    return false;
  }
  if (!data.empty()) WakeConn();
  return true;
}

void StreamImpl::Close() {
  {
    std::lock_guard lock(mu_);
    if (close_requested_ || reason_ != EndReason::kNone) return;
    close_requested_ = true;
  }
  WakeConn();
}

bool StreamImpl::Closed() const {
  std::lock_guard lock(mu_);
  return close_requested_ || reason_ != EndReason::kNone;
}

void StreamImpl::SetWriteTimeout(Duration d) {
  std::lock_guard lock(mu_);
  write_timeout_ = d;
}

bool StreamImpl::Run(std::function<void()> work) {
  if (Ended()) return false;
  return core_->pool.Submit(std::move(work));
}

size_t StreamImpl::Buffered() const {
  std::lock_guard lock(mu_);
  return queued_;
}

void StreamImpl::OnDrained(std::function<void()> fn) {
  std::vector<std::function<void()>> drained;
  {
    std::lock_guard lock(mu_);
    // Registered and tested under one lock, so the last Written cannot slip in between and leave
    // fn waiting. On an empty or ended stream fn is dispatched at once.
    drained_.push_back(std::move(fn));
    if (queued_ == 0 || reason_ != EndReason::kNone) drained.swap(drained_);
  }
  Dispatch(std::move(drained));
}

void StreamImpl::Dispatch(std::vector<std::function<void()>> fns) {
  for (auto& fn : fns) {
    // The closure given to Submit shares fn, so it can still be called here when the pool refuses.
    // As it may then run on the calling thread and use the stream, mu_ must not be held: it is not
    // recursive.
    auto shared = std::make_shared<std::function<void()>>(std::move(fn));
    // Late in shutdown the workers are gone; the callback then runs here.
    if (!core_->pool.Submit([shared] { (*shared)(); })) (*shared)();
  }
}

bool StreamImpl::WriteWait(std::string data) {
  {
    std::unique_lock lock(mu_);
    // queued_ falls only in Written, so this waits for bytes to be written, not just taken. A
    // write timeout of 0 or less waits without a bound.
    auto ready = [&] { return queued_ == 0 || reason_ != EndReason::kNone; };
    if (write_timeout_.count() > 0) {
      if (!drained_cv_.wait_for(lock, std::chrono::nanoseconds(write_timeout_.count()), ready)) {
        // End locks mu_ itself, so it must be released first.
        lock.unlock();
        End(EndReason::kWriteFailed);
        if (auto c = conn_.lock()) c->Abort(h2_id_);
        return false;
      }
    } else {
      drained_cv_.wait(lock, ready);
    }
    if (reason_ != EndReason::kNone || close_requested_) return false;
    queued_ += data.size();
    queue_.push_back(std::make_shared<const std::string>(std::move(data)));
  }
  WakeConn();
  return true;
}

StreamImpl::Batch StreamImpl::Take() {
  std::lock_guard lock(mu_);
  Batch b;
  b.data.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  // queued_ is left alone: after taking 300 bytes Buffered still says 300 until Written(300), so
  // the limit also covers bytes being written.
  queue_.clear();
  b.close = close_requested_;
  b.reason = reason_;
  b.timeout = write_timeout_;
  for (auto& d : b.data) b.bytes += d->size();
  return b;
}

void StreamImpl::Written(size_t n) {
  std::vector<std::function<void()>> drained;
  {
    std::lock_guard lock(mu_);
    queued_ -= n;
    if (queued_ == 0) {
      drained.swap(drained_);
      drained_cv_.notify_all();
    }
  }
  Dispatch(std::move(drained));
}

void StreamImpl::End(EndReason reason) {
  std::vector<std::function<void()>> drained;
  {
    std::lock_guard lock(mu_);
    if (reason_ == EndReason::kNone) reason_ = reason;
    drained.swap(drained_);
    drained_cv_.notify_all();
  }
  cancel_();
  Dispatch(std::move(drained));
}

bool StreamImpl::Ended() const {
  std::lock_guard lock(mu_);
  return reason_ != EndReason::kNone;
}

int StreamImpl::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void StreamImpl::WakeConn() {
  if (auto c = conn_.lock()) c->Wake();
}

// ------------------------------------------------------------ HTTP/1 writer

void ServerWriter::WriteHeader(int status) {
  if (wrote_header_ || detached_) return;
  wrote_header_ = true;
  status_ = status;
  // Every 503 is an outage or a shed load: the client may come back.
  if (status == 503 && !header_.Has("Retry-After")) header_.Set("Retry-After", "1");
}

size_t ServerWriter::Write(std::string_view data) {
  if (detached_ || failed_) return 0;
  if (!wrote_header_) WriteHeader(200);
  if (!BodyAllowed(status_)) return 0;
  written_ += data.size();
  if (ex_->head) {
    // A HEAD reply sends no body: the first 512 bytes are kept for guessing the type, and written_
    // counts the length to announce.
    if (sniff_.size() < 512) sniff_.append(data.substr(0, 512 - sniff_.size()));
    return data.size();
  }
  body_.append(data);
  // Large bodies go out in pieces instead of piling up in memory.
  if (body_.size() >= kStreamThreshold) {
    Flush();
    if (failed_) return 0;
  }
  return data.size();
}

size_t ServerWriter::WriteOwned(std::string data) {
  // A body handed over whole is kept as it is, neither copied nor cut into
  // pieces: its bytes exist once either way.
  if (detached_ || failed_ || ex_->head || sent_head_ || !body_.empty()) return Write(data);
  if (!wrote_header_) WriteHeader(200);
  if (!BodyAllowed(status_)) return 0;
  written_ += data.size();
  body_ = std::move(data);
  return body_.size();
}

void ServerWriter::Flush() {
  // On the I/O thread a flush would wait for that very thread: the answer
  // goes out whole when the handler returns.
  if (detached_ || failed_ || ex_->head || ex_->req.on_io_thread) return;
  if (!wrote_header_) WriteHeader(200);
  std::string out;
  if (!sent_head_) {
    // The type must be settled before the head is built, and header changes made after this first
    // flush no longer reach the client.
    PrepareTypes(body_);
    framing_ = ChooseStreamingFraming();
    out = wire::BuildHead(status_, header_, framing_, promised_length_, framing_ == Framing::kClose, false);
    sent_head_ = true;
  }
  if (framing_ == Framing::kChunked) {
    wire::AppendChunk(out, body_);
  } else {
    out += body_;
  }
  body_.clear();
  if (out.empty()) return;
  if (!conn_->WriteFromWorker(std::move(out))) failed_ = true;
}

std::shared_ptr<ResponseStream> ServerWriter::Detach() {
  if (detached_) return nullptr;
  detached_ = true;
  Framing f = sent_head_ ? framing_ : Framing::kNone;
  // The headers move to the stream: a copy would stay with this writer for
  // the stream's whole life.
  asks_close_ = header_.Get("Connection") == "close";
  auto s = std::make_shared<StreamImpl>(ex_, std::move(header_), wrote_header_ ? status_ : 200, sent_head_, f);
  if (!body_.empty()) s->Write(std::exchange(body_, {}));
  ex_->stream = s;
  return s;
}

void ServerWriter::PrepareTypes(std::string_view first) {
  std::string_view sample = ex_->head ? std::string_view(sniff_) : first;
  if (!header_.Has("Content-Type") && BodyAllowed(status_) && !sample.empty() && !header_.Has("Transfer-Encoding")) {
    header_.Set("Content-Type", DetectContentType(sample));
  }
}

std::string ServerWriter::BuildComplete(bool close, std::string* body) {
  int st = status();
  PrepareTypes(body_);
  std::string out;
  if (!BodyAllowed(st)) {
    out = wire::BuildHead(st, header_, Framing::kNone, 0, close, ex_->keep_alive_10);
  } else if (ex_->head) {
    // A HEAD reply announces the length the body would have had.
    std::string cl = header_.Get("Content-Length");
    // Counted bytes win over the handler's header: with 500 written, 500 is announced; with
    // nothing written and a Content-Length of 1234, 1234; with neither, the framing is kNone.
    Framing f = (written_ > 0 || !cl.empty()) ? Framing::kLength : Framing::kNone;
    size_t len = written_ > 0 ? written_ : static_cast<size_t>(std::atoll(cl.c_str()));
    out = wire::BuildHead(st, header_, f, len, close, ex_->keep_alive_10);
  } else {
    out = wire::BuildHead(st, header_, Framing::kLength, body_.size(), close, ex_->keep_alive_10);
    // Given a body string, 65536 bytes or more move there and only the head is returned; a shorter
    // body, or one of any size without that string, is appended to the head.
    if (body != nullptr && body_.size() >= kOwnedBodyApart) {
      *body = std::move(body_);
      body_.clear();
    } else {
      out += body_;
    }
  }
  return out;
}

std::string ServerWriter::BuildTail() {
  std::string out;
  if (framing_ == Framing::kChunked) {
    wire::AppendChunk(out, body_);
    // The zero-size chunk ends a chunked body; without it the client would keep waiting for more.
    out += "0\r\n\r\n";
  } else {
    out += body_;
  }
  body_.clear();
  return out;
}

Framing ServerWriter::ChooseStreamingFraming() {
  if (!BodyAllowed(status_)) return Framing::kNone;
  std::string cl = header_.Get("Content-Length");
  // At most 18 digits always fit a 64-bit integer, so stoll cannot throw. "1048576" is taken as
  // the length, while "12a" or a 19-digit number falls through to the choices below.
  if (!cl.empty() && cl.find_first_not_of("0123456789") == std::string::npos && cl.size() < 19) {
    promised_length_ = static_cast<size_t>(std::stoll(cl));
    return Framing::kLength;  // the handler promised the length; bytes go out as they are
  }
  // HTTP/1.0 knows no chunks, so closing the connection marks the end of the body.
  if (ex_->http10) return Framing::kClose;
  return Framing::kChunked;
}

}  // namespace velnor::core::http::internal
