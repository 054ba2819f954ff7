/*
 * Serves the HTTP/2 side of one connection through an nghttp2 session that does no I/O itself:
 * Receive takes the peer's bytes, Process acts on what they brought, and TakeOutput returns the
 * bytes to send. During Receive the callbacks gather each request in an H2Stream, and a complete
 * one is queued for Process, which hands it to the worker pool with an H2Writer. Worker and
 * session share an Exchange, whose done flag and stream tell Process whether the handler has ended
 * or only begun to send. Responses wait in H2Stream::out until nghttp2 asks for them, so nothing
 * submitted leaves before the next TakeOutput.
 */
#include "core/http2_session.h"

#include <nghttp2/nghttp2.h>

#include <cstring>

#include "base/strings.h"

namespace velnor::core::http::internal {

using wire::BodyAllowed;
using wire::Framing;

namespace {

// 1 MiB: once this much is held, Write flushes by itself. The response then goes out through a
// stream and carries no content-length, since its total is not yet known.
constexpr size_t kFlushThreshold = 1 << 20;

// The writer of an HTTP/2 request. The response is kept until the handler
// returns, detaches or flushes; from the first flush on, its bytes go out
// through a stream as they are written, one piece held at a time.
class H2Writer : public ResponseWriter {
 public:
  explicit H2Writer(std::shared_ptr<Exchange> ex) : ex_(std::move(ex)) {}
  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (wrote_header_ || detached_ || stream_) return;
    wrote_header_ = true;
    status_ = status;
    if (status == 503 && !header_.Has("Retry-After")) header_.Set("Retry-After", "1");
  }
  size_t Write(std::string_view data) override {
    if (detached_ || failed_) return 0;
    if (!wrote_header_) WriteHeader(200);
    if (!BodyAllowed(status_)) return 0;
    // Counts bytes that a HEAD response drops too, because H2Session::Finish derives the
    // content-length from it.
    written_ += data.size();
    // A HEAD response keeps only enough for DetectContentType. Three writes of 300 bytes leave 600
    // in body_ (the third is dropped) and 900 in written_.
    if (body_.size() < 512 || !ex_->head) body_.append(data);
    if (!ex_->head && body_.size() >= kFlushThreshold) {
      Flush();
      if (failed_) return 0;
    }
    return data.size();
  }
  void Flush() override {
    if (detached_ || failed_ || ex_->head) return;
    // This fixes the status even when nothing is sent: after a Flush with an empty body, a later
    // WriteHeader(404) is ignored.
    if (!wrote_header_) WriteHeader(200);
    if (!stream_) {
      if (body_.empty()) return;
      stream_ = std::make_shared<StreamImpl>(ex_, header_, status_, false, Framing::kNone);
      ex_->stream = stream_;
      // The handler is still running, so done is false and Process adopts the stream instead of
      // finishing the response. ex_->stream must be set before this call, as Process looks for it
      // there.
      if (auto c = ex_->conn.lock()) c->HandlerDone(ex_->h2_id);
    }
    // A false from WriteWait is final: failed_ stays set and later writes return 0, which tells
    // the handler to stop.
    if (!body_.empty() && !stream_->WriteWait(std::exchange(body_, {}))) failed_ = true;
  }
  std::shared_ptr<ResponseStream> Detach() override {
    if (detached_) return nullptr;
    detached_ = true;
    if (stream_) return stream_;
    auto s = std::make_shared<StreamImpl>(ex_, header_, wrote_header_ ? status_ : 200, false, Framing::kNone);
    // Bytes written before Detach are queued first, so they precede whatever the caller writes to
    // the stream.
    if (!body_.empty()) s->Write(std::exchange(body_, {}));
    ex_->stream = s;
    return s;
  }
  // After the handler returned, on its worker: a flushed response is
  // finished through its stream.
  void Finish() {
    // An unflushed response stays in body_ for H2Session::Finish, which knows its full length. A
    // detached one is closed by whoever holds its stream.
    if (!stream_ || detached_) return;
    if (!failed_ && !body_.empty()) failed_ = !stream_->WriteWait(std::exchange(body_, {}));
    stream_->Close();
  }

  bool detached() const { return detached_; }
  int status() const { return wrote_header_ ? status_ : 200; }
  Header& headers() { return header_; }
  std::string& body() { return body_; }
  size_t written() const { return written_; }

