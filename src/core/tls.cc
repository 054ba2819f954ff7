/*
 * Builds OpenSSL server contexts and the certificate objects they serve. NewServerContext hangs a
 * ContextData on the SSL_CTX through an ex-data slot, and the handshake callbacks read it back
 * from there. In a handshake the ClientHello callback picks and installs a CertifiedKey, while
 * AlpnSelect settles the protocol from a list encoded in advance. CertifiedKey owns one OpenSSL
 * reference to each certificate and to the key, and is shared through shared_ptr. Code that leaves
 * errors in OpenSSL's per-thread queue clears them, so that a later LastError does not report a
 * stale cause.
 */
#include "core/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/strings.h"

namespace velnor::core::tls {

// ERR_get_error takes the oldest queued error of this thread; the rest are dropped by the clear.
// Call it right after the failing call, before other OpenSSL work adds to the queue or empties it.
std::string LastError() {
  unsigned long e = ERR_get_error();
  std::string out;
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out = buf;
  }
  ERR_clear_error();
  return out.empty() ? "unknown tls error" : out;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::string reason = std::strerror(errno);
    // Lowercases the first letter so the reason reads on after the colon, as in "open a.pem: no
    // such file or directory". The cast to unsigned char is needed because tolower is undefined
    // for negative values.
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return Fail("open " + path + ": " + reason);
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Drops the one reference held on each object. The OpenSSL free functions accept null, so a
// default-built object can be destroyed too.
CertifiedKey::~CertifiedKey() {
  X509_free(leaf_);
  for (X509* c : chain_) X509_free(c);
  EVP_PKEY_free(key_);
}

// Takes no extra references: the caller hands over one for each pointer and must not free them
// afterwards. Uses new because the private constructor is out of reach for make_shared.
std::shared_ptr<const CertifiedKey> CertifiedKey::Adopt(X509* leaf, std::vector<X509*> chain, EVP_PKEY* key) {
  std::shared_ptr<CertifiedKey> ck(new CertifiedKey());
  ck->leaf_ = leaf;
  ck->chain_ = std::move(chain);
  ck->key_ = key;
  return ck;
}

// Collects certificates in input order and keeps the first decoded key. Each object taken gets its
// own reference, because freeing the info stack releases the ones held there. Until Adopt takes
// over, each error return after the loop must run cleanup.
Result<std::shared_ptr<const CertifiedKey>> CertifiedKey::FromPEM(std::string_view pem) {
  std::vector<X509*> certs;
  EVP_PKEY* key = nullptr;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr) return Fail("tls: failed to parse PEM: " + LastError());
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr) {
      X509_up_ref(info->x509);
      certs.push_back(info->x509);
    }
    // A key entry without a decoded key is passed over. If no other key follows, the input fails
    // with the "key input" message below.
    if (info->x_pkey != nullptr && info->x_pkey->dec_pkey != nullptr && key == nullptr) {
      key = info->x_pkey->dec_pkey;
      EVP_PKEY_up_ref(key);
    }
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();
  auto cleanup = [&] {
    for (X509* c : certs) X509_free(c);
    EVP_PKEY_free(key);
  };
  if (certs.empty()) {
    cleanup();
    return Fail("tls: failed to find any PEM data in certificate input");
  }
  if (key == nullptr) {
    cleanup();
    return Fail("tls: failed to find any PEM data in key input");
  }
  // The first certificate must be the leaf, since the key is matched against that one alone. An
  // intermediate placed before it makes this check fail.
  if (X509_check_private_key(certs[0], key) != 1) {
    ERR_clear_error();
    cleanup();
    return Fail("tls: private key does not match public key");
  }
  X509* leaf = certs[0];
  certs.erase(certs.begin());
  return Adopt(leaf, std::move(certs), key);
}

Result<std::shared_ptr<const CertifiedKey>> CertifiedKey::FromFiles(const std::string& cert_file,
                                                                    const std::string& key_file) {
  VELNOR_ASSIGN_OR_RETURN(std::string cert, ReadFile(cert_file));
  VELNOR_ASSIGN_OR_RETURN(std::string key, ReadFile(key_file));
  // The key text goes first because FromPEM keeps the first key it meets, so the key file wins
  // over a key in the certificate file. The newline keeps the PEM marker lines apart when the key
  // file has no final line break.
  return FromPEM(key + "\n" + cert);
}

// Certificate times are in UTC, hence timegm rather than mktime, which would apply the local time
// zone. A time that cannot be converted gives 0.
int64_t CertifiedKey::NotAfterUnix() const {
  const ASN1_TIME* t = X509_get0_notAfter(leaf_);
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<int64_t>(timegm(&tm));
}

