// Server-side TLS configuration over OpenSSL: TLS 1.3 at least, a fixed or
// per-handshake certificate, ALPN, and optional client certificates checked
// against a CA file. No Asio here; the server takes the finished SSL_CTX.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace velnor::core::tls {

// A certificate chain with its private key, immutable once built. Safe to
// share between threads and handshakes.
class CertifiedKey {
 public:
  ~CertifiedKey();
  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;

  // Parses PEM text holding one private key and the chain (leaf first), in
  // any order. Fails when either is missing or the key does not match.
  static Result<std::shared_ptr<const CertifiedKey>> FromPEM(std::string_view pem);
  // Reads the chain and the key from two PEM files.
  static Result<std::shared_ptr<const CertifiedKey>> FromFiles(const std::string& cert_file,
                                                               const std::string& key_file);
  // Takes ownership of leaf, chain (intermediates) and key.
  static std::shared_ptr<const CertifiedKey> Adopt(X509* leaf, std::vector<X509*> chain, EVP_PKEY* key);

  X509* leaf() const { return leaf_; }
  const std::vector<X509*>& chain() const { return chain_; }
  EVP_PKEY* key() const { return key_; }
  // The leaf's notAfter in Unix seconds.
  int64_t NotAfterUnix() const;
  // Leaf certificate and chain as PEM.
  std::string ChainPEM() const;

 private:
  CertifiedKey() = default;
  X509* leaf_ = nullptr;
  std::vector<X509*> chain_;
  EVP_PKEY* key_ = nullptr;
};

// Chooses the certificate of a handshake from the server name the client
// sent (may be empty) and whether it asked for "acme-tls/1". nullptr refuses
// the handshake. Called on I/O threads; must not block for long.
using CertSelector =
    std::function<std::shared_ptr<const CertifiedKey>(std::string_view server_name, bool acme_alpn)>;

struct ServerOptions {
  std::shared_ptr<const CertifiedKey> certificate;  // used when selector is empty
  CertSelector selector;
  // PEM file of client certificate authorities; empty: no client certificate
  // is asked for. With it a client may still connect without one.
  std::string client_ca_file;
  // Offered application protocols, most preferred first.
  std::vector<std::string> alpn = {"http/1.1"};
};

// A server context (caller owns; free with SSL_CTX_free). Errors: "read ca
// cert: <cause>" when the CA file cannot be read, "invalid ca cert" when it
// holds no usable certificate.
Result<SSL_CTX*> NewServerContext(const ServerOptions& opts);

// Reads a whole file; errors read "open <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

// The last OpenSSL error as text (and clears the queue).
std::string LastError();

}  // namespace velnor::core::tls
