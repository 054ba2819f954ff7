// Mesh transport figures, each as a ratio against its reference in
// interleaved rounds:
//   hybrid  the client's hybrid computation (X25519 and ML-KEM-768 key
//           pairs, X25519 agreement, decapsulation, key schedule) against
//           one OpenSSL X25519 key generation plus derivation; goal <= 6
//   stream  bytes per second over one QUIC stream on loopback against one
//           TCP + TLS 1.3 stream (OpenSSL, the same AES-128-GCM); goal >= 0.3
//   idle    1000 idle connections on the one loop: RSS per connection of the
//           dialling process (goal <= 64 KiB) and threads added (goal 0);
//           also the live heap per connection (malloc's bytes in use), of
//           which pages never written are not resident
// The receiving ends run in a child process (this binary with "serve").
//
//   mesh_bench [hybrid|stream|idle|all] [rounds]
#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mesh/hybrid.h"
#include "mesh/hybrid_crypto.h"
#include "mesh/mlkem768.h"
#include "mesh/quic.h"
#include "mesh/testing_pki.h"

using namespace velnor;
using namespace velnor::mesh;

namespace {

// The steady clock does not jump when the wall clock is set, so the difference of two calls is a
// true duration. A single value means nothing by itself.
double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes the vector by value, so sorting leaves the caller's order alone. r must hold at least one
// value, since front() and back() are read unchecked. For an even count the median is the upper
// middle one: of 4 ratios it prints index 2, the third smallest.
void PrintRatios(const char* name, std::vector<double> r, const char* goal) {
  std::sort(r.begin(), r.end());
  std::printf("%-28s min %.3f  median %.3f  max %.3f  (%s)\n", name, r.front(), r[r.size() / 2], r.back(), goal);
}

// ---- hybrid ------------------------------------------------------------------

void OpenSSLX25519() {
  EVP_PKEY* a = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  // Static, so the peer key is made on the first call and reused. Later calls cost one key
  // generation and one derivation, which is the reference the ratio is defined against.
  static EVP_PKEY* peer = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(a, nullptr);
  unsigned char out[32];
  size_t n = sizeof(out);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, peer);
  EVP_PKEY_derive(ctx, out, &n);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(a);
}

void BenchHybrid(int rounds) {
  // A server's answer to decapsulate: its X25519 key and a ciphertext made
  // for a fixed client key (the cost is the same for any).
  auto server_x = *hybrid::GenerateX25519KeyPair();
  auto fixed = *mlkem768::GenerateKeyPair();
  auto enc = *mlkem768::Encapsulate(fixed.encapsulation_key);
  std::string binding(32, 'b');
  // One full client computation. The fresh ML-KEM pair is generated for its cost and its public
  // half goes into the transcript, but decapsulation uses the fixed key, because enc was made for
  // that one and would not yield the shared secret under kp.
  auto client_side = [&] {
    auto x = *hybrid::GenerateX25519KeyPair();
    auto kp = *mlkem768::GenerateKeyPair();
    auto classical = *hybrid::X25519(x.private_key, server_x.public_key);
    auto pq = *mlkem768::Decapsulate(fixed.decapsulation_key, enc.ciphertext);
    auto t = hybrid::TranscriptHash(x.public_key, server_x.public_key, kp.encapsulation_key, enc.ciphertext, binding);
    auto keys = hybrid::KeySchedule(classical, pq, t);
    // Checks that the key schedule gave a 32-byte tag and makes the loop depend on its result.
    if (keys.client_tag.size() != 32) std::abort();
  };
  constexpr int kIters = 2000;
  std::vector<double> ratios;
  // Both sides run in each round, so a change in processor speed or load over the run tends to hit
  // both and largely cancels in the ratio. If 2000 client passes take 0.4 s, hy is 0.0002 and
  // prints as 200.0 us.
  for (int r = 0; r < rounds; ++r) {
    double t0 = Seconds();
    for (int i = 0; i < kIters; ++i) client_side();
    double hy = (Seconds() - t0) / kIters;
    t0 = Seconds();
    for (int i = 0; i < kIters; ++i) OpenSSLX25519();
    double x = (Seconds() - t0) / kIters;
    std::printf("round %d: hybrid client %.1f us | openssl x25519 keygen+derive %.1f us | ratio %.2f\n", r + 1,
                hy * 1e6, x * 1e6, hy / x);
    ratios.push_back(hy / x);
  }
  PrintRatios("hybrid/x25519", ratios, "goal <= 6");
}