 private:
  std::shared_ptr<Exchange> ex_;
  Header header_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool detached_ = false;
  bool failed_ = false;
  std::shared_ptr<StreamImpl> stream_;
  std::string body_;
  size_t written_ = 0;
};

}  // namespace

// One HTTP/2 stream of a connection.
struct H2Stream {
  int32_t id = 0;
  Request req;
  std::string body;
  BudgetHold hold;  // body bytes against the connection's and server's budgets
  // Both read deadlines count from here, the start of the request's header block.
  int64_t start_ns = 0;
  size_t header_bytes = 0;
  bool header_too_large = false;
  bool headers_done = false;
  bool request_done = false;
  bool refused = false;  // reset or answered without a handler
  bool dispatched = false;
  // The response is settled; further handler events for this stream are skipped.
  bool finished = false;
  // The head goes out once: Pump submits it the first time and afterwards only resumes the data.
  bool submitted = false;
  std::shared_ptr<Exchange> ex;
  std::shared_ptr<H2Writer> writer;
  std::shared_ptr<StreamImpl> stream;  // when detached or flushed
  std::string out;                     // response bytes not yet taken by the session
  // Bytes of out before this offset are already in frames. It never passes out.size() and returns
  // to 0 whenever out is cleared.
  size_t out_off = 0;
  bool eof = false;                    // no more bytes after out
};

// The functions nghttp2 calls from within Receive and TakeOutput, with the H2Session as user
// pointer. Those for received frames return 0 even when a request is refused, so trouble on one
// stream does not end the connection.
struct H2Callbacks {
  static H2Session* Self(void* user) { return static_cast<H2Session*>(user); }
  static H2Stream* Find(void* user, int32_t id) {
    auto& m = Self(user)->streams_;
    auto it = m.find(id);
    return it == m.end() ? nullptr : it->second.get();
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Trailers have another category: they open no new stream, and OnHeader adds their fields to
    // the request's header.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_unique<H2Stream>();
    st->id = frame->hd.stream_id;
    st->start_ns = MonotonicNanos();
    H2Session* s = Self(user);
    st->hold = BudgetHold(s->conn_budget_, s->core_->body_budget);
    s->streams_[st->id] = std::move(st);
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    H2Stream* st = Find(user, frame->hd.stream_id);
    if (st == nullptr || st->header_too_large) return 0;
    // Counted as the header list size of RFC 9113.
    st->header_bytes += namelen + valuelen + 32;
    // A "host" field with an 11-byte value adds 4 + 11 + 32 = 47. The sum runs over the whole
    // request, not one field.
    if (st->header_bytes > Self(user)->core_->opts.max_header_bytes) {
      // Later fields are dropped, but nghttp2 must still decode them, because all streams share
      // the connection's header compression state. The 431 waits for the end of the block, in
      // OnFrame.
      st->header_too_large = true;
      return 0;
    }
    Request& r = st->req;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      r.method = std::string(v);
    } else if (n == ":path") {
      r.request_uri = std::string(v);
    } else if (n == ":authority") {
      r.host = std::string(v);
    } else if (n == "host") {
      // Pseudo-header fields come first, so :authority wins over host. Either way host stays out
      // of r.header.
      if (r.host.empty()) r.host = std::string(v);
    } else if (!n.starts_with(":")) {
      r.header.Add(n, v);
    }
    return 0;
  }

  static int OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    H2Session* s = Self(user);
    H2Stream* st = Find(user, id);
    if (st == nullptr || st->refused) return 0;
    size_t total = st->body.size() + len;
    // The request's own limit is tested first, so a body beyond it takes nothing more from the
    // budgets.
    if (total > static_cast<size_t>(s->core_->opts.max_body_bytes) ||
        !st->hold.GrowTo(static_cast<int64_t>(total))) {
      // REFUSED_STREAM tells the client that the request was not processed and may be retried.
      // That holds here, since a handler starts only after the end of the request.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      st->refused = true;
      st->body.clear();
      st->hold.Release();
      return 0;
    }
    st->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    H2Session* s = Self(user);
    H2Stream* st = Find(user, frame->hd.stream_id);
    if (st == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !st->headers_done) {
      st->headers_done = true;
      if (st->header_too_large && !st->refused) {
        st->refused = true;
        st->body.clear();
        s->Answer(*st, 431, Header());
      }
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      st->request_done = true;
      // Only queued: Process dispatches it outside the nghttp2 callback. A GET without a body gets
      // here with its HEADERS frame, which sets headers_done and request_done in one call.
      if (!st->dispatched && !st->refused) s->ready_.push_back(st->id);
    }
    return 0;
  }

  static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto& m = Self(user)->streams_;
    auto it = m.find(id);
    if (it == m.end()) return 0;
    H2Stream& st = *it->second;
    if (st.stream) st.stream->End(st.eof ? EndReason::kClosed : EndReason::kClientGone);
    // A handler still running learns of the end through its context. Its Exchange and writer
    // outlive the erase, because the pool task holds references to both.
    if (st.ex) st.ex->ctx.cancel();
    m.erase(it);
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    H2Stream* st = Find(user, id);
    if (st == nullptr) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    // length is what nghttp2 can put in this frame. With 20000 bytes in out and a length of 16384,
    // one call takes 16384 and the next 3616, which also carries the EOF flag if eof is set.
    size_t n = std::min(length, st->out.size() - st->out_off);
    std::memcpy(buf, st->out.data() + st->out_off, n);
    st->out_off += n;
    // Counted as written once in a frame, so the stream's buffer limit and
    // drained signal cover what waits for the client's flow-control window.
    if (st->stream && n > 0) st->stream->Written(n);
    if (st->out_off == st->out.size()) {
      st->out.clear();
      st->out_off = 0;
      if (st->eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        // Takes the stream out of sending until Pump resumes it. Returned only when no bytes were
        // copied, as otherwise those would be lost.
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }
};

