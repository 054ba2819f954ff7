/*
 * Builds short-lived certificates, talks HTTP over raw sockets or libcurl, and runs child
 * processes for tests. A raw exchange starts with a connected Client, optionally goes through
 * StartTLS, then uses Send and the read methods. Socket bytes come in through RecvSome; ReadUntil,
 * ReadBytes and Read collect them in pending_, so bytes left over from one call serve the next.
 * Fetch wraps one such exchange, while CurlFetch leaves the protocol to libcurl and gathers the
 * result through two callbacks.
 */
#include "http_test_util.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/e2e/harness.h"

namespace velnor::testing {

namespace {

std::string ToPEM(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* d;
  long n = BIO_get_mem_data(b, &d);
  // The memory BIO still owns the bytes behind d, so they are copied into the string before
  // BIO_free releases them.
  std::string s(d, n);
  BIO_free(b);
  return s;
}
std::string ToPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // The null cipher writes the private key unencrypted, so it can be loaded without a passphrase.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* d;
  long n = BIO_get_mem_data(b, &d);
  std::string s(d, n);
  BIO_free(b);
  return s;
}

// Adds one extension from its OpenSSL config text, such as "critical,CA:TRUE". Text that OpenSSL
// can't parse aborts the process. X509_add_ext stores a copy, which is why ext is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) std::abort();
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Creates a P-256 key and a certificate for it. A null ca means self-signed: x then serves as its
// own issuer and key signs it. Otherwise ca must hold both its certificate and its private key.
TestCert Build(const std::string& cn, const TestCert* ca, const std::string& san, bool is_ca, bool client) {
  static std::atomic<long> serial{1000};
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  // X.509 versions count from zero, so 2 means v3, the version that allows extensions.
  X509_set_version(x, 2);
  // The atomic counter gives each certificate made in this process its own serial number: 1000,
  // then 1001 and so on.
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Validity starts an hour in the past, so a peer whose clock runs slightly behind still accepts
  // the certificate. It ends 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 30);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  // For a self-signed certificate the issuer name is read back from x, so the subject must already
  // be filled in at this point.
  X509* issuer = ca ? ca->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer));
  if (is_ca) {
    AddExt(x, issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(x, issuer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x, issuer, NID_key_usage, "critical,digitalSignature");
    AddExt(x, issuer, NID_ext_key_usage, client ? "clientAuth" : "serverAuth");
    if (!san.empty()) AddExt(x, issuer, NID_subject_alt_name, san);
  }
  // The signature covers the names, dates, key and extensions, so signing has to come after all of
  // them are set.
  X509_sign(x, ca ? ca->key.get() : key, EVP_sha256());
  TestCert t;
  t.cert_pem = ToPEM(x);
  t.key_pem = ToPEM(key);
  // The shared pointers take over x and key with OpenSSL's own free functions, so copies of a
  // TestCert share the same two objects.
  t.cert.reset(x, X509_free);
  t.key.reset(key, EVP_PKEY_free);
  return t;
}

}  // namespace

TestCert MakeCA(const std::string& cn) { return Build(cn, nullptr, "", true, false); }

TestCert MakeLeaf(const TestCert& ca, const std::string& cn, const std::vector<std::string>& dns,
                  const std::vector<std::string>& ips, bool client) {
  std::string san;
  for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  return Build(cn, &ca, san, false, client);
}

std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velnor-http-XXXXXX").string();
  // mkdtemp replaces the X characters inside tmpl itself, so the string returned afterwards names
  // the directory that was created.
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

std::string WriteTemp(const std::string& dir, const std::string& name, const std::string& text) {
  std::string path = dir + "/" + name;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the path is returned. The directory must already exist.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::string Response::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  // A missing header and one with an empty value both come back as "". The lookup is
  // case-sensitive, so the name must be given in lower case.
  return it == headers.end() ? "" : it->second;
}

