// GnuTLS sessions for QUIC (internal to the QUIC layer): credentials from
// PEM texts and sessions configured for ngtcp2_crypto_gnutls.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mesh/quic.h"

namespace velnor::mesh::quic::internal {

// Certificate credentials, shared by the sessions made from them.
class Credentials {
 public:
  ~Credentials();
  gnutls_certificate_credentials_t get() const { return cred_; }

  // Errors: "tls: load client certificate: <reason>", "tls: load roots: <reason>".
  static Result<std::shared_ptr<Credentials>> ForClient(const ClientTlsConfig& tls);
  // Errors: "tls: load certificate: <reason>", "tls: load client roots: <reason>".
  static Result<std::shared_ptr<Credentials>> ForServer(const ServerTlsConfig& tls);

 private:
  Credentials() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// A session for one connection; the caller sets the conn_ref pointer
// (gnutls_session_set_ptr) before the first handshake byte and owns the
// session (gnutls_deinit). verify_name is the name the peer's certificate
// must carry; GnuTLS keeps a pointer to it, so it must outlive the session.
Result<gnutls_session_t> NewClientSession(const Credentials& cred, const ClientTlsConfig& tls,
                                          const std::string& verify_name);
Result<gnutls_session_t> NewServerSession(const Credentials& cred, const ServerTlsConfig& tls);

// The TLS 1.3 exporter (RFC 8446 section 7.5) from a session's exporter
// master secret and PRF hash, for after the session was released. Errors:
// "tls: exporter: <reason>".
Result<std::string> Tls13Export(gnutls_digest_algorithm_t hash, std::string_view exporter_secret,
                                std::string_view label, std::string_view context, size_t length);

// Why the handshake of session failed, from its verification status or
// the GnuTLS error code.
std::string HandshakeFailure(gnutls_session_t session);

}  // namespace velnor::mesh::quic::internal