std::string CertifiedKey::ChainPEM() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, leaf_);
  for (X509* c : chain_) PEM_write_bio_X509(bio, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the text must be copied before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

namespace {

// Per-context state, owned by the SSL_CTX and deleted by FreeContextData when the context is
// freed.
struct ContextData {
  std::shared_ptr<const CertifiedKey> fixed;
  CertSelector selector;
  std::string alpn_wire;  // length-prefixed protocol list
};

// Slot number shared by all contexts of the process; it stays -1 until the first NewServerContext
// call.
int g_data_index = -1;

void FreeContextData(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<ContextData*>(ptr);
}

ContextData* DataOf(SSL_CTX* ctx) { return static_cast<ContextData*>(SSL_CTX_get_ex_data(ctx, g_data_index)); }

// The last argument, 1, lets the call replace a certificate already set on ssl. OpenSSL takes its
// own references, so sk_X509_free releases just the temporary stack and ck keeps its certificates.
bool Install(SSL* ssl, const CertifiedKey& ck) {
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (X509* c : ck.chain()) sk_X509_push(chain, c);
  int ok = SSL_use_cert_and_key(ssl, ck.leaf(), ck.key(), chain, 1);
  sk_X509_free(chain);
  return ok == 1;
}

// Reads the server name and whether "acme-tls/1" is offered straight from
// the ClientHello, so the certificate can depend on both.
int ClientHelloCallback(SSL* ssl, int* alert, void*) {
  ContextData* d = DataOf(SSL_get_SSL_CTX(ssl));
  if (d == nullptr) return SSL_CLIENT_HELLO_SUCCESS;
  std::shared_ptr<const CertifiedKey> ck = d->fixed;
  if (d->selector) {
    std::string name;
    const unsigned char* p = nullptr;
    size_t len = 0;
    // For "a.io" the extension is 9 bytes: list length 7, type 0, name length 4, then the name.
    // Both checks hold at 9 <= 9. A name that fails them stays empty and the selector still runs.
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) == 1 && len > 5) {
      // list length (2), name type (1), name length (2), name
      size_t list = (size_t(p[0]) << 8) | p[1];
      if (list + 2 <= len && p[2] == TLSEXT_NAMETYPE_host_name) {
        size_t n = (size_t(p[3]) << 8) | p[4];
        if (n + 5 <= len) name.assign(reinterpret_cast<const char*>(p + 5), n);
      }
    }
    bool acme = false;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &len) == 1 &&
        len >= 2) {
      // Starts after the two-byte list length. With "h2" and "acme-tls/1" offered, len is 16: i
      // goes from 2 to 5 to 16 and the second entry sets acme. An entry running past the end stops
      // the walk.
      size_t i = 2;
      while (i < len) {
        size_t n = p[i];
        if (i + 1 + n > len) break;
        if (std::string_view(reinterpret_cast<const char*>(p + i + 1), n) == "acme-tls/1") acme = true;
        i += 1 + n;
      }
    }
    ck = d->selector(AsciiLower(name), acme);
  }
  if (!ck || !Install(ssl, *ck)) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Walks the server's list in order, so its preference decides. sel points into alpn_wire on a
// match, which is why that string must stay unchanged while the context lives. Without a common
// protocol the handshake goes on with no ALPN answer.
int AlpnSelect(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  ContextData* d = DataOf(SSL_get_SSL_CTX(ssl));
  if (d == nullptr || d->alpn_wire.empty()) return SSL_TLSEXT_ERR_NOACK;
  unsigned char* sel = nullptr;
  unsigned char sel_len = 0;
  int r = SSL_select_next_proto(&sel, &sel_len, reinterpret_cast<const unsigned char*>(d->alpn_wire.data()),
                                static_cast<unsigned>(d->alpn_wire.size()), in, inlen);
  if (r != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
  *out = sel;
  *outlen = sel_len;
  return SSL_TLSEXT_ERR_OK;
}

// Accepts a client without a certificate; one that presents a certificate
// must chain to the configured authorities.
int VerifyCallback(int preverify_ok, X509_STORE_CTX*) { return preverify_ok; }

}  // namespace

Result<SSL_CTX*> NewServerContext(const ServerOptions& opts) {
  // The static initializer runs once, even with concurrent first calls, so all contexts share one
  // slot.
  static const int index = [] {
    g_data_index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeContextData);
    return g_data_index;
  }();
  (void)index;

  // The authorities are read before the context exists, so these early returns have no SSL_CTX to
  // free.
  std::vector<X509*> cas;
  if (!opts.client_ca_file.empty()) {
    auto pem = ReadFile(opts.client_ca_file);
    if (!pem) return Fail(Wrap(pem.error(), "read ca cert"));
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) cas.push_back(c);
    BIO_free(bio);
    // The read loop ends by failing to find another certificate, which leaves an error in the
    // queue.
    ERR_clear_error();
    if (cas.empty()) return Fail("invalid ca cert");
  }

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    for (X509* c : cas) X509_free(c);
    return Fail("tls: " + LastError());
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle connections (held streams) drop their record buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  // One ticket is enough for resumption and keeps each handshake lighter.
  SSL_CTX_set_num_tickets(ctx, 1);

  auto* data = new ContextData();
  data->fixed = opts.certificate;
  data->selector = opts.selector;
  for (const auto& p : opts.alpn) {
    // Each name gets a one-byte length in front: "h2" and "http/1.1" become 2, "h2", 8,
    // "http/1.1", 12 bytes in all. A name must therefore be 1 to 255 bytes long.
    data->alpn_wire.push_back(static_cast<char>(p.size()));
    data->alpn_wire += p;
  }
  SSL_CTX_set_ex_data(ctx, g_data_index, data);
  SSL_CTX_set_client_hello_cb(ctx, ClientHelloCallback, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, AlpnSelect, nullptr);

  if (!cas.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    // The store takes its own reference and the subject name is duplicated, so each certificate
    // can be released at the end of its turn. SSL_CTX_set_client_CA_list then takes ownership of
    // names.
    for (X509* c : cas) {
      X509_STORE_add_cert(store, c);
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c)));
      X509_free(c);
    }
    SSL_CTX_set_client_CA_list(ctx, names);
    // SSL_VERIFY_FAIL_IF_NO_PEER_CERT is left out on purpose of the rule above: adding it would
    // turn away clients that send no certificate.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyCallback);
    ERR_clear_error();
  }
  return ctx;
}

}  // namespace velnor::core::tls
