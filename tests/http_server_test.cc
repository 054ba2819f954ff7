// The server over real loopback sockets, in process.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "base/timer.h"
#include "core/health.h"
#include "core/http_server.h"
#include "core/middleware.h"
#include "http_test_util.h"

namespace velnor::core::http {
namespace {

using velnor::testing::Client;
using velnor::testing::Fetch;

// Runs a server on its own thread for one test and keeps what the test needs to stop it and read
// its log. `log` holds a pointer to `sink`, so `sink` is declared first and outlives it. Start
// comes first, then Stop at most once; Lines is most useful after Stop, when the shutdown events
// are in the sink too.
struct Running {
  MemorySink sink;
  Logger log{"coordinator", &sink};
  CancelableContext ctx = WithCancel(Context::Background());
  std::string addr;
  std::future<Status> result;

  // mode: "plain" or "tls"
  void Start(Handler h, RunOptions opts = {}, std::function<Status(const Context&, Handler, StructuredLogger*,
                                                                   const RunOptions&)> run = nullptr) {
    // The promise carries the bound address from the server thread to this one. The callback holds
    // it by reference, and a second `set_value` on the same promise would throw, so it may be
    // called only once per start.
    std::promise<std::string> bound;
    auto bound_future = bound.get_future();
    opts.on_listening = [&bound](const std::string& a) { bound.set_value(a); };
    // A test that passes no `run` gets the plain loopback server on port 0, where the system picks
    // a free port, so tests never compete for a fixed one.
    if (!run) {
      run = [](const Context& c, Handler hh, StructuredLogger* l, const RunOptions& o) {
        return Run(c, "coordinator", "127.0.0.1:0", std::move(hh), l, o);
      };
    }
    // `std::launch::async` forces a real thread; a deferred task would not start until
    // `result.get()`, and the wait below would time out. The options are copied here, so
    // `on_listening` has to be set before this line.
    result = std::async(std::launch::async, [this, h, opts, run] { return run(ctx.ctx, h, &log, opts); });
    if (bound_future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "server did not start";
      return;
    }
    addr = bound_future.get();
  }
  // Cancels the run context, then blocks until the run function returns and hands back its status.
  // `get()` empties the future, so a second call would have no result to fetch.
  Status Stop() {
    ctx.cancel();
    return result.get();
  }
  ~Running() {
    // `result` is valid only between Start and the first `get()`, so a test that already called
    // Stop, or took `result` itself, is not stopped twice. Stopping here also ends the server
    // thread before the members it uses are destroyed.
    if (result.valid()) Stop().IgnoreError("teardown: tests that care check Stop");
  }
  // Returns the log records whose "msg" equals `msg`, in the order they were written. Each line is
  // parsed as a JSON object and must have a string "msg"; any other line makes the accessors throw
  // and fails the test.
  std::vector<boost::json::object> Lines(std::string_view msg) {
    std::vector<boost::json::object> out;
    for (const auto& l : sink.Lines()) {
      auto o = json::Parse(l).value().as_object();
      if (o["msg"].as_string() == msg) out.push_back(o);
    }
    return out;
  }
};

// Wraps from the inside out: logging sits next to the handler, security headers around it,
// recovery outermost. An exception therefore passes through the logging layer before recovery
// turns it into an answer, which is why a panic leaves "panic_recovered" but no "http_request"
// line.
Handler Chain(StructuredLogger* log, Handler inner) {
  return WrapHandlerWithRecovery(log, WrapHandlerWithSecurityHeaders(WrapHandlerWithLogging(log, std::move(inner))));
}

TEST(ServerTest, HealthThroughTheChainAndShutdownEvents) {
  Running s;
  auto mux = NewMuxWithReady("coordinator", nullptr);
  s.Start(Chain(&s.log, MuxHandler(mux)));
  // The request brings its own X-Request-Id, so the same value can be expected both in the answer
  // and in the log record further down.
  auto r = Fetch(s.addr, "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Request-Id: abc\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(r->Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->Header("content-length"), "2");
  EXPECT_EQ(r->Header("x-request-id"), "abc");
  EXPECT_EQ(r->Header("x-frame-options"), "DENY");
  // An empty string stands for a header that is not there: over plain HTTP the chain must not send
  // Strict-Transport-Security, although it does send the other security header checked above.
  EXPECT_EQ(r->Header("strict-transport-security"), "");
  EXPECT_FALSE(r->Header("date").empty());

  auto info = Fetch(s.addr, "HEAD /info HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_EQ(info->Header("content-type"), "application/json");
  EXPECT_NE(info->Header("content-length"), "");

  // The log is examined only after Stop has returned, so both request records and the shutdown
  // event have been written by then.
  EXPECT_TRUE(s.Stop());
  auto listening = s.Lines("http_listening");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0]["addr"].as_string(), "127.0.0.1:0");
  auto done = s.Lines("graceful_shutdown_complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["addr"].as_string(), "127.0.0.1:0");
  auto req = s.Lines("http_request");
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[0]["path"].as_string(), "/healthz");
  EXPECT_EQ(req[0]["status"].as_int64(), 200);
  // Counts the body alone: "ok" is 2 bytes, and the status line and headers are not included.
  EXPECT_EQ(req[0]["bytes_out"].as_int64(), 2);
  EXPECT_EQ(req[0]["request_id"].as_string(), "abc");
}

TEST(ServerTest, KeepAlivePipeliningBodiesAndFraming) {
  Running s;
  // One handler serves each framing case by path: a body read to its end, a status without a body,
  // a flush in the middle, an explicit close, and by default an HTML body with no content type
  // set, so that the server has to detect it.
  s.Start([](ResponseWriter& w, Request& r) {
    if (r.path == "/echo") {
      auto body = ReadAll(r.body.get()).value();
      // Echoes the length as the server parsed it, so the client can tell a declared length from
      // an unknown one.
      w.header().Set("X-Length", std::to_string(r.content_length));
      w.Write(r.method + ":" + body);
    } else if (r.path == "/empty") {
      w.WriteHeader(204);
    } else if (r.path == "/flush") {
      w.Write("part1,");
      w.Flush();
      w.Write("part2");
    } else if (r.path == "/close") {
      w.header().Set("Connection", "close");
      w.Write("bye");
    } else {
      w.Write("<html><body>hi</body></html>");
    }
  });
  Client c(s.addr);
  // Two requests in one write: answered in order on one connection.
  ASSERT_TRUE(c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
  auto r1 = c.Read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->Header("content-type"), "text/html; charset=utf-8");
  auto r2 = c.Read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "POST:hello");
  EXPECT_EQ(r2->Header("x-length"), "5");