Client::Client(const std::string& addr) {
  // Searching from the right finds the port separator even in an IPv6 address: "[::1]:8080" splits
  // into "[::1]" and 8080, and the brackets are then removed for inet_pton.
  auto colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  int port = std::atoi(addr.c_str() + colon + 1);
  bool v6 = !host.empty() && host.front() == '[';
  if (v6) host = host.substr(1, host.size() - 2);
  fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
  // acknowledged.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int rc;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr);
    rc = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    rc = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // A failed connect shows only as fd() being -1. WaitForPort tests for that, and Send and
  // RecvSome refuse to work on it.
  if (rc != 0) {
    close(fd_);
    fd_ = -1;
  }
}

Client::~Client() { Close(); }

// Resetting each member lets the destructor run after an explicit Close. SSL_set_fd leaves the
// descriptor with the caller, so SSL_free does not close it and it is closed here. pending_ is
// kept, so bytes already received can still be read.
void Client::Close() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  ssl_ = nullptr;
  ctx_ = nullptr;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool Client::StartTLS(const TLSOptions& o, std::string* error) {
  // SSL_write goes through write(2): a server that has already closed the
  // connection (as the limit tests expect) must fail the call, not kill
  // the test process with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (o.max_version) SSL_CTX_set_max_proto_version(ctx_, o.max_version);
  if (!o.ca_pem.empty()) {
    BIO* b = BIO_new_mem_buf(o.ca_pem.data(), static_cast<int>(o.ca_pem.size()));
    // Loads each certificate in the PEM text, so a bundle works too. The store takes its own
    // reference, hence the X509_free. The loop ends with a "no more PEM" error in OpenSSL's queue,
    // which is cleared so that it isn't mistaken for a handshake error.
    while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), x);
      X509_free(x);
    }
    BIO_free(b);
    ERR_clear_error();
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  }
  if (o.client_cert) {
    SSL_CTX_use_certificate(ctx_, o.client_cert->cert.get());
    SSL_CTX_use_PrivateKey(ctx_, o.client_cert->key.get());
  }
  if (!o.alpn.empty()) {
    std::string wire;
    for (const auto& p : o.alpn) {
      // ALPN wants each name preceded by its length in one byte: "h2" becomes the byte 2 followed
      // by "h2", and "http/1.1" gets the byte 8. Names must therefore be 1 to 255 bytes long.
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  if (!o.server_name.empty()) {
    SSL_set_tlsext_host_name(ssl_, o.server_name.c_str());
    // The certificate's name is checked against server_name only when a trust root is given;
    // otherwise the name is sent as SNI and nothing more.
    if (!o.ca_pem.empty()) SSL_set1_host(ssl_, o.server_name.c_str());
  }
  timeval tv{5, 0};
  // Limits each blocking socket read to five seconds, so a silent server can't hang SSL_connect.
  // The limit stays on the socket after the handshake.
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int rc = SSL_connect(ssl_);
  if (rc != 1) {
    if (error) {
      // The queue may be empty, for instance when the peer just drops the connection; the generic
      // text in buf is then what the caller gets.
      unsigned long e = ERR_get_error();
      char buf[256] = "handshake failed";
      if (e) ERR_error_string_n(e, buf, sizeof buf);
      *error = buf;
    }
    ERR_clear_error();
    return false;
  }
  return true;
}

std::string Client::NegotiatedALPN() const {
  const unsigned char* p = nullptr;
  unsigned n = 0;
  SSL_get0_alpn_selected(ssl_, &p, &n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::string Client::PeerCertificatePEM() const {
  // The get1 call hands over a reference of its own, so the certificate must be freed after
  // conversion.
  X509* x = SSL_get1_peer_certificate(ssl_);
  if (!x) return "";
  std::string s = ToPEM(x);
  X509_free(x);
  return s;
}

bool Client::Send(const std::string& data) {
  if (fd_ < 0) return false;
  size_t off = 0;
  // One call may accept only part of the data, so the loop carries on from off. Empty data sends
  // nothing and succeeds.
  while (off < data.size()) {
    int n = ssl_ ? SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off))
                 : static_cast<int>(send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL));
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Does one read for all the methods below. A positive result is a byte count, -2 a timeout, -1 a
// Client without a socket, and 0 normally means the connection ended or failed.
int Client::RecvSome(char* buf, size_t n, int timeout_ms) {
  if (fd_ < 0) return -1;
  // Decrypted bytes may already sit inside the SSL object while the socket has nothing more to
  // deliver. Polling first would then wait for data that has already arrived.
  if (ssl_ && SSL_pending(ssl_) > 0) return SSL_read(ssl_, buf, static_cast<int>(n));
  pollfd p{fd_, POLLIN, 0};
  int r = poll(&p, 1, timeout_ms);
  if (r <= 0) return -2;  // timeout
  if (ssl_) {
    int k = SSL_read(ssl_, buf, static_cast<int>(n));
    if (k <= 0) {
      int err = SSL_get_error(ssl_, k);
      ERR_clear_error();
      // The socket was readable but held no complete application data, as with a TLS 1.3 session
      // ticket. The retry starts with the full timeout again.
      if (err == SSL_ERROR_WANT_READ) return RecvSome(buf, n, timeout_ms);
      return 0;
    }
    return k;
  }
  ssize_t k = recv(fd_, buf, n, 0);
  return k < 0 ? 0 : static_cast<int>(k);
}

// The text handed out includes the delimiter. On failure the bytes read so far stay in pending_.
// The timeout applies to each wait for data, so a slow but steady sender can take longer in total.
bool Client::ReadUntil(const std::string& until, std::string* out, int timeout_ms) {
  char buf[16384];
  while (pending_.find(until) == std::string::npos) {
    int n = RecvSome(buf, sizeof buf, timeout_ms);
    if (n <= 0) return false;
    pending_.append(buf, n);
  }
  size_t end = pending_.find(until) + until.size();
  if (out) *out = pending_.substr(0, end);
  pending_.erase(0, end);
  return true;
}

bool Client::ReadBytes(size_t n, std::string* out, int timeout_ms) {
  char buf[16384];
  while (pending_.size() < n) {
    int got = RecvSome(buf, sizeof buf, timeout_ms);
    if (got <= 0) return false;
    pending_.append(buf, got);
  }
  if (out) *out = pending_.substr(0, n);
  pending_.erase(0, n);
  return true;
}

// Throws away incoming data until the connection ends. Only a timeout gives false; a Client
// without a socket counts as closed.
bool Client::WaitClosed(int timeout_ms) {
  char buf[4096];
  for (;;) {
    int n = RecvSome(buf, sizeof buf, timeout_ms);
    if (n == -2) return false;
    if (n <= 0) return true;
  }
}

std::optional<Response> Client::Read(bool head_request, int timeout_ms) {
  std::string head;
  if (!ReadUntil("\r\n\r\n", &head, timeout_ms)) return std::nullopt;
  Response r;
  size_t eol = head.find("\r\n");
  r.status_line = head.substr(0, eol);
  // The code follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" yields 200.
  r.status = std::atoi(r.status_line.c_str() + 9);
  size_t pos = eol + 2;
  // head ends with a blank line, and its last two bytes are that line's CRLF. In "HTTP/1.1 200
  // OK\r\nA: b\r\n\r\n", 25 bytes long, pos goes from 17 to 23 and the loop stops there.
  while (pos < head.size() - 2) {
    size_t e = head.find("\r\n", pos);
    std::string line = head.substr(pos, e - pos);
    pos = e + 2;
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace(name, value);
  }
  // These responses have no body, whatever their headers say. Going on would wait for bytes that
  // don't come.
  if (head_request || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) return r;
  char buf[16384];
  if (r.Header("transfer-encoding") == "chunked") {
    r.chunked = true;
    for (;;) {
      std::string line;
      if (!ReadUntil("\r\n", &line, timeout_ms)) return std::nullopt;
      // Chunk sizes are hexadecimal: "1a" means 26, so 28 bytes must be buffered, the data plus
      // its CRLF. Parsing stops at the first other character, which skips a chunk extension. Size
      // 0 ends the body.
      size_t n = std::strtoul(line.c_str(), nullptr, 16);
      while (pending_.size() < n + 2) {
        int k = RecvSome(buf, sizeof buf, timeout_ms);
        if (k <= 0) return std::nullopt;
        pending_.append(buf, k);
      }
      r.body += pending_.substr(0, n);
      pending_.erase(0, n + 2);
      if (n == 0) break;
    }
    return r;
  }
  std::string cl = r.Header("content-length");
  if (!cl.empty()) {
    size_t n = std::strtoul(cl.c_str(), nullptr, 10);
    while (pending_.size() < n) {
      int k = RecvSome(buf, sizeof buf, timeout_ms);
      if (k <= 0) return std::nullopt;
      pending_.append(buf, k);
    }
    r.body = pending_.substr(0, n);
    pending_.erase(0, n);
    return r;
  }
  // With neither kind of length given, the end of the connection marks the end of the body. A
  // timeout therefore means an incomplete response and gives nullopt.
  for (;;) {
    int k = RecvSome(buf, sizeof buf, timeout_ms);
    if (k == -2) return std::nullopt;
    if (k <= 0) break;
    pending_.append(buf, k);
  }
  r.body = std::move(pending_);
  pending_.clear();
  return r;
}

// The e2e harness's, so one process never hands a port out twice whichever
// helper a test calls.
int FreePort() { return e2e::FreePort(); }

bool WaitForPort(int port, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    // Each attempt is a real connection, closed again at the end of the loop body, so the server
    // sees one short connection without data from the successful probe.
    Client c("127.0.0.1:" + std::to_string(port));
    if (c.fd() >= 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& log_file) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Standard error is duplicated from descriptor 1 after the log file has been opened there, so
  // both streams end up in the same file. The actions run in the order they are added.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // env is the child's whole environment; nothing is inherited from the test process. The pointers
  // refer to the caller's strings, which outlive the spawn call.
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Allows about two seconds (200 polls of 10 ms) for a clean exit after SIGTERM. After SIGKILL
  // the blocking waitpid reaps the child so that no zombie remains.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::optional<Response> Fetch(const std::string& addr, const std::string& request) {
  Client c(addr);
  if (!c.Send(request)) return std::nullopt;
  // A HEAD response may announce a Content-Length without sending a body, so Read has to be told
  // not to wait for one.
  return c.Read(request.starts_with("HEAD "));
}

}  // namespace velnor::testing

namespace velnor::testing {

namespace {
// Passed to both callbacks as their user pointer. It points at CurlFetch's result and request, so
// it is valid only while that call runs.
struct CurlState {
  CurlResponse* resp;
  const CurlRequest* req;
};
size_t CurlBody(char* p, size_t s, size_t n, void* u) {
  auto* st = static_cast<CurlState*>(u);
  // Returning fewer bytes than were offered makes libcurl stop with a write error, so an on_body
  // that returns false also leaves a message in CurlResponse::error. With on_body set, the
  // response body stays empty.
  if (st->req->on_body) return st->req->on_body(std::string_view(p, s * n)) ? s * n : 0;
  st->resp->body.append(p, s * n);
  return s * n;
}
size_t CurlHeader(char* p, size_t s, size_t n, void* u) {
  auto* st = static_cast<CurlState*>(u);
  std::string line(p, s * n);
  auto colon = line.find(':');
  // libcurl also passes in the status line and the closing blank line; having no colon, they are
  // normally skipped here.
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    st->resp->headers.emplace(name, value);
  }
  return s * n;
}
}  // namespace

std::string CurlResponse::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

CurlResponse CurlFetch(const CurlRequest& req) {
  CurlResponse resp;
  CurlState st{&resp, &req};
  CURL* c = curl_easy_init();
  curl_slist* hdrs = nullptr;
  for (const auto& h : req.headers) hdrs = curl_slist_append(hdrs, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  // "*" bypasses any proxy set in the environment, so requests go straight to the test server.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, req.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (!req.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // CUSTOMREQUEST changes only the method word. Without NOBODY, libcurl would still expect a body
  // after a HEAD.
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!req.body.empty()) {
    // libcurl keeps this pointer without copying the data, so req.body must stay unchanged until
    // the transfer ends. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CurlBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CurlHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) resp.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &resp.http_version);
  if (resp.http_version == CURL_HTTP_VERSION_2_0) resp.http_version = 2;
  // The header list is not copied by libcurl either, so it can be freed only after the transfer.
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  return resp;
}

}  // namespace velnor::testing
