// The server's limits and hostile input over real loopback sockets:
// framing that could smuggle a request, fields too large for the parser,
// half-closed clients, shedding past the worker queue and the connection
// cap, HTTP/2 uploads that stall, idle worker threads, and connections
// waiting to be accepted.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/signal.h"
#include "core/http_server.h"
#include "http_test_util.h"

namespace velnor::core::http {
namespace {

using velnor::testing::Client;
using velnor::testing::Fetch;

// A server serving on its own thread until destroyed.
struct Serving {
  explicit Serving(Handler h, ServerOptions o = {}, SSL_CTX* tls = nullptr) : srv(std::move(h), o, tls) {
    EXPECT_TRUE(srv.Listen("127.0.0.1:0"));
    addr = srv.Addr();
    thread = std::thread([this] { (void)srv.Serve(); });
  }
  ~Serving() {
    srv.Close();
    thread.join();
  }
  // Waits for a condition the server reaches on its own threads.
  template <class F>
  bool Eventually(F f) {
    for (int i = 0; i < 20000 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return f();
  }
  Server srv;
  std::string addr;
  std::thread thread;
};

TEST(LimitsTest, HostileRequestHeadsAreAnsweredAndClosed) {
  Serving s([](ResponseWriter& w, Request&) { w.Write("ok"); });
  const std::string big(64 * 1024, 'v');
  struct {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      // Past what the parser can hold in one field: once an uncaught
      // exception that ended the process.
      {"64 KiB value", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", 431},
      {"64 KiB name", "GET / HTTP/1.1\r\nHost: x\r\n" + big + ": v\r\n\r\n", 431},
      // A coding other than a final chunked leaves the body length unknown;
      // read as empty, the body would be served as a request of its own.
      {"xchunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"gzip", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"identity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\nGET /s HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"chunked, identity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", 400},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"gzip, chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"host with slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"host with blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"host with quote", "GET / HTTP/1.1\r\nHost: a\"b\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    Client cl(s.addr);
    ASSERT_TRUE(cl.Send(c.request)) << c.name;
    auto r = cl.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->Header("connection"), "close") << c.name;
    EXPECT_TRUE(cl.WaitClosed()) << c.name;  // nothing after the refusal is served
  }
  // What a host may hold still passes.
  for (std::string host : {"example.com:8080", "[::1]:80", "127.0.0.1", "a_b-c.example"}) {
    auto r = Fetch(s.addr, "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->status, 200) << host;
  }
  auto chunked = Fetch(s.addr, "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\na\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 200);
}

TEST(LimitsTest, HalfClosedClientStillGetsItsAnswer) {
  std::promise<bool> saw_cancel;
  Serving s([&](ResponseWriter& w, Request& r) {
    // The request's context is cancelled as for a client that left...
    saw_cancel.set_value(r.context().WaitFor(Duration::Seconds(20)));
    w.Write("answer");
  });
  Client c(s.addr);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(shutdown(c.fd(), SHUT_WR), 0);
  // ...but the answer is still written.
  auto r = c.Read(false, 30000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "answer");
  EXPECT_TRUE(saw_cancel.get_future().get());
  EXPECT_TRUE(c.WaitClosed());
}

TEST(LimitsTest, FullWorkerQueueShedsWith503AndStaysBounded) {
  ServerOptions o;
  o.max_workers = 2;
  o.max_queued_requests = 4;
  StopSignal release;
  std::atomic<int> running{0};
  Serving s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/block") {
          ++running;
          release.WaitFor(Duration::Seconds(60));
        }
        w.Write("done");
      },
      o);
  // Two requests run, four wait.
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 6; ++i) {
    held.push_back(std::make_unique<Client>(s.addr));
    ASSERT_TRUE(held.back()->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(s.Eventually([&] { return running.load() == 2 && s.srv.Stats().queued == 4; }))
      << running.load() << " running, " << s.srv.Stats().queued << " queued, " << s.srv.Stats().workers << " workers";

  // 10,000 more, each with a body that would pile up if queued, are shed
  // at once on their kept-alive connections.
  const std::string body(16 * 1024, 'b');
  const std::string req = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  constexpr int kConns = 20, kBatch = 10, kRounds = 50;  // 20 * 10 * 50 = 10,000
  std::vector<std::future<int>> shed;
  for (int i = 0; i < kConns; ++i) {
    shed.push_back(std::async(std::launch::async, [&] {
      Client c(s.addr);
      int ok = 0;
      for (int round = 0; round < kRounds; ++round) {
        std::string batch;
        for (int k = 0; k < kBatch; ++k) batch += req;
        if (!c.Send(batch)) return ok;
        for (int k = 0; k < kBatch; ++k) {
          auto r = c.Read(false, 30000);
          if (!r) return ok;
          if (r->status == 503 && r->Header("retry-after") == "1" && r->Header("connection").empty()) ++ok;
        }
      }
      return ok;
    }));
  }
  int total = 0;
  for (auto& f : shed) total += f.get();
  EXPECT_EQ(total, kConns * kBatch * kRounds);
  ServerStats st = s.srv.Stats();
  EXPECT_EQ(st.queued, 4u);
  EXPECT_LE(st.workers, 2);
  EXPECT_EQ(st.body_bytes, 0);  // the six held requests have no body; the shed ones kept none

  release.Fire();
  for (auto& c : held) {
    auto r = c->Read(false, 30000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "done");
  }
}

// One change wakes every open stream at once; their work must neither fill
// the request queue (so requests would be shed) nor run before requests.
TEST(LimitsTest, StreamWorkNeitherShedsNorDelaysRequests) {
  ServerOptions o;
  o.max_workers = 1;
  o.max_queued_requests = 2;
  StopSignal release;
  std::atomic<int> blocked{0}, stream_tasks_run{0}, stream_tasks_before{-1};
  std::promise<std::shared_ptr<ResponseStream>> got;
  Serving s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/stream") {
          got.set_value(w.Detach());
          return;
        }
        stream_tasks_before.store(stream_tasks_run.load());
        w.Write("ok");
      },
      o);
  Client streaming(s.addr);
  ASSERT_TRUE(streaming.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto stream = got.get_future().get();
  ASSERT_TRUE(stream);
  // The worker busy with stream work, and 100 more stream tasks waiting.
  ASSERT_TRUE(stream->Run([&] {
    ++blocked;
    release.WaitFor(Duration::Seconds(60));
  }));
  ASSERT_TRUE(s.Eventually([&] { return blocked.load() == 1; }));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(stream->Run([&] { ++stream_tasks_run; }));

  Client c(s.addr);
  ASSERT_TRUE(c.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(s.Eventually([&] { return s.srv.Stats().queued == 1; })) << s.srv.Stats().queued << " queued";
  release.Fire();
  auto r = c.Read(false, 30000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(stream_tasks_before.load(), 0) << "the request waited for stream work queued before it";
  ASSERT_TRUE(s.Eventually([&] { return stream_tasks_run.load() == 100; }));
  stream->Close();
}

TEST(LimitsTest, ConnectionsPastTheCapAreAnswered503AndClosed) {
  ServerOptions o;
  o.max_connections = 2;
  Serving s([](ResponseWriter& w, Request&) { w.Write("ok"); }, o);
  auto first = std::make_unique<Client>(s.addr);
  Client second(s.addr);
  ASSERT_TRUE(s.Eventually([&] { return s.srv.ConnectionCount() == 2; }));
  Client third(s.addr);
  ASSERT_TRUE(third.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = third.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->Header("retry-after"), "1");
  EXPECT_EQ(r->Header("connection"), "close");
  EXPECT_TRUE(third.WaitClosed());
  // Within the cap, connections are served as usual.
  ASSERT_TRUE(second.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto ok = second.Read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  first.reset();
  ASSERT_TRUE(s.Eventually([&] { return s.srv.ConnectionCount() == 1; }));
  auto again = Fetch(s.addr, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST(LimitsTest, IdleWorkerThreadsRetire) {
  ServerOptions o;
  o.worker_idle_timeout = Duration::Milliseconds(20);
  constexpr int kN = 8;
  std::atomic<int> in{0};
  StopSignal all_in, release;
  Serving s(
      [&](ResponseWriter& w, Request&) {
        if (++in == kN) all_in.Fire();
        release.WaitFor(Duration::Seconds(20));
        w.Write("ok");
      },
      o);
  std::vector<std::future<bool>> f;
  for (int i = 0; i < kN; ++i) {
    f.push_back(std::async(std::launch::async, [&] {
      auto r = Fetch(s.addr, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      return r && r->body == "ok";
    }));
  }
  // Counted while every handler holds its thread: once they return, the
  // threads may retire before anyone looks.
  ASSERT_TRUE(all_in.WaitFor(Duration::Seconds(20)));
  EXPECT_GE(s.srv.Stats().workers, kN);
  release.Fire();
  for (auto& x : f) EXPECT_TRUE(x.get());
  EXPECT_TRUE(s.srv.WaitWorkersAtMost(0, Duration::Seconds(30)));
  // A retired pool starts threads again when work comes.
  auto r = Fetch(s.addr, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

// Threads are woken after the pool's lock is let go: requests that keep
// coming while idle threads retire every millisecond are all answered, and
// no wake-up reaches a thread that has gone (the sanitizers would see it).
TEST(LimitsTest, WorkersWokenWhileOthersRetire) {
  ServerOptions o;
  o.worker_idle_timeout = Duration::Milliseconds(1);
  Serving s([](ResponseWriter& w, Request&) { w.Write("ok"); }, o);
  std::vector<std::future<int>> f;
  for (int i = 0; i < 4; ++i) {
    f.push_back(std::async(std::launch::async, [&, i] {
      int ok = 0;
      for (int n = 0; n < 50; ++n) {
        auto r = Fetch(s.addr, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        if (r && r->body == "ok") ++ok;
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 300 * i));
      }
      return ok;
    }));
  }
  for (auto& x : f) EXPECT_EQ(x.get(), 50);
  EXPECT_TRUE(s.srv.WaitWorkersAtMost(0, Duration::Seconds(30)));
}

// Connections the kernel holds for the listener on 127.0.0.1:port, waiting
// to be accepted (the receive queue of a listening socket in /proc/net/tcp).
int WaitingToBeAccepted(const std::string& addr) {
  unsigned port = static_cast<unsigned>(std::stoul(addr.substr(addr.rfind(':') + 1)));
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, loc, rem, state, queues;
    f >> slot >> loc >> rem >> state >> queues;
    if (loc == local && state == "0A") return static_cast<int>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
  }
  return -1;
}

TEST(LimitsTest, OneWakeUpOfTheAcceptLoopTakesEveryWaitingConnection) {
  // One I/O thread, held by a request while clients queue up: once it is
  // free, every waiting connection is taken before any of them is served.
  // Taken one per turn of the thread's work, new clients waited behind
  // every busy connection (hundreds of milliseconds under load).
  ServerOptions o;
  o.io_threads = 1;
  o.run_inline = [](Request&) { return true; };
  constexpr int kWaiting = 32;
  StopSignal held, release;
  std::mutex mu;
  std::vector<size_t> seen;  // open connections when each waiting client was served
  Server* srv = nullptr;
  Serving s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          held.Fire();
          release.WaitFor(Duration::Seconds(60));
        } else {
          std::lock_guard lock(mu);
          seen.push_back(srv->ConnectionCount());
        }
        w.Write("ok");
      },
      o);
  srv = &s.srv;
  Client holder(s.addr);
  ASSERT_TRUE(holder.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(held.WaitFor(Duration::Seconds(20)));
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<Client>(s.addr));
    ASSERT_TRUE(waiting.back()->Send("GET /count HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(s.Eventually([&] { return WaitingToBeAccepted(s.addr) == kWaiting; }))
      << WaitingToBeAccepted(s.addr) << " waiting";
  release.Fire();
  for (auto& c : waiting) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), size_t{kWaiting});
  EXPECT_EQ(*std::min_element(seen.begin(), seen.end()), size_t{kWaiting + 1});  // with the holder
}

TEST(LimitsTest, StreamWorkRunsOffTheIOThreadsAndDrainsAreSignalled) {
  std::promise<std::shared_ptr<ResponseStream>> got;
  Serving s([&](ResponseWriter& w, Request&) { got.set_value(w.Detach()); });
  Client c(s.addr);
  ASSERT_TRUE(c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto st = got.get_future().get();
  std::promise<std::thread::id> ran_on;
  ASSERT_TRUE(st->Run([&] {
    for (int i = 0; i < 3; ++i) st->Write("data: " + std::to_string(i) + "\n\n");
    ran_on.set_value(std::this_thread::get_id());
  }));
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
  std::promise<size_t> drained;
  st->OnDrained([&] { drained.set_value(st->Buffered()); });
  EXPECT_EQ(drained.get_future().get(), 0u);
  std::string seen;
  ASSERT_TRUE(c.ReadUntil("data: 2\n\n", &seen));
  st->Close();
  ASSERT_TRUE(c.ReadUntil("0\r\n\r\n", &seen));
  EXPECT_TRUE(st->context().WaitFor(Duration::Seconds(10)));
  EXPECT_FALSE(st->Run([] {}));  // ended streams take no more work
  std::promise<bool> after_end;
  st->OnDrained([&] { after_end.set_value(st->Closed()); });
  EXPECT_TRUE(after_end.get_future().get());
}

}  // namespace
}  // namespace velnor::core::http