// ---- the child that receives ----------------------------------------------------

// Certificates in the mesh CA's node profile.
struct Pki {
  // Must stay the first member: members are initialised in declaration order and both certificates
  // below are issued by it.
  std::shared_ptr<mesh::testing::TestCA> ca = std::make_shared<mesh::testing::TestCA>();
  // The address here is the one ClientTls names as server_name. Change both together.
  mesh::testing::CertPair node = ca->Issue("node-1", "100.64.0.7");
  mesh::testing::CertPair client = ca->Issue("coordinator", "100.64.0.2");
};
Pki MakePki() { return Pki(); }

// Reads a stream or socket to its end, then answers 8 bytes.
void SinkQuic(std::shared_ptr<quic::Connection> c) {
  for (;;) {
    auto s = c->AcceptStream(Context());
    if (!s) return;
    // The stream handle is moved into the thread, so it lives until the answer is sent even though
    // the loop has gone on to the next stream. The thread is detached because the process ends by
    // being killed.
    std::thread([st = std::move(*s)] {
      std::vector<char> buf(1 << 16);
      for (;;) {
        auto n = st->Read(buf.data(), buf.size());
        // An error and the end of the stream both leave the loop, and the answer is attempted in
        // either case.
        if (!n || *n == 0) break;
      }
      // Four letters and four newlines make exactly the 8 bytes that QuicStream waits for in its
      // ack buffer.
      st->Write("done\n\n\n\n").IgnoreError("bench");
      st->Close().IgnoreError("bench");
    }).detach();
  }
}

// The child's main routine: loads the certificates, opens one QUIC and one TCP listener on
// loopback, reports both on stdout and then serves until it is killed. It returns only if the QUIC
// listener cannot start.
int Serve(const std::string& dir) {
  std::ifstream in(dir + "/pki");
  std::string cert, key, ca, line, *cur = nullptr;
  // A marker line such as "#key" chooses which string the following lines go to. getline strips
  // the newline, so it is put back to keep the PEM text valid. Lines before the first marker are
  // dropped, as cur is still null.
  while (std::getline(in, line)) {
    if (line == "#cert") cur = &cert;
    else if (line == "#key") cur = &key;
    else if (line == "#ca") cur = &ca;
    else if (cur) *cur += line + "\n";
  }
  quic::ServerTlsConfig tls{cert, key, ca, {"VELNOR"}};
  auto l = quic::Listener::Listen("127.0.0.1:0", tls);
  if (!l) return 1;
  // TLS 1.3 over TCP with OpenSSL, one thread per connection (the reference).
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  // Only the lower bound is set, which is enough to force TLS 1.3 where that is the newest
  // protocol the library has. The one suite named next keeps the cipher from being negotiated to
  // something else.
  SSL_CTX_set_min_proto_version(sctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(sctx, "TLS_AES_128_GCM_SHA256");
  // The BIO reads the string's memory in place rather than copying it, so cert and key must stay
  // unchanged while the PEM is parsed.
  BIO* cb = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO* kb = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  EVP_PKEY* pk = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(sctx, x);
  SSL_CTX_use_PrivateKey(sctx, pk);
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port is 0 and the kernel picks a free one at bind. getsockname below
  // writes the chosen port back into the same struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(lfd, 16);
  socklen_t len = sizeof(a);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  // StartChild parses this line with "%127s %d": the QUIC address, a space, then the TCP port in
  // host byte order. Change both ends together.
  std::printf("%s %d\n", (*l)->Addr().c_str(), ntohs(a.sin_port));
  // stdout is a pipe here and therefore block-buffered. Without the flush the line would stay in
  // the child and the parent would wait for it.
  std::fflush(stdout);
  // QUIC accepts need their own thread because the TCP loop below occupies this one. Capturing l
  // by reference holds since that loop has no exit, so this stack frame lasts as long as the
  // process.
  std::thread([&] {
    for (;;) {
      auto c = (*l)->Accept(Context());
      if (!c) return;
      std::thread(SinkQuic, *c).detach();
    }
  }).detach();
  for (;;) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread([sctx, fd] {
      SSL* ssl = SSL_new(sctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::vector<char> buf(1 << 16);
        // Data is decrypted and dropped. A result of 0 or less, from the client's close or from an
        // error, ends the loop, and closing the socket afterwards is the signal TlsStream waits
        // for.
        while (SSL_read(ssl, buf.data(), static_cast<int>(buf.size())) > 0) {
        }
      }
      // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and it
      // needs its own close.
      SSL_free(ssl);
      ::close(fd);
    }).detach();
  }
}

