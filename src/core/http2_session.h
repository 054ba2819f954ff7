// The HTTP/2 side of a connection: frames in, frames out, requests to the
// workers. The connection owns the socket and feeds this; no sockets here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_response.h"

typedef struct nghttp2_session nghttp2_session;

namespace velnor::core::http::internal {

struct H2Stream;

// One HTTP/2 connection's protocol state over nghttp2. Request headers and
// bodies are held to the server's limits: a stream must send its header
// within read_header_timeout and its whole request within read_timeout of
// its start, or it is reset; bodies count against max_body_bytes, the
// connection's and the server's body budgets (past them the stream is
// refused). Used on the connection's I/O thread only.
class H2Session {
 public:
  H2Session(std::shared_ptr<ServerCore> core, std::weak_ptr<ConnBase> conn, std::string remote,
            std::optional<TLSState> tls);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Feeds bytes read from the client; false on a protocol error, after
  // which the connection closes.
  bool Receive(std::string_view data);
  // Dispatches complete requests, answers those whose handler returned,
  // moves stream data in, and with closing says GOAWAY once. Call after
  // Receive and after every wake.
  void Process(bool closing);
  // Frames to send now ("" when none).
  std::string TakeOutput();
  // False once neither side has anything left to say.
  bool Alive() const;
  // Streams open now.
  size_t streams() const { return streams_.size(); }
  bool goaway_sent() const { return goaway_; }
  // The earliest read deadline (monotonic nanoseconds) of a stream whose
  // request is still arriving; 0 when none is.
  int64_t ReadDeadline() const;
  // Resets the streams whose read deadline is at or before now. True when
  // one stalled inside a header block, which leaves the connection unusable.
  bool ExpireReads(int64_t now);
  // The handler of stream id has returned, or has flushed its first bytes.
  void HandlerEvent(int32_t id);
  // The client is gone: ends every stream and cancels every request.
  void EndAll();

 private:
  friend struct H2Callbacks;

  void Dispatch(H2Stream& st);
  void Finish(H2Stream& st);
  void Pump(H2Stream& st);
  void Submit(H2Stream& st, int status, Header& h, bool has_body, size_t length);
  void Answer(H2Stream& st, int status, Header h);

  std::shared_ptr<ServerCore> core_;
  std::weak_ptr<ConnBase> conn_;
  std::string remote_;
  std::optional<TLSState> tls_;
  nghttp2_session* session_ = nullptr;
  std::shared_ptr<ByteBudget> conn_budget_;
  std::map<int32_t, std::unique_ptr<H2Stream>> streams_;
  std::vector<int32_t> ready_;
  std::vector<int32_t> events_;
  bool goaway_ = false;
  bool failed_ = false;
};

}  // namespace velnor::core::http::internal