  // Two chunks of 3 and 2 bytes must reach the handler joined as "abcde". No length is known in
  // advance, so `content_length` is -1.
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  auto r3 = c.Read();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->body, "POST:abcde");
  EXPECT_EQ(r3->Header("x-length"), "-1");

  // Only the header is sent at first. The client keeps "xyz" back until the interim 100 answer
  // arrives, and a server that waited for the body before sending it would hang both sides.
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  std::string cont;
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n", &cont));
  EXPECT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("xyz"));
  auto r4 = c.Read();
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->body, "POST:xyz");

  ASSERT_TRUE(c.Send("GET /empty HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r5 = c.Read();
  ASSERT_TRUE(r5);
  EXPECT_EQ(r5->status, 204);
  // A 204 has no body by definition, so it must not carry a Content-Length, not even a zero one.
  EXPECT_EQ(r5->Header("content-length"), "");

  ASSERT_TRUE(c.Send("GET /flush HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r6 = c.Read();
  ASSERT_TRUE(r6);
  // The flush sends the header while the handler is still writing, when the total is unknown, so
  // the answer has to be chunked. The client joins the chunks back into one body.
  EXPECT_TRUE(r6->chunked);
  EXPECT_EQ(r6->body, "part1,part2");

  ASSERT_TRUE(c.Send("HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The argument tells the client that no body follows. The answer still announces 5 bytes, and a
  // plain Read would wait for them.
  auto r7 = c.Read(true);
  ASSERT_TRUE(r7);
  EXPECT_EQ(r7->Header("content-length"), "5");  // "HEAD:"

  ASSERT_TRUE(c.Send("GET /close HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r8 = c.Read();
  ASSERT_TRUE(r8);
  EXPECT_EQ(r8->Header("connection"), "close");
  EXPECT_TRUE(c.WaitClosed());

  // HTTP/1.0 closes after the response unless asked to keep alive.
  Client c10(s.addr);
  ASSERT_TRUE(c10.Send("GET /a HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(c10.Read());
  EXPECT_TRUE(c10.WaitClosed());
}

TEST(ServerTest, MalformedAndOversizedRequests) {
  Running s;
  RunOptions o;
  // Both limits lie well under the 5000 bytes used in the cases, so the declared body length
  // passes 1000 and gives 413, and the X-Big header passes 2000 and gives 431.
  o.server.max_body_bytes = 1000;
  o.server.max_header_bytes = 2000;
  s.Start([](ResponseWriter& w, Request&) { w.Write("ok"); }, o);
  struct {
    std::string request;
    int status;
  } cases[] = {
      {"NONSENSE\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'a'), 413},
      {"GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'h') + "\r\n\r\n", 431},
      // Both framings at once is how requests are smuggled past proxies.
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcde", 400},
  };
  // Each case gets a connection of its own, because the server closes after such an error: once
  // framing is in doubt, it cannot tell where a next request would begin.
  for (const auto& c : cases) {
    auto r = Fetch(s.addr, c.request);
    ASSERT_TRUE(r) << c.request.substr(0, 40);
    EXPECT_EQ(r->status, c.status) << c.request.substr(0, 40);
    EXPECT_EQ(r->Header("connection"), "close");
  }
}

TEST(ServerTest, TimeoutsCloseSlowAndIdleClients) {
  Running s;
  RunOptions o;
  // The two timeouts cover different waits. The first limits how long a started header may take,
  // the second how long a connection may sit between requests. The 3 s waits below leave ample
  // room above 200 ms.
  o.server.read_header_timeout = Duration::Milliseconds(200);
  o.server.idle_timeout = Duration::Milliseconds(200);
  s.Start([](ResponseWriter& w, Request&) { w.Write("ok"); }, o);
  Client slow(s.addr);
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\n"));  // never finishes its header
  EXPECT_TRUE(slow.WaitClosed(3000));

  // This client sends a complete request and reads its answer, so only the idle timeout can be
  // what closes the connection.
  Client idle(s.addr);
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.Read());
  EXPECT_TRUE(idle.WaitClosed(3000));
}

TEST(ServerTest, IdleTimeoutCountsFromTheLastRequest) {
  // The idle timer is not set again per request: it fires a second after the
  // first answer, while the connection has waited only 0.4 s since its second.
  Running s;
  RunOptions o;
  o.server.idle_timeout = Duration::Seconds(1);
  s.Start([](ResponseWriter& w, Request& r) { w.Write(r.path); }, o);
  Client c(s.addr);
  for (const char* path : {"/a", "/b", "/c"}) {
    ASSERT_TRUE(c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->body, path);
    // Two pauses of 0.6 s put the third request about 1.2 s after the first answer, past the
    // one-second limit, though no single gap reaches it. There is no pause after "/c", so the wait
    // below measures the idle time from the last answer.
    if (std::string_view(path) != "/c") std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  EXPECT_TRUE(c.WaitClosed(5000)) << "closed a second after the last answer";
}

TEST(ServerTest, ClientGoneCancelsRequestContext) {
  Running s;
  std::promise<bool> cancelled;
  std::atomic<bool> entered{false};
  s.Start([&](ResponseWriter& w, Request& r) {
    entered = true;
    // WaitFor gives true when the context ends and false when the 10 s run out, so the promise
    // tells a cancelled request from one that merely waited. It can be set once, hence the single
    // request in this test.
    cancelled.set_value(r.context().WaitFor(Duration::Seconds(10)));
    w.Write("late");
  });
  {
    // The inner scope ends the client's life, and with it the connection, while the handler is
    // still waiting. The loop on `entered` makes sure the handler is running first; otherwise the
    // request might be dropped before it ever began.
    Client c(s.addr);
    ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(ServerTest, AbortDropsConnectionAndExceptionsDoNotKillServer) {
  Running s;
  s.Start(Chain(&s.log, [](ResponseWriter& w, Request& r) {
    // `AbortHandler` asks for the connection to be dropped without an answer, so the client reads
    // nothing. An ordinary exception becomes a 500 with an empty body, and its text does not reach
    // the client.
    if (r.path == "/abort") throw AbortHandler{};
    if (r.path == "/panic") throw std::runtime_error("kaboom");
    w.Write("fine");
  }));
  Client c(s.addr);
  ASSERT_TRUE(c.Send("GET /abort HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(c.Read());
  auto p = Fetch(s.addr, "GET /panic HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 500);
  EXPECT_EQ(p->body, "");
  auto ok = Fetch(s.addr, "GET /fine HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "fine");
  EXPECT_TRUE(s.Stop());
  EXPECT_EQ(s.Lines("panic_recovered").size(), 1u);
  // The aborted request is not logged; the panic and the good one are
  // (the panic only by the recovery layer).
  EXPECT_EQ(s.Lines("http_request").size(), 1u);
}

TEST(ServerTest, StreamsNoticeClientGoneAndShutdown) {
  Running s;
  std::mutex mu;
  std::vector<std::shared_ptr<ResponseStream>> streams;
  s.Start(Chain(&s.log, [&](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "text/event-stream");
    auto st = w.Detach();
    ASSERT_NE(st, nullptr);
    // A response can be detached only once; the second call gives null and leaves the first stream
    // usable.
    EXPECT_EQ(w.Detach(), nullptr);
    st->Write("data: hello\n\n");
    std::lock_guard lock(mu);
    streams.push_back(st);
  }));
  Client a(s.addr);
  ASSERT_TRUE(a.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(a.ReadUntil("data: hello\n\n", &got));
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
  // The client leaves without the server having anything to send. The stream's context must end by
  // itself, and only after that is a write tried and expected to be refused.
  a.Close();
  std::shared_ptr<ResponseStream> first;
  {
    std::lock_guard lock(mu);
    first = streams.at(0);
  }
  EXPECT_TRUE(first->context().WaitFor(Duration::Seconds(5)));
  EXPECT_FALSE(first->Write("more"));
  EXPECT_TRUE(first->Closed());

  Client b(s.addr);
  ASSERT_TRUE(b.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(b.ReadUntil("data: hello\n\n", &got));
  std::shared_ptr<ResponseStream> second;
  {
    std::lock_guard lock(mu);
    second = streams.at(1);
  }
  EXPECT_TRUE(second->Write("data: 2\n\n"));
  ASSERT_TRUE(b.ReadUntil("data: 2\n\n", &got));
  // Bytes shared with other streams go out as written, in their chunk.
  auto shared = std::make_shared<const std::string>("data: 3\n\n");
  EXPECT_TRUE(second->WriteShared(shared));
  // "data: 3\n\n" is 7 characters and two newlines, 9 bytes, hence the chunk size 9 in front and
  // the CRLF behind.
  ASSERT_TRUE(b.ReadUntil("9\r\ndata: 3\n\n\r\n", &got));
  // Shutdown ends the stream with its terminating chunk, and does not wait
  // for it as for a running request.
  int64_t t0 = MonotonicNanos();
  EXPECT_TRUE(s.Stop());
  // The stream is still open when Stop is called. If shutdown counted it as a running request,
  // Stop would wait for it until the shutdown timeout.
  EXPECT_LT(MonotonicNanos() - t0, Duration::Seconds(5).count());
  ASSERT_TRUE(b.ReadUntil("0\r\n\r\n", &got));
  EXPECT_TRUE(b.WaitClosed());
  EXPECT_TRUE(second->context().Done());
  EXPECT_EQ(s.Lines("graceful_shutdown_complete").size(), 1u);
  auto logged = s.Lines("http_request");
  ASSERT_EQ(logged.size(), 2u);  // written when each stream ended
  // The second stream took "data: hello\n\n" (13 bytes) and two events of 9 bytes, 31 in all.
  // Chunk sizes and their line ends are not counted.
  EXPECT_EQ(logged[1]["bytes_out"].as_int64(), 31);
}

// Pieces handed over in one call go out whole and in order, each in its
// chunk; a call with a missing piece queues none of them, and a closed
// stream refuses them. The request log counts what was taken.
TEST(ServerTest, SharedPiecesInOneCallGoOutInOrder) {
  Running s;
  std::promise<std::shared_ptr<ResponseStream>> got_stream;
  s.Start(Chain(&s.log, [&](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "text/event-stream");
    // Handing the stream over through a promise lets the test body do the writing itself, after
    // the handler has returned.
    got_stream.set_value(w.Detach());
  }));
  Client c(s.addr);
  ASSERT_TRUE(c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto st = got_stream.get_future().get();
  ASSERT_NE(st, nullptr);
  std::vector<std::shared_ptr<const std::string>> frames;
  std::string want;
  size_t bytes = 0;
  // The sizes are 9, 0, 10, 70002 and 9 bytes, so the expected chunk headers read 9, a and 11172
  // in hexadecimal, with nothing for the empty piece. The large one sits between small ones to
  // show that it neither overtakes nor delays them out of order.
  const std::vector<std::string> texts{"data: 1\n\n", "", "data: 22\n\n", std::string(70000, 'z') + "\n\n", "data: 3\n\n"};
  for (const std::string& text : texts) {
    frames.push_back(std::make_shared<const std::string>(text));
    bytes += text.size();
    if (text.empty()) continue;  // an empty piece sends nothing, not a last chunk
    char hex[24];
    std::snprintf(hex, sizeof hex, "%zx\r\n", text.size());
    want += hex + text + "\r\n";
  }
  frames.push_back(frames[0]);  // the same piece twice goes out twice
  bytes += frames[0]->size();
  want += "9\r\ndata: 1\n\n\r\n";
  EXPECT_TRUE(st->WriteSharedAll(frames));

  // The null sits between two good pieces, so a version that queued pieces as it went along would
  // have sent the first. The stream must remain open after the refusal, and an empty list counts
  // as success.
  std::vector<std::shared_ptr<const std::string>> holed{frames[0], nullptr, frames[4]};
  EXPECT_FALSE(st->WriteSharedAll(holed));
  EXPECT_FALSE(st->Closed());
  EXPECT_TRUE(st->WriteSharedAll({}));

  std::string head, body;
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n", &head));
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
  st->Close();
  EXPECT_FALSE(st->WriteSharedAll(frames));
  ASSERT_TRUE(c.ReadUntil("0\r\n\r\n", &body));
  // The exact comparison also shows that neither the refused list nor the call after Close put a
  // byte on the wire.
  EXPECT_EQ(body, want + "0\r\n\r\n");
  EXPECT_TRUE(st->context().WaitFor(Duration::Seconds(5)));
  EXPECT_TRUE(s.Stop());
  auto logged = s.Lines("http_request");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["bytes_out"].as_int64(), static_cast<int64_t>(bytes));
}

// An event stream's headers: "Connection: keep-alive" as the handler set
// it, and sent at once by an empty write, before any event.
TEST(ServerTest, StreamHeadersAtOnceWithKeepAlive) {
  Running s;
  std::promise<std::shared_ptr<ResponseStream>> got_stream;
  s.Start([&](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "text/event-stream");
    w.header().Set("Connection", "keep-alive");
    got_stream.set_value(w.Detach());
  });
  Client c(s.addr);
  ASSERT_TRUE(c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto st = got_stream.get_future().get();
  ASSERT_NE(st, nullptr);
  // An empty write sends the header but no chunk. A zero-length chunk would be read as the end of
  // the body, and the next event could not follow.
  ASSERT_TRUE(st->Write(std::string()));
  std::string head, body;
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n", &head, 2000));
  EXPECT_NE(head.find("Connection: keep-alive\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  ASSERT_TRUE(st->Write("data: x\n\n"));
  ASSERT_TRUE(c.ReadUntil("data: x\n\n\r\n", &body));
  EXPECT_EQ(body, "9\r\ndata: x\n\n\r\n");
  st->Close();
  EXPECT_TRUE(c.ReadUntil("0\r\n\r\n", &body));
  EXPECT_TRUE(s.Stop());
}

// A call of many pieces goes out whole and in order, whether the socket
// takes the write at once or in parts (a reader with a small buffer that
// reads only once everything is queued), however many pieces one send
// can carry.
TEST(ServerTest, ManyPiecesInOneCallGoOutWholeAndInOrder) {
  struct Case {
    size_t pieces, size;
    bool small_buffer;
  };
  // The small cases can go out in one send; 700 pieces of 300 bytes are 210000 bytes, far above
  // the reader's 4096-byte buffer setting. The 3000 tiny pieces matter for their number: Linux
  // accepts at most 1024 buffers in one vectored send.
  for (const Case& tc : {Case{20, 40, false}, Case{700, 40, false}, Case{700, 300, true}, Case{3000, 20, true}}) {
    SCOPED_TRACE(::testing::Message() << tc.pieces << " pieces of " << tc.size << (tc.small_buffer ? ", small" : ""));
    Running s;
    std::promise<std::shared_ptr<ResponseStream>> got_stream;
    s.Start([&](ResponseWriter& w, Request&) { got_stream.set_value(w.Detach()); });
    Client c(s.addr);
    if (tc.small_buffer) {
      int small = 4096;
      // Set before the request goes out, so the small receive buffer is in force when the answer
      // starts to arrive.
      setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    ASSERT_TRUE(c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto st = got_stream.get_future().get();
    ASSERT_NE(st, nullptr);
    // The head goes out with a first piece, so the rest is chunked.
    std::string head, body;
    ASSERT_TRUE(st->Write("first"));
    ASSERT_TRUE(c.ReadUntil("5\r\nfirst\r\n", &head));
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
    std::vector<std::shared_ptr<const std::string>> frames;
    std::string want;
    for (size_t i = 0; i < tc.pieces; i++) {
      std::string text = std::to_string(i) + ":";
      // Each piece starts with its index and is padded with a letter that depends on it: piece 27
      // is "27:" followed by b's, as 27 % 26 is 1. Swapped, cut or repeated pieces therefore show
      // up in the comparison.
      text.resize(tc.size, static_cast<char>('a' + i % 26));
      char hex[24];
      std::snprintf(hex, sizeof hex, "%zx\r\n", text.size());
      want += hex + text + "\r\n";
      frames.push_back(std::make_shared<const std::string>(std::move(text)));
    }
    EXPECT_TRUE(st->WriteSharedAll(frames));
    // Leaves time for the server to fill the socket and be stopped short, so the remainder has to
    // go out in later sends.
    if (tc.small_buffer) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Close comes while data may still be queued. It must let all of it out and add the last chunk
    // after it, not cut the stream off.
    st->Close();
    ASSERT_TRUE(c.ReadUntil("0\r\n\r\n", &body));
    EXPECT_EQ(body, want + "0\r\n\r\n");
    EXPECT_TRUE(st->context().WaitFor(Duration::Seconds(5)));
    EXPECT_TRUE(s.Stop());
  }
}

TEST(ServerTest, SlowReaderEndsOnlyItsStream) {
  Running s;
  RunOptions o;
  // The limit holds four of the 16 KiB pieces written below. Writes go on succeeding beyond that
  // while the kernel's socket buffers still take data, so the test does not expect an exact count.
  o.server.stream_buffer_bytes = 64 * 1024;
  std::promise<std::shared_ptr<ResponseStream>> got_stream;
  s.Start(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/other") {
          w.Write("other");
          return;
        }
        got_stream.set_value(w.Detach());
      },
      o);
  Client slow(s.addr);
  int small = 4096;
  setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(slow.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto st = got_stream.get_future().get();
  std::string piece(16 * 1024, 'x');
  // The count only bounds the loop, so that a server without a working limit fails the test
  // instead of writing forever. The expected way out is a refused write, which also closes the
  // stream.
  int accepted = 0;
  while (st->Write(piece) && accepted < 100000) ++accepted;
  EXPECT_TRUE(st->Closed());
  EXPECT_TRUE(st->context().WaitFor(Duration::Seconds(5)));
  // A second connection is answered as usual, so the stalled reader has cost only its own stream.
  auto other = Fetch(s.addr, "GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, "other");
}

// A frame bigger than the buffer limit is carried whole when the stream
// has nothing else unsent: the limit bounds what queues behind it.
TEST(ServerTest, StreamPieceBeyondTheLimitIsCarriedWhole) {
  Running s;
  RunOptions o;
  o.server.stream_buffer_bytes = 64 * 1024;
  // The body is about three times the 64 KiB limit. The marker at its end proves that the tail
  // arrived, since a cut would lose it first.
  std::string a = std::string(200 * 1024, 'a') + "A-end\n\n";
  std::string b = std::string(200 * 1024, 'b') + "B-end\n\n";
  s.Start(
      [&](ResponseWriter& w, Request&) {
        auto st = w.Detach();
        ASSERT_TRUE(st->Write(a));
        // The second piece is also over the limit, so it may only be written once nothing is left
        // unsent; right after the first it would queue behind 200 KiB and be refused. The callback
        // holds `st`, which keeps the stream alive after the handler returns.
        st->OnDrained([st, &b] {
          EXPECT_TRUE(st->WriteShared(std::make_shared<const std::string>(b)));
          st->Close();
        });
      },
      o);
  Client c(s.addr);
  ASSERT_TRUE(c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(c.ReadUntil("0\r\n\r\n", &got));
  EXPECT_NE(got.find("A-end"), std::string::npos);
  EXPECT_NE(got.find("B-end"), std::string::npos);
}

// A body handed over whole goes out with its length, uncut and intact,
// also when the socket takes only part of it at once (the client reads
// late), and the connection serves the next request; so does a large
// body written in one piece the usual way.
TEST(ServerTest, OwnedBodyGoesOutWholeWithItsLength) {
  // Neighbouring bytes step by 7 letters, and every 4096 bytes the sequence shifts by one more:
  // byte 4096 is 'v' where the unshifted pattern would give 'u'. A lost or repeated 4 KiB block
  // thus changes what follows.
  auto pattern = [](size_t n) {
    std::string b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return b;
  };
  const std::string big = pattern(6 << 20), small = pattern(100), medium = pattern(300 << 10);
  Running s;
  s.Start(Chain(&s.log, [&](ResponseWriter& w, Request& r) {
    if (r.path == "/big") w.WriteOwned(big);
    else if (r.path == "/small") w.WriteOwned(small);
    else if (r.path == "/medium") w.Write(medium);
    else if (r.path == "/after-write") {
      // An owned body after an ordinary write must be appended to what is already buffered, giving
      // one answer of 101 bytes with a matching length.
      w.Write("x");
      w.WriteOwned(small);
    } else w.Write("plain");
  }));
  struct Case {
    std::string method, path, body;
  };
  const Case cases[] = {
      {"GET", "/big", big},   {"GET", "/small", small}, {"GET", "/after-write", "x" + small},
      {"HEAD", "/big", ""},   {"GET", "/big", big},     {"GET", "/medium", medium},
      {"GET", "/plain", "plain"},
  };
  // All cases share one connection, so a single byte too many or too few in one answer would spoil
  // the reading of the next.
  Client c(s.addr);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path);
    ASSERT_TRUE(c.Send(k.method + " " + k.path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Reading late leaves the worker's send short of the whole answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto r = c.Read(k.method == "HEAD", 30000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->chunked);
    // HEAD announces the length that GET would have, 6 MiB for /big, while the body itself stays
    // empty.
    size_t length = k.path == "/big" ? big.size() : k.body.size();
    EXPECT_EQ(r->Header("content-length"), std::to_string(length));
    // Compared with EXPECT_TRUE so that a failure reports only the size; EXPECT_EQ would print
    // both bodies.
    EXPECT_TRUE(r->body == k.body) << r->body.size() << " bytes";
  }
  EXPECT_TRUE(s.Stop());
  auto logged = s.Lines("http_request");
  ASSERT_EQ(logged.size(), std::size(cases));
  EXPECT_EQ(logged[0]["bytes_out"].as_int64(), static_cast<int64_t>(big.size()));
}

TEST(ServerTest, DetachedAnswerCompletedLaterKeepsConnection) {
  Running s;
  s.Start(Chain(&s.log, [](ResponseWriter& w, Request& r) {
    if (r.path == "/now") {
      w.Write("now");
      return;
    }
    // Headers set before Detach belong to the later answer too; the status is still open and is
    // chosen through the stream once the timer fires.
    w.header().Set("Retry-After", "1");
    std::shared_ptr<ResponseStream> st = w.Detach();
    // The handler returns at once and its worker is free; the answer is completed 50 ms later from
    // the timer. The callback's copy of `st` keeps the stream alive in between.
    RunAfter(Duration::Milliseconds(50), [st] {
      st->WriteHeader(429);
      st->Write("slow down\n");
      st->Close();
    }).Release();
  }));
  Client c(s.addr);
  ASSERT_TRUE(c.Send("POST /login HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  // Sent with a length when the whole answer was queued before the first
  // write, chunked otherwise.
  EXPECT_TRUE(r->Header("content-length") == "10" || r->chunked);
  EXPECT_EQ(r->Header("retry-after"), "1");
  EXPECT_FALSE(r->Header("x-request-id").empty());
  EXPECT_EQ(r->body, "slow down\n");
  // The same connection must take another request, so closing a detached answer ends the response
  // and not the connection.
  ASSERT_TRUE(c.Send("GET /now HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r2 = c.Read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "now");
  EXPECT_TRUE(s.Stop());
  auto logged = s.Lines("http_request");
  ASSERT_EQ(logged.size(), 2u);
  // The record shows the status and the 10 bytes written by the timer, so it is made when the
  // stream ends and not when the handler returns.
  EXPECT_EQ(logged[0]["status"].as_int64(), 429);
  EXPECT_EQ(logged[0]["bytes_out"].as_int64(), 10);
}

TEST(ServerTest, ShutdownWaitsForRunningRequest) {
  Running s;
  std::promise<void> entered;
  StopSignal release;
  s.Start([&](ResponseWriter& w, Request&) {
    entered.set_value();
    release.WaitFor(Duration::Seconds(10));
    w.Write("finished");
  });
  Client c(s.addr);
  ASSERT_TRUE(c.Send("GET /long HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.get_future().wait();
  // Only cancels. Stop would also wait for the result, which cannot come while the handler is
  // blocked on `release`, and the checks in between could not run.
  s.ctx.cancel();
  // New connections are refused once shutdown has begun.
  for (int i = 0; i < 200; ++i) {
    Client probe(s.addr);
    if (probe.fd() < 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(Client(s.addr).fd(), -1);
  release.Fire();
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished");
  // The answer to the request in progress is complete, but tells the client that the connection
  // will not be reused.
  EXPECT_EQ(r->Header("connection"), "close");
  EXPECT_TRUE(s.result.get());
  EXPECT_EQ(s.Lines("graceful_shutdown_complete").size(), 1u);
}

TEST(ServerTest, ShutdownDeadlinePassedIsLoggedNotReturned) {
  Running s;
  RunOptions o;
  // Far shorter than the handler's wait of up to 10 s, so the deadline is certain to pass while
  // the request is running.
  o.shutdown_timeout = Duration::Milliseconds(200);
  std::promise<void> entered;
  // The server returns while the handler still runs, so the handler owns
  // what it waits on, and the test waits for it to end before leaving.
  auto release = std::make_shared<StopSignal>();
  auto returned = std::make_shared<StopSignal>();
  s.Start(
      [&entered, release, returned](ResponseWriter& w, Request&) {
        entered.set_value();
        release->WaitFor(Duration::Seconds(10));
        w.Write("too late");
        returned->Fire();
      },
      o);
  Client c(s.addr);
  ASSERT_TRUE(c.Send("GET /long HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.get_future().wait();
  // The missed deadline still gives a successful status; the log record checked below is the only
  // sign of it.
  EXPECT_TRUE(s.Stop());
  release->Fire();
  EXPECT_TRUE(returned->WaitFor(Duration::Seconds(30)));
  auto failed = s.Lines("graceful_shutdown_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"].as_string(), "context deadline exceeded");
  EXPECT_EQ(failed[0]["addr"].as_string(), "127.0.0.1:0");
  EXPECT_EQ(failed[0]["level"].as_string(), "error");
}

// A stop that comes before serving began (a SIGTERM right after start-up)
// is a closed server, never a failure.
TEST(ServerTest, StopBeforeServeIsAClosedServer) {
  for (bool close : {false, true}) {
    Server s([](ResponseWriter&, Request&) {});
    ASSERT_TRUE(s.Listen("127.0.0.1:0"));
    if (close) {
      s.Close();
    } else {
      // Both ways of stopping must leave a mark that Serve sees later, since neither has a running
      // loop to end. Serve then returns at once with ErrServerClosed instead of starting to
      // accept.
      EXPECT_TRUE(s.Shutdown(Duration::Seconds(1)));
    }
    Status st = s.Serve();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrServerClosed)) << close << ": " << st.error().message();
  }
  Server never([](ResponseWriter&, Request&) {});
  EXPECT_EQ(never.Serve().error().message(), "http: Serve called before Listen");

  CancelableContext ctx = WithCancel(Context::Background());
  ctx.cancel();
  MemorySink sink;
  Logger log("coordinator", &sink);
  // With the context cancelled beforehand, Run must turn the closed-server result into success and
  // still log the completed shutdown, just as for a server that had been serving.
  EXPECT_TRUE(http::Run(ctx.ctx, "coordinator", "127.0.0.1:0", [](ResponseWriter&, Request&) {}, &log));
  bool complete = false;
  for (const auto& l : sink.Lines()) complete = complete || l.find("graceful_shutdown_complete") != std::string::npos;
  EXPECT_TRUE(complete);
}

TEST(ServerTest, ListenErrorIsReturnedAfterStartLine) {
  Server holder([](ResponseWriter&, Request&) {});
  // Listening is enough to occupy the port; `holder` never serves. Its resolved address is then
  // passed to Run, whose bind must fail.
  ASSERT_TRUE(holder.Listen("127.0.0.1:0"));
  MemorySink sink;
  Logger log("coordinator", &sink);
  Status st = http::Run(Context::Background(), "coordinator", holder.Addr(), [](ResponseWriter&, Request&) {}, &log);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp " + holder.Addr() + ": bind: address already in use");
  // "http_listening" is logged before the bind is tried, so it is present even though the bind
  // fails, and it is the only line: no shutdown event follows.
  ASSERT_EQ(sink.Lines().size(), 1u);
  EXPECT_NE(sink.Lines()[0].find("http_listening"), std::string::npos);
}

TEST(ServerTest, ListenAddressForms) {
  struct {
    const char* addr;
    bool ok;
  } cases[] = {{":0", true},      {"0.0.0.0:0", true},        {"127.0.0.1:0", true}, {"[::1]:0", true},
               {"localhost:0", true}, {"127.0.0.1", false}, {"127.0.0.1:99999", false}, {"[::1]", false}};
  // An empty host, IPv4, bracketed IPv6 and a name are accepted with port 0. A missing port is
  // refused with or without brackets, and so is 99999, which is above the highest port, 65535.
  for (const auto& c : cases) {
    Server s([](ResponseWriter&, Request&) {});
    Status st = s.Listen(c.addr);
    EXPECT_EQ(st.has_value(), c.ok) << c.addr << ": " << (st ? s.Addr() : st.error().message());
  }
  Server s([](ResponseWriter&, Request&) {});
  EXPECT_EQ(s.Listen("127.0.0.1").error().message(), "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

TEST(ServerTest, HandlersRunInParallel) {
  // Every handler waits until all of them are running: a pool that ran
  // them one after another would never get there.
  constexpr int kN = 24;
  std::atomic<int> running{0};
  StopSignal all_in;
  Running s;
  s.Start([&](ResponseWriter& w, Request& r) {
    // The atomic increment gives each handler a different count, so exactly one of them sees 24
    // and releases the rest. If fewer can run at once, the waits end after 20 s and the body is
    // "timeout", which matches no path.
    if (++running == kN) all_in.Fire();
    bool ok = all_in.WaitFor(Duration::Seconds(20));
    w.Write(ok ? r.path : "timeout");
  });
  std::vector<std::future<bool>> results;
  for (int i = 0; i < kN; ++i) {
    // Each client needs its own thread, because Fetch blocks until its answer comes and none comes
    // before all 24 requests are in.
    results.push_back(std::async(std::launch::async, [&, i] {
      auto r = Fetch(s.addr, "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
      return r && r->body == "/" + std::to_string(i);
    }));
  }
  for (auto& f : results) EXPECT_TRUE(f.get());
}

// Everything a connection answers to requests (pipelined, the last one
// closing), with the date and the request ids blanked.
std::string Answers(const std::string& addr, const std::string& requests) {
  Client c(addr);
  EXPECT_TRUE(c.Send(requests));
  std::string all, byte;
  while (c.ReadBytes(1, &byte, 5000)) all += byte;
  for (const char* name : {"Date: ", "X-Request-Id: "}) {
    for (size_t at = all.find(name); at != std::string::npos; at = all.find(name, at + 1)) {
      size_t from = at + std::strlen(name);
      all.replace(from, all.find("\r\n", from) - from, "-");
    }
  }
  return all;
}

TEST(ServerTest, ProbesOnTheIOThreadAnswerByteForByteAsOnAWorker) {
  struct Case {
    const char* name;
    Status ready;
    bool kept;  // the readiness function has an answer at once
  };
  const Case cases[] = {
      {"ready", Ok(), true},
      {"not ready", Fail("database down"), true},
      {"nothing kept", Ok(), false},
  };
  const std::string requests =
      "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /readyz HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /where HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /healthz HTTP/1.0\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One server with its readiness function and counters. `server` is declared last and so
    // destroyed first, which stops it before the counters and the function its handlers use are
    // gone.
    struct Side {
      std::atomic<int> at_once{0}, full{0};
      ReadinessFunc ready;
      Running server;
    } inl, wrk;
    for (Side* side : {&inl, &wrk}) {
      // Tells the two kinds of call apart by the context. When an immediate answer is demanded and
      // none is kept, it returns ErrWouldBlock, and the probe is then asked again on a worker,
      // where it may take its time.
      side->ready = [side, &c](const Context& ctx) -> Status {
        if (!MustAnswerAtOnce(ctx)) {
          side->full++;
          return c.ready;
        }
        side->at_once++;
        return c.kept ? c.ready : Fail(ErrWouldBlock);
      };
      auto mux = NewMuxWithReady("coordinator", side->ready);
      mux->Handle("/where", [](ResponseWriter& w, Request& r) { w.Write(r.on_io_thread ? "io" : "worker"); });
      RunOptions o;
      // The only difference between the two servers, so any difference in their answers comes from
      // running on the I/O thread.
      if (side == &inl) o.server.run_inline = ProbesAnswerInline(side->ready);
      side->server.Start(Chain(&side->server.log, MuxHandler(mux)), o);
    }
    std::string got = Answers(inl.server.addr, requests);
    EXPECT_EQ(got, Answers(wrk.server.addr, requests));
    EXPECT_NE(got.find(c.ready ? "\r\n\r\nok" : "not ready: database down\n"), std::string::npos) << got;
    EXPECT_NE(got.find("worker"), std::string::npos) << "other paths stay on the workers";
    // Five of the six requests are probes; /where is the sixth and never asks for readiness. With
    // a kept answer the full check is not run at all; without one each probe makes both calls, 5
    // and 5.
    EXPECT_EQ(inl.at_once, 5);
    EXPECT_EQ(inl.full, c.kept ? 0 : 5) << "a kept answer is the one given";
    EXPECT_EQ(wrk.at_once, 0);
    EXPECT_EQ(wrk.full, 5);
  }
}

TEST(ServerTest, InlineHandlerThatFlushesAnswersWhole) {
  Running s;
  RunOptions o;
  // Sends each request to the I/O thread, whatever its path, so a handler that flushes runs there
  // as well.
  o.server.run_inline = [](Request&) { return true; };
  s.Start(
      [](ResponseWriter& w, Request& r) {
        w.Write(r.on_io_thread ? "on the I/O thread, " : "on a worker, ");
        w.Flush();
        w.Write("flushed");
      },
      o);
  auto r = Fetch(s.addr, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "on the I/O thread, flushed");
  // On the I/O thread the flush does not send anything early: the 19 bytes before it and the 7
  // after it go out as one answer with length 26, where a flush on a worker makes the answer
  // chunked.
  EXPECT_EQ(r->Header("content-length"), "26");
}

TEST(ServerTest, UnavailableAnswersSayWhenToComeBack) {
  Running s;
  s.Start([](ResponseWriter& w, Request& r) {
    // The handler's own value must win over the default: a bare 503 gets "1", this one keeps "60",
    // and a 200 gets no such header.
    if (r.path == "/own") w.header().Set("Retry-After", "60");
    w.WriteHeader(r.path == "/ok" ? 200 : 503);
  });
  struct Case {
    const char* path;
    const char* retry_after;
  } cases[] = {{"/outage", "1"}, {"/own", "60"}, {"/ok", ""}};
  for (const Case& c : cases) {
    auto r = Fetch(s.addr, std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->Header("retry-after"), c.retry_after) << c.path;
  }
}

TEST(ParseDomainsTest, TrimsAndDropsEmpty) {
  // Spaces around a name are removed, and entries that are empty after trimming are dropped, so
  // doubled and trailing commas add nothing. An input of only commas and spaces gives an empty
  // list.
  EXPECT_EQ(ParseDomains(" a.example.com ,, b.example.com ,"),
            (std::vector<std::string>{"a.example.com", "b.example.com"}));
  EXPECT_TRUE(ParseDomains(" , ,").empty());
  EXPECT_TRUE(ParseDomains("").empty());
}

}  // namespace
}  // namespace velnor::core::http