// Owns the child process: the destructor kills and reaps it, so no zombie is left when a benchmark
// returns. The pid > 0 test matters because kill with -1 or 0 addresses many processes, not one.
struct ChildServer {
  pid_t pid = -1;
  std::string quic_addr;
  int tcp_port = 0;
  ~ChildServer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

void StartChild(const char* self, const Pki& pki, ChildServer& child) {
  // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
  // place.
  char tmpl[] = "/tmp/velnor_mesh_bench_XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child is started to read it.
  std::ofstream(dir + "/pki") << "#cert\n" << pki.node.cert_pem << "#key\n" << pki.node.key_pem << "#ca\n"
                              << pki.ca->cert_pem();
  // The child gets the write end as its stdout. The parent closes its own copy of that end,
  // otherwise a child that dies early would leave the read below waiting instead of seeing end of
  // file.
  int out[2];
  if (::pipe(out) != 0) std::abort();
  // If exec fails, the child leaves through _exit, which skips the exit handlers and stdio buffers
  // it copied from the parent.
  child.pid = ::fork();
  if (child.pid == 0) {
    ::dup2(out[1], 1);
    ::execl(self, self, "serve", dir.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* f = ::fdopen(out[0], "r");
  char addr[128];
  // Blocks until the child has both listeners open, so dialling may start as soon as this returns.
  // The width 127 leaves room for the terminating null in addr.
  if (std::fscanf(f, "%127s %d", addr, &child.tcp_port) != 2) std::abort();
  child.quic_addr = addr;
  std::filesystem::remove_all(dir);  // the child has read its key
}

quic::ClientTlsConfig ClientTls(const Pki& pki) {
  quic::ClientTlsConfig t;
  t.cert_pem = pki.client.cert_pem;
  t.key_pem = pki.client.key_pem;
  t.ca_pem = pki.ca->cert_pem();
  // The dial goes to loopback, but the node certificate was issued for this mesh address, so the
  // expected name is given separately.
  t.server_name = "100.64.0.7";
  t.alpn = {"VELNOR"};
  return t;
}

// ---- stream ---------------------------------------------------------------------

double QuicStream(const Pki& pki, const ChildServer& child, size_t bytes) {
  auto conn = *quic::Dial(Context(), child.quic_addr, ClientTls(pki));
  auto s = *conn->OpenStream(Context());
  // Chunks are 64 KiB and are sent whole, so bytes should be a multiple of 65536 for the rate to
  // be exact. The 256 MiB used here is 4096 chunks.
  std::string chunk(1 << 16, 'q');
  // Started after the connection and stream are open, so the handshake is not part of the rate.
  double t0 = Seconds();
  for (size_t sent = 0; sent < bytes; sent += chunk.size()) {
    if (!s->Write(chunk)) std::abort();
  }
  // Ends the sending direction only; the answer is still read below. The child replies once it
  // sees this end, so without it both sides would wait.
  if (!s->Close()) std::abort();
  char ack[8];
  size_t got = 0;
  // The 8 bytes may arrive in pieces, so reads add up until the buffer is full. Timing stops here,
  // when the receiver has drained the stream, not when the last write was merely buffered.
  while (got < sizeof(ack)) {
    auto n = s->Read(ack + got, sizeof(ack) - got);
    if (!n || *n == 0) std::abort();
    got += *n;
  }
  double secs = Seconds() - t0;
  conn->Close(0, "bench");
  return static_cast<double>(bytes) / secs;
}

double TlsStream(int port, size_t bytes) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) std::abort();
  std::string chunk(1 << 16, 't');
  double t0 = Seconds();
  for (size_t sent = 0; sent < bytes; sent += chunk.size()) {
    if (SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size())) <= 0) std::abort();
  }
  // Sends the TLS close message, and the half-close after it ends the TCP direction. The child's
  // SSL_read then stops and it closes its socket.
  SSL_shutdown(ssl);
  ::shutdown(fd, SHUT_WR);
  char b;
  // A raw read, not SSL_read: whatever still arrives, such as session tickets, is thrown away
  // undecrypted. The loop ends when the child closes the socket, so this time also covers the
  // receiver draining the data.
  while (::read(fd, &b, 1) > 0) {
  }
  double secs = Seconds() - t0;
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return static_cast<double>(bytes) / secs;
}

