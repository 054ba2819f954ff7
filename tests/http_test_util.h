// Test helpers for the HTTP server: raw loopback clients (plain and TLS),
// a small response reader, and throwaway certificates.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace velnor::testing {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
};

// A self-signed CA.
TestCert MakeCA(const std::string& cn);
// A certificate signed by ca, with DNS and IP subject alternative names.
TestCert MakeLeaf(const TestCert& ca, const std::string& cn, const std::vector<std::string>& dns,
                  const std::vector<std::string>& ips, bool client);

// Writes text to a file in a fresh temporary directory; returns the path.
std::string WriteTemp(const std::string& dir, const std::string& name, const std::string& text);
std::string MakeTempDir();

struct Response {
  std::string status_line;
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool chunked = false;
  std::string Header(const std::string& lower_name) const;
};

// A blocking client connection (plain TCP, or TLS over it).
class Client {
 public:
  // Connects to "ip:port". Aborts the test on failure.
  explicit Client(const std::string& addr);
  ~Client();

  struct TLSOptions {
    std::string ca_pem{};         // trust root; empty: no verification
    std::string server_name{};    // SNI
    std::vector<std::string> alpn{};
    int max_version = 0;          // e.g. TLS1_2_VERSION; 0: default
    const TestCert* client_cert = nullptr;
  };
  // Runs the TLS handshake; false with error text on failure.
  bool StartTLS(const TLSOptions& o, std::string* error = nullptr);
  std::string NegotiatedALPN() const;
  // The server's leaf certificate as PEM.
  std::string PeerCertificatePEM() const;

  bool Send(const std::string& data);
  // Reads one response (Content-Length, chunked, or until close); nullopt on
  // error or timeout.
  std::optional<Response> Read(bool head_request = false, int timeout_ms = 5000);
  // Reads bytes until `until` appears in what was read so far.
  bool ReadUntil(const std::string& until, std::string* out, int timeout_ms = 5000);
  // Reads exactly n bytes.
  bool ReadBytes(size_t n, std::string* out, int timeout_ms = 5000);
  // True when the server closed the connection (EOF or reset) within timeout.
  bool WaitClosed(int timeout_ms = 5000);
  void Close();
  int fd() const { return fd_; }

 private:
  int RecvSome(char* buf, size_t n, int timeout_ms);
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;
};

// A free TCP port on 127.0.0.1 at the time of the call.
int FreePort();

// A child process started by a test; killed (SIGTERM, then SIGKILL) and
// reaped on destruction. Output goes to log_file.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& log_file);
  ~ChildProcess();
  bool running() const { return pid_ > 0; }

 private:
  int pid_ = -1;
};

// Waits until something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, int timeout_ms = 10000);

// A request through libcurl (HTTP/2 when asked and offered by ALPN).
struct CurlRequest {
  std::string method = "GET";
  std::string url{};
  std::string body{};
  std::vector<std::string> headers{};  // "Name: value"
  std::string ca_file{};
  bool http2 = false;
  // Receives body bytes as they arrive; false ends the transfer early.
  std::function<bool(std::string_view)> on_body{};
};
struct CurlResponse {
  long status = 0;
  long http_version = 0;  // 2 for HTTP/2, 11 for HTTP/1.1
  std::string body;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string error;                                // curl's message on failure
  std::string Header(const std::string& lower_name) const;
};
CurlResponse CurlFetch(const CurlRequest& req);

// One request on a new connection.
std::optional<Response> Fetch(const std::string& addr, const std::string& request);

}  // namespace velnor::testing
