// Test peers of the mesh transport (tests, tools and benchmarks only): a
// stand-in node that accepts mesh QUIC connections, passes the hybrid
// handshake as the server, reads the service-stream header of each stream,
// answers a status byte and then echoes or splices the stream to a TCP
// service (a loopback sshd); and a stand-in relay that reads FORWARD
// requests, answers "ok\n" or a scripted refusal, and splices the stream to
// the node's relay port. Both record the close reasons their peers send.
//
// Sockets are made on the thread that calls Start (and on threads it
// starts), so a peer started from a thread inside a network namespace
// lives in that namespace.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "mesh/quic.h"

namespace velnor::mesh::standin {

struct NodeOptions {
  quic::ServerTlsConfig tls;
  std::string listen = "127.0.0.1:0";
  quic::Config quic;
  bool hybrid = true;
  // Service id -> "" (echo) or "host:port" (splice over TCP). Empty: every
  // service is echoed.
  std::map<std::string, std::string> services;
  // Answered instead of the real status byte when set.
  std::optional<uint8_t> status;
  // Reads the header and never answers.
  bool silent = false;
  // When set, a TCP listener on it serves relay splices: each connection
  // is one service stream (header, status byte, service bytes).
  std::string relay_listen;
};

// What a peer saw of its connections.
struct Journal {
  int connections = 0;           // accepted (handshake done)
  int streams = 0;               // service streams (or FORWARDs) read
  std::vector<std::string> closes;  // reasons of peer closes, in order
};

class Node {
 public:
  static Result<std::unique_ptr<Node>> Start(NodeOptions options);
  ~Node();  // ends every connection and waits for its threads
  std::string Addr() const { return addr_; }
  std::string RelayAddr() const { return relay_addr_; }
  Journal journal() const;
  // Waits up to timeout for n peer closes; true when they came.
  bool WaitForCloses(size_t n, Duration timeout) const;
  // Changes the answered status byte, or whether to answer at all, from
  // now on.
  void SetStatus(std::optional<uint8_t> status);
  void SetSilent(bool silent);

 private:
  Node() = default;

  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::string addr_, relay_addr_;
};

struct RelayOptions {
  quic::ServerTlsConfig tls;  // a mesh-CA certificate valid for "VELNOR"
  std::string listen = "127.0.0.1:0";
  quic::Config quic;
  // Node id -> the node's relay address ("host:port", TCP).
  std::map<std::string, std::string> targets;
  // Sent instead of the real answer when set, then the stream ends.
  std::optional<std::string> reply;
  // How long the answer to each FORWARD after a connection's first one
  // waits (a slow cached relay connection).
  Duration later_reply_delay = Duration();
};

class Relay {
 public:
  static Result<std::unique_ptr<Relay>> Start(RelayOptions options);
  ~Relay();
  std::string Addr() const { return addr_; }
  Journal journal() const;
  bool WaitForCloses(size_t n, Duration timeout) const;
  void SetReply(std::optional<std::string> reply);

 private:
  Relay() = default;
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::string addr_;
};

// A TCP echo server on 127.0.0.1 (the simplest service to splice to).
class TcpEcho {
 public:
  static Result<std::unique_ptr<TcpEcho>> Start(std::string listen = "127.0.0.1:0");
  ~TcpEcho();
  std::string Addr() const { return addr_; }

 private:
  TcpEcho() = default;
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::string addr_;
};

}  // namespace velnor::mesh::standin