// The session keeps this as its user pointer, so the object must stay at one address. conn_budget_
// reads core_, which therefore has to be declared before it in the class.
H2Session::H2Session(std::shared_ptr<ServerCore> core, std::weak_ptr<ConnBase> conn, std::string remote,
                     std::optional<TLSState> tls)
    : core_(std::move(core)),
      conn_(std::move(conn)),
      remote_(std::move(remote)),
      tls_(std::move(tls)),
      conn_budget_(std::make_shared<ByteBudget>(core_->opts.max_conn_body_bytes)) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, H2Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, H2Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, H2Callbacks::OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, H2Callbacks::OnFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, H2Callbacks::OnClose);
  nghttp2_session_server_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  // The header list size only informs the client; OnHeader enforces it. The settings are queued
  // here and leave with the first TakeOutput.
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250},
                                 {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, core_->opts.max_header_bytes}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 2);
}

H2Session::~H2Session() {
  EndAll();
  nghttp2_session_del(session_);
}

bool H2Session::Receive(std::string_view data) {
  if (failed_) return false;
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  if (rv < 0) failed_ = true;
  return !failed_;
}

void H2Session::Process(bool closing) {
  // Ids rather than pointers are queued, because a stream may have closed and been erased since.
  for (int32_t id : std::exchange(ready_, {})) {
    auto it = streams_.find(id);
    if (it != streams_.end()) Dispatch(*it->second);
  }
  for (int32_t id : std::exchange(events_, {})) {
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second->finished || !it->second->ex) continue;
    H2Stream& st = *it->second;
    // done is tested before the stream. If a handler flushes and returns before Process runs, its
    // id is queued twice: the first event finishes the response and the second is skipped by
    // finished.
    if (st.ex->done.load()) {
      Finish(st);
    } else if (!st.stream && st.ex->stream) {
      // The handler flushed: its bytes go out while it still runs.
      st.stream = st.ex->stream;
      if (closing) st.stream->End(EndReason::kShutdown);
      Pump(st);
    }
  }
  // Writes to a detached stream leave no id in events_, so every stream is pumped on each pass.
  for (auto& [id, st] : streams_) {
    if (st->stream) {
      if (closing) st->stream->End(EndReason::kShutdown);
      Pump(*st);
    }
  }
  if (closing && !goaway_) {
    // The last processed stream id lets the client see which of its requests were not taken up and
    // can go to another connection.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    goaway_ = true;
  }
}

std::string H2Session::TakeOutput() {
  std::string out;
  for (;;) {
    // p is valid only until the next nghttp2 call, hence the copy. These calls run ReadBody, and
    // OnClose for streams that end, so streams_ may shrink here.
    const uint8_t* p = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &p);
    if (n <= 0) {
      if (n < 0) failed_ = true;
      break;
    }
    out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
  return out;
}

