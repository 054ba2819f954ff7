#include "mesh/quic_tls.h"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "base/hostport.h"

namespace velnor::mesh::quic::internal {

namespace {

// TLS 1.3 only, as QUIC requires; no compatibility mode.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

gnutls_datum_t Datum(const std::string& s) {
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
                        static_cast<unsigned int>(s.size())};
}

std::string GnuTLSError(int rv) { return gnutls_strerror(rv); }

Status SetAlpn(gnutls_session_t s, const std::vector<std::string>& alpn, unsigned flags) {
  if (alpn.empty()) return Ok();
  std::vector<gnutls_datum_t> protos;
  for (const auto& p : alpn) protos.push_back(Datum(p));
  int rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()), flags);
  if (rv != 0) return Fail("tls: alpn: " + GnuTLSError(rv));
  return Ok();
}

// Parsed once and shared by every session: parsing it per session cost
// each connection 8 KiB for as long as it lived.
gnutls_priority_t Priority() {
  static gnutls_priority_t prio = [] {
    gnutls_priority_t p = nullptr;
    if (gnutls_priority_init(&p, kPriority, nullptr) != 0) p = nullptr;
    return p;
  }();
  return prio;
}

Result<gnutls_session_t> NewSession(unsigned flags, const Credentials& cred) {
  gnutls_session_t s = nullptr;
  int rv = gnutls_init(&s, flags | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return Fail("tls: init: " + GnuTLSError(rv));
  gnutls_priority_t prio = Priority();
  if ((rv = prio != nullptr ? gnutls_priority_set(s, prio) : gnutls_priority_set_direct(s, kPriority, nullptr)) != 0 ||
      (rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred.get())) != 0) {
    gnutls_deinit(s);
    return Fail("tls: session: " + GnuTLSError(rv));
  }
  return s;
}

}  // namespace

Credentials::~Credentials() {
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

Result<std::shared_ptr<Credentials>> Credentials::ForClient(const ClientTlsConfig& tls) {
  std::shared_ptr<Credentials> c(new Credentials());
  int rv = gnutls_certificate_allocate_credentials(&c->cred_);
  if (rv != 0) return Fail("tls: credentials: " + GnuTLSError(rv));
  if (!tls.cert_pem.empty() || !tls.key_pem.empty()) {
    gnutls_datum_t cert = Datum(tls.cert_pem), key = Datum(tls.key_pem);
    rv = gnutls_certificate_set_x509_key_mem(c->cred_, &cert, &key, GNUTLS_X509_FMT_PEM);
    if (rv < 0) return Fail("tls: load client certificate: " + GnuTLSError(rv));
  }
  if (!tls.ca_pem.empty()) {
    gnutls_datum_t ca = Datum(tls.ca_pem);
    rv = gnutls_certificate_set_x509_trust_mem(c->cred_, &ca, GNUTLS_X509_FMT_PEM);
    if (rv < 0) return Fail("tls: load roots: " + GnuTLSError(rv));
  }
  return c;
}

Result<std::shared_ptr<Credentials>> Credentials::ForServer(const ServerTlsConfig& tls) {
  std::shared_ptr<Credentials> c(new Credentials());
  int rv = gnutls_certificate_allocate_credentials(&c->cred_);
  if (rv != 0) return Fail("tls: credentials: " + GnuTLSError(rv));
  gnutls_datum_t cert = Datum(tls.cert_pem), key = Datum(tls.key_pem);
  rv = gnutls_certificate_set_x509_key_mem(c->cred_, &cert, &key, GNUTLS_X509_FMT_PEM);
  if (rv < 0) return Fail("tls: load certificate: " + GnuTLSError(rv));
  if (!tls.client_ca_pem.empty()) {
    gnutls_datum_t ca = Datum(tls.client_ca_pem);
    rv = gnutls_certificate_set_x509_trust_mem(c->cred_, &ca, GNUTLS_X509_FMT_PEM);
    if (rv < 0) return Fail("tls: load client roots: " + GnuTLSError(rv));
  }
  return c;
}

Result<gnutls_session_t> NewClientSession(const Credentials& cred, const ClientTlsConfig& tls,
                                          const std::string& name) {
  VELNOR_ASSIGN_OR_RETURN(gnutls_session_t s, NewSession(GNUTLS_CLIENT, cred));
  auto fail = [&](std::string msg) {
    gnutls_deinit(s);
    return Fail(std::move(msg));
  };
  if (ngtcp2_crypto_gnutls_configure_client_session(s) != 0) return fail("tls: configure quic session");
  if (auto st = SetAlpn(s, tls.alpn, GNUTLS_ALPN_MANDATORY); !st) return fail(st.error().message());
  // An IP address is matched against the certificate's iPAddress names by
  // GnuTLS's host check and must not go out as SNI (RFC 6066 allows only
  // DNS names there).
  if (!ParseIP(name) && !name.empty()) {
    int rv = gnutls_server_name_set(s, GNUTLS_NAME_DNS, name.data(), name.size());
    if (rv != 0) return fail("tls: server name: " + GnuTLSError(rv));
  }
  gnutls_session_set_verify_cert(s, name.empty() ? nullptr : name.c_str(), 0);
  return s;
}

Result<gnutls_session_t> NewServerSession(const Credentials& cred, const ServerTlsConfig& tls) {
  VELNOR_ASSIGN_OR_RETURN(gnutls_session_t s, NewSession(GNUTLS_SERVER, cred));
  auto fail = [&](std::string msg) {
    gnutls_deinit(s);
    return Fail(std::move(msg));
  };
  if (ngtcp2_crypto_gnutls_configure_server_session(s) != 0) return fail("tls: configure quic session");
  if (auto st = SetAlpn(s, tls.alpn, GNUTLS_ALPN_MANDATORY); !st) return fail(st.error().message());
  if (!tls.client_ca_pem.empty()) {
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_verify_cert(s, nullptr, 0);
  }
  return s;
}

namespace {

// HKDF-Expand-Label of RFC 8446 section 7.1.
Status ExpandLabel(gnutls_mac_algorithm_t mac, std::string_view secret, std::string_view label,
                   std::string_view context, size_t length, char* out) {
  std::string full = "tls13 " + std::string(label);
  if (full.size() > 255 || context.size() > 255 || length > 0xffff) return Fail("tls: exporter: input too long");
  std::string info;
  info.push_back(static_cast<char>(length >> 8));
  info.push_back(static_cast<char>(length & 0xff));
  info.push_back(static_cast<char>(full.size()));
  info += full;
  info.push_back(static_cast<char>(context.size()));
  info += context;
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(secret.data())),
                     static_cast<unsigned int>(secret.size())};
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(info.data()), static_cast<unsigned int>(info.size())};
  int rv = gnutls_hkdf_expand(mac, &key, &in, out, length);
  if (rv != 0) return Fail("tls: exporter: " + GnuTLSError(rv));
  return Ok();
}

}  // namespace