void BenchStream(const char* self, int rounds) {
  Pki pki = MakePki();
  ChildServer child;
  StartChild(self, pki, child);
  constexpr size_t kBytes = 256u << 20;
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double q = QuicStream(pki, child, kBytes);
    double t = TlsStream(child.tcp_port, kBytes);
    std::printf("round %d: quic stream %.0f MB/s | tcp+tls 1.3 %.0f MB/s | ratio %.3f\n", r + 1, q / 1e6, t / 1e6,
                q / t);
    ratios.push_back(q / t);
  }
  PrintRatios("quic/tcp+tls", ratios, "goal >= 0.3");
}

// ---- idle -----------------------------------------------------------------------

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Cuts the six characters of the label; stol skips the blanks and stops at the unit, so
    // "VmRSS:   5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

int Threads() {
  // The directory has one numerically named entry per thread, and the test on the first character
  // leaves out "." and "..".
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

void BenchIdle(const char* self) {
  Pki pki = MakePki();
  ChildServer child;
  StartChild(self, pki, child);
  auto tls = std::make_shared<quic::ClientTlsConfig>(ClientTls(pki));
  auto ep = *quic::Endpoint::New(tls);
  std::vector<std::shared_ptr<quic::Connection>> conns;
  // The first connection is made before the baseline is read, so the loop's thread and one-time
  // allocations are not charged to the 1000 that follow. It is kept in conns but not counted in
  // kConns.
  conns.push_back(*ep->Dial(Context(), child.quic_addr));  // starts the loop
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long rss0 = RssKiB();
  size_t heap0 = mallinfo2().uordblks;
  int threads0 = Threads();
  constexpr int kConns = 1000;
  for (int i = 0; i < kConns; ++i) {
    auto c = ep->Dial(Context(), child.quic_addr);
    if (!c) {
      std::printf("dial %d: %s\n", i, c.error().message().c_str());
      return;
    }
    // Holding a reference keeps the connection open until the second reading; letting it go could
    // shrink the very memory being measured.
    conns.push_back(*c);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // handshakes settle, acks flow
  long rss1 = RssKiB();
  size_t heap1 = mallinfo2().uordblks;
  // Growth is divided by the 1000 new connections: 40000 KiB more RSS prints as 40.0 KiB each. The
  // heap figures are unsigned, so they become doubles before subtracting and a shrunken heap shows
  // as negative instead of wrapping.
  std::printf("idle: %d connections, RSS %+ld KiB = %.1f KiB each (goal <= 64), threads added %d (goal 0); "
              "live heap %.1f KiB each\n",
              kConns, rss1 - rss0, static_cast<double>(rss1 - rss0) / kConns, Threads() - threads0,
              (static_cast<double>(heap1) - static_cast<double>(heap0)) / 1024 / kConns);
  for (auto& c : conns) c->Close(0, "bench");
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "all";
  // Tested first because this is how StartChild re-enters the binary, with the directory of the
  // certificate file as argv[2].
  if (mode == "serve") return Serve(argv[2]);
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (mode == "hybrid" || mode == "all") BenchHybrid(rounds);
  // argv[0] is passed on for the child's exec. execl does not search PATH, so the program has to
  // be started by a path that is valid from the current directory.
  if (mode == "stream" || mode == "all") BenchStream(argv[0], rounds);
  if (mode == "idle" || mode == "all") BenchIdle(argv[0]);
  return 0;
}