bool H2Session::Alive() const {
  return !failed_ && (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_));
}

// The earliest deadline of the requests still arriving, or 0 when there are none. With timeouts of
// 5 s for headers and 30 s for reading, a stream opened at 100 s is due at 105 s, then at 130 s
// once its headers are complete.
int64_t H2Session::ReadDeadline() const {
  int64_t best = 0;
  const ServerOptions& o = core_->opts;
  for (const auto& [id, st] : streams_) {
    if (st->request_done || st->refused) continue;
    int64_t d = st->start_ns + (st->headers_done ? o.read_timeout : o.read_header_timeout).count();
    if (best == 0 || d < best) best = d;
  }
  return best;
}

bool H2Session::ExpireReads(int64_t now) {
  const ServerOptions& o = core_->opts;
  for (auto& [id, st] : streams_) {
    if (st->request_done || st->refused) continue;
    int64_t d = st->start_ns + (st->headers_done ? o.read_timeout : o.read_header_timeout).count();
    if (d > now) continue;
    // No other frame may come between the parts of a header block, so an unfinished one holds up
    // the whole connection. True reports this to the caller instead of resetting the stream.
    if (!st->headers_done) return true;
    // The reset is only queued. OnClose erases the entry when it is sent, so this loop's iterators
    // stay valid.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    st->refused = true;
    st->body.clear();
    st->hold.Release();
  }
  return false;
}

// No lock guards events_, so calls must not overlap with each other or with Process.
void H2Session::HandlerEvent(int32_t id) { events_.push_back(id); }

// Drops only the session's references: handlers still running keep their Exchange and see a
// cancelled context.
void H2Session::EndAll() {
  for (auto& [id, st] : streams_) {
    if (st->stream) st->stream->End(EndReason::kClientGone);
    if (st->ex) st->ex->ctx.cancel();
  }
  streams_.clear();
}

void H2Session::Answer(H2Stream& st, int status, Header h) {
  st.out = std::to_string(status) + " " + std::string(StatusText(status));
  h.Set("Content-Type", "text/plain; charset=utf-8");
  // Set together with the complete text in out, so that ReadBody ends the stream with the last
  // byte.
  st.eof = true;
  st.finished = true;
  size_t n = st.out.size();
  Submit(st, status, h, true, n);
}

void H2Session::Dispatch(H2Stream& st) {
  st.dispatched = true;
  Request& r = st.req;
  // A copy, because SetRequestTarget fills r.request_uri while it reads the target.
  std::string target = r.request_uri;
  if (r.method.empty() || target.empty() || !SetRequestTarget(r, target)) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_PROTOCOL_ERROR);
    st.refused = true;
    return;
  }
  auto ex = std::make_shared<Exchange>();
  r.proto = "HTTP/2.0";
  r.remote_addr = remote_;
  r.tls = tls_;
  // Uses the size received, not the number declared, and must come before the body is moved out. A
  // body of 1200 bytes without Content-Length gives -1; an empty one gives 0.
  r.content_length = r.header.Has("Content-Length") ? static_cast<int64_t>(st.body.size()) : -1;
  if (st.body.empty()) r.content_length = 0;
  r.body = wire::NewBufferBody(std::move(st.body));
  ex->ctx = WithCancel(Context::Background());
  r.ctx = ex->ctx.ctx;
  ex->req = std::move(r);
  ex->head = ex->req.method == "HEAD";
  ex->conn = conn_;
  ex->core = core_;
  ex->h2_id = st.id;
  // The body's bytes stay charged to the budgets while the handler may still read them, not just
  // while they arrive.
  ex->body_hold = std::move(st.hold);
  auto writer = std::make_shared<H2Writer>(ex);
  int32_t id = st.id;
  bool queued = core_->pool.TrySubmit([ex, writer, id] {
    RunHandler(*ex, *writer);
    // The order matters: the stream gets its last bytes before done is set, and done is set before
    // the connection is told, so that Process finds it true.
    writer->Finish();
    ex->done.store(true);
    if (auto c = ex->conn.lock()) c->HandlerDone(id);
  });
  if (!queued) {
    Header h;
    h.Set("Retry-After", "1");
    // st.ex stays null here, so Process ignores any event for this stream.
    Answer(st, 503, std::move(h));
    return;
  }
  st.ex = std::move(ex);
  st.writer = std::move(writer);
}