Result<std::string> Tls13Export(gnutls_digest_algorithm_t hash, std::string_view exporter_secret,
                                std::string_view label, std::string_view context, size_t length) {
  size_t hlen = gnutls_hash_get_len(hash);
  if (hlen == 0 || exporter_secret.size() != hlen) return Fail("tls: exporter: no exporter secret");
  // GnuTLS numbers a hash and its HMAC alike.
  auto mac = static_cast<gnutls_mac_algorithm_t>(hash);
  std::string empty_hash(hlen, '\0'), context_hash(hlen, '\0'), derived(hlen, '\0');
  if (gnutls_hash_fast(hash, "", 0, empty_hash.data()) != 0 ||
      gnutls_hash_fast(hash, context.data(), context.size(), context_hash.data()) != 0) {
    return Fail("tls: exporter: hash failed");
  }
  // TLS-Exporter(label, context, length) =
  //   HKDF-Expand-Label(Derive-Secret(secret, label, ""), "exporter", Hash(context), length)
  VELNOR_RETURN_IF_ERROR(ExpandLabel(mac, exporter_secret, label, empty_hash, hlen, derived.data()));
  std::string out(length, '\0');
  Status st = ExpandLabel(mac, derived, "exporter", context_hash, length, out.data());
  gnutls_memset(derived.data(), 0, derived.size());
  if (!st) return Fail(st.error());
  return out;
}

std::string HandshakeFailure(gnutls_session_t session) {
  unsigned status = gnutls_session_get_verify_cert_status(session);
  if (status != 0) {
    gnutls_datum_t out{};
    std::string text = "certificate verification failed";
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      text += ": " + std::string(reinterpret_cast<char*>(out.data), out.size);
      gnutls_free(out.data);
    }
    return text;
  }
  return "handshake failed";
}

}  // namespace velnor::mesh::quic::internal