// Sends the head of a response (and arranges its body).
void H2Session::Submit(H2Stream& st, int status, Header& h, bool has_body, size_t length) {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(status));
  for (const auto& [name, values] : h.fields()) {
    std::string lower = AsciiLower(name);
    // HTTP/2 forbids the connection-specific fields and wants lower-case names. A handler's own
    // content-length is dropped in favour of the counted one added below.
    if (lower == "connection" || lower == "transfer-encoding" || lower == "keep-alive" || lower == "upgrade" ||
        lower == "proxy-connection" || lower == "content-length" || !wire::ValidFieldName(name)) {
      continue;
    }
    for (const auto& v : values) fields.emplace_back(lower, v);
  }
  if (length != std::string::npos) fields.emplace_back("content-length", std::to_string(length));
  if (!h.Has("Date")) fields.emplace_back("date", wire::DateNow());
  // The entries point into the strings of fields, which must not change from here on. nghttp2
  // copies names and values during the submit, so both may be locals.
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider prd{};
  prd.read_callback = H2Callbacks::ReadBody;
  // Without a provider the headers themselves end the stream.
  nghttp2_submit_response(session_, st.id, nva.data(), nva.size(), has_body ? &prd : nullptr);
  st.submitted = true;
}

void H2Session::Finish(H2Stream& st) {
  st.finished = true;
  Exchange& ex = *st.ex;
  H2Writer& w = *st.writer;
  if (ex.aborted) {
    if (ex.stream) ex.stream->End(EndReason::kClientGone);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  if (ex.stream) {
    // Detached, or flushed while the handler ran.
    st.stream = ex.stream;
    // st.stream now keeps the stream alive.
    ex.stream.reset();
    Pump(st);
    return;
  }
  int status = w.status();
  Header& h = w.headers();
  std::string& body = w.body();
  if (!h.Has("Content-Type") && BodyAllowed(status) && !body.empty()) {
    h.Set("Content-Type", DetectContentType(body));
  }
  bool allowed = BodyAllowed(status);
  // A status without a body gets no content-length, while an allowed but empty body gets
  // "content-length: 0" and no data frame.
  size_t length = allowed ? w.written() : std::string::npos;
  if (ex.head) {
    st.eof = true;
    // Announces the length the handler wrote, though no body follows. With nothing written the
    // length is left out rather than given as 0.
    Submit(st, status, h, false, w.written() > 0 ? w.written() : std::string::npos);
    return;
  }
  st.out = std::move(body);
  st.eof = true;
  Submit(st, status, h, allowed && !st.out.empty(), length);
}

// Moves what a detached stream queued into the session.
void H2Session::Pump(H2Stream& st) {
  StreamImpl& s = *st.stream;
  auto b = s.Take();
  bool ending = b.reason != EndReason::kNone;
  if (b.reason == EndReason::kOverflow || b.reason == EndReason::kWriteFailed) {
    // Its reader fell behind: this stream is reset, the others go on.
    s.Written(b.bytes);
    // Process pumps this stream again on later passes; eof, set below, keeps it from being reset
    // twice.
    if (!st.eof) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
    st.eof = true;
    st.out.clear();
    st.out_off = 0;
    return;
  }
  for (auto& d : b.data) st.out += *d;
  // The bytes already in out still go first; ReadBody ends the stream after them.
  if (b.close || ending) st.eof = true;
  if (!st.submitted) {
    // An empty piece asks for the headers now (an event stream's opening).
    if (st.out.empty() && !st.eof && b.data.empty()) return;
    Header& h = s.header();
    int status = s.status();
    if (!h.Has("Content-Type") && BodyAllowed(status) && !st.out.empty()) {
      h.Set("Content-Type", DetectContentType(st.out));
    }
    // The body is announced even when out is empty, as more may be queued later. Its total is
    // unknown, so no content-length is sent.
    Submit(st, status, h, BodyAllowed(status), std::string::npos);
    return;
  }
  // Wakes a stream that ReadBody deferred; one that is not deferred is left as it is.
  nghttp2_session_resume_data(session_, st.id);
}

}  // namespace velnor::core::http::internal
