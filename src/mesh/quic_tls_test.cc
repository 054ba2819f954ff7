/*
 * Checks Tls13Export against two TLS libraries that compute the same keying material on their own,
 * and against inputs it must refuse. The comparison tests run a real TLS 1.3 handshake, in memory
 * or over a socket pair, and take the exporter master secret from the client's key log. That
 * secret goes to Tls13Export, the client's library exports with the same label, context and
 * length, and the bytes must agree. The key log callbacks cannot capture, so the secrets travel
 * through static storage.
 */
#include "mesh/quic_tls.h"

#include <gnutls/crypto.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>

#include "mesh/testing_pki.h"

namespace velnor::mesh::quic::internal {
namespace {

// Takes two digits at a time, so "0aff" gives the bytes 0x0a and 0xff. The i + 1 bound drops an
// odd last digit, and an empty input gives an empty string.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A TLS 1.3 handshake between two OpenSSL endpoints in memory: an
// independent exporter, and the exporter master secret from its key log.
class OpenSSLPair {
 public:
  // Runs the whole handshake before it returns. A failure is not reported here, so callers must
  // check Done() first.
  explicit OpenSSLPair(const char* suite) {
    mesh::testing::TestCA ca;
    auto leaf = ca.Issue("node-1", "100.64.0.7");
    sctx_ = SSL_CTX_new(TLS_server_method());
    cctx_ = SSL_CTX_new(TLS_client_method());
    for (SSL_CTX* c : {sctx_, cctx_}) {
      // SSL_CTX_set_ciphersuites governs TLS 1.3 suites only; without this minimum an older
      // version could be agreed, with no exporter secret to log.
      SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
      SSL_CTX_set_ciphersuites(c, suite);
    }
    // The memory BIOs read leaf's strings in place, so leaf has to stay alive until both are freed
    // below.
    BIO* cb = BIO_new_mem_buf(leaf.cert_pem.data(), static_cast<int>(leaf.cert_pem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(sctx_, x);
    SSL_CTX_use_PrivateKey(sctx_, k);
    // The context holds its own references to the certificate and key, so the local ones are
    // dropped.
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cb);
    BIO_free(kb);
    // A line reads label, client random, secret, separated by spaces. For "EXPORTER_SECRET ab cd",
    // a is 15 and b is 18, so the map key is "ab" and the secret is the byte 0xcd.
    SSL_CTX_set_keylog_callback(cctx_, [](const SSL*, const char* line) {
      std::string l(line);
      auto a = l.find(' '), b = l.rfind(' ');
      if (l.rfind("EXPORTER_SECRET ", 0) == 0) Secrets()[l.substr(a + 1, b - a - 1)] = FromHex(l.substr(b + 1));
    });
    server_ = SSL_new(sctx_);
    client_ = SSL_new(cctx_);
    BIO *s_bio, *c_bio;
    BIO_new_bio_pair(&s_bio, 0, &c_bio, 0);
    // Each side reads and writes through its one end of the pair, and SSL_free later releases that
    // end with the session.
    SSL_set_bio(server_, s_bio, s_bio);
    SSL_set_bio(client_, c_bio, c_bio);
    SSL_set_accept_state(server_);
    SSL_set_connect_state(client_);
    // Each call stops when it needs bytes from the other side, so the two take turns. The bound of
    // 20 rounds ends the loop when the handshake cannot finish.
    for (int i = 0; i < 20 && !(SSL_is_init_finished(server_) && SSL_is_init_finished(client_)); ++i) {
      SSL_do_handshake(client_);
      SSL_do_handshake(server_);
    }
  }
  ~OpenSSLPair() {
    SSL_free(client_);
    SSL_free(server_);
    SSL_CTX_free(cctx_);
    SSL_CTX_free(sctx_);
  }

  bool Done() const { return SSL_is_init_finished(server_) && SSL_is_init_finished(client_); }

  // Rebuilds the key log's map key: the client random in lower-case hex, so that 0xa7 becomes
  // "a7". An unlogged random yields an empty string, which the test's size check catches.
  std::string ExporterSecret() const {
    unsigned char random[SSL3_RANDOM_SIZE];
    SSL_get_client_random(client_, random, sizeof(random));
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : random) {
      hex.push_back(digits[c >> 4]);
      hex.push_back(digits[c & 15]);
    }
    return Secrets()[hex];
  }

  std::string Export(const std::string& label, const std::string& context, size_t n) const {
    std::string out(n, '\0');
    if (SSL_export_keying_material(client_, reinterpret_cast<unsigned char*>(out.data()), n, label.data(),
                                   label.size(), reinterpret_cast<const unsigned char*>(context.data()),
                                   context.size(), 1) != 1) {
      // An empty result cannot equal an export of one byte or more, so a failure here shows up as
      // a mismatch.
      return "";
    }
    return out;
  }

 private:
  // Shared by the pairs of a test run; the client random as key keeps their secrets apart.
  static std::map<std::string, std::string>& Secrets() {
    static std::map<std::string, std::string> m;
    return m;
  }

  SSL_CTX* sctx_ = nullptr;
  SSL_CTX* cctx_ = nullptr;
  SSL* server_ = nullptr;
  SSL* client_ = nullptr;
};

TEST(QuicTlsTest, ExporterFromTheSecretMatchesOpenSSL) {
  struct Suite {
    const char* name;
    gnutls_digest_algorithm_t hash;
  };
  for (Suite suite : {Suite{"TLS_AES_128_GCM_SHA256", GNUTLS_DIG_SHA256},
                      Suite{"TLS_AES_256_GCM_SHA384", GNUTLS_DIG_SHA384},
                      Suite{"TLS_CHACHA20_POLY1305_SHA256", GNUTLS_DIG_SHA256}}) {
    OpenSSLPair pair(suite.name);
    ASSERT_TRUE(pair.Done()) << suite.name;
    std::string secret = pair.ExporterSecret();
    // The secret is as long as the suite's hash, 32 bytes for SHA-256 and 48 for SHA-384. This
    // also stops the test when no secret was logged.
    ASSERT_EQ(secret.size(), gnutls_hash_get_len(suite.hash)) << suite.name;
    struct Case {
      std::string label, context;
      size_t length;
    };
    // The cases cover an empty context, one too long for a single length byte, an output cut to 1
    // byte, and 100 bytes, which take 4 blocks of SHA-256 or 3 of SHA-384.
    for (const Case& c : {Case{"EXPORTER-velnor-mesh1", "velnor hybrid binding", 32}, Case{"EXPORTER-x", "", 32},
                          Case{"EXPORTER-x", std::string(300, 'c'), 1}, Case{"e", "ctx", 100}}) {
      auto got = Tls13Export(suite.hash, secret, c.label, c.context, c.length);
      ASSERT_TRUE(got.has_value()) << suite.name << " " << c.label;
      EXPECT_EQ(*got, pair.Export(c.label, c.context, c.length)) << suite.name << " " << c.label << " " << c.length;
    }
  }
}

// GnuTLS's own exporter against the one computed from the secret its key
// log reports, as a connection does once its session is released.
TEST(QuicTlsTest, ExporterFromTheSecretMatchesGnuTLS) {
  mesh::testing::TestCA ca;
  auto leaf = ca.Issue("node-1", "100.64.0.7");
  gnutls_certificate_credentials_t cred;
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&cred), 0);
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(leaf.cert_pem.data()),
                      static_cast<unsigned>(leaf.cert_pem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(leaf.key_pem.data()), static_cast<unsigned>(leaf.key_pem.size())};
  ASSERT_EQ(gnutls_certificate_set_x509_key_mem(cred, &cert, &key, GNUTLS_X509_FMT_PEM), 0);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  gnutls_session_t sides[2];
  for (int i = 0; i < 2; ++i) {
    // Index 0 is the server and index 1 the client. Neither asks for certificate verification, so
    // the test CA need not be loaded as a root.
    ASSERT_EQ(gnutls_init(&sides[i], i == 0 ? GNUTLS_SERVER : GNUTLS_CLIENT), 0);
    gnutls_priority_set_direct(sides[i], "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
    gnutls_credentials_set(sides[i], GNUTLS_CRD_CERTIFICATE, cred);
    gnutls_transport_set_int(sides[i], fds[i]);
  }
  // Static because the callback is a plain function pointer and can reach no local variable.
  static std::string secret;
  gnutls_session_set_keylog_function(sides[1], [](gnutls_session_t, const char* label, const gnutls_datum_t* s) {
    if (std::string(label) == "EXPORTER_SECRET") secret.assign(reinterpret_cast<char*>(s->data), s->size);
    return 0;
  });
  // Both handshakes block on their sockets, so on one thread the first would wait forever for the
  // second.
  std::thread server([&] { EXPECT_EQ(gnutls_handshake(sides[0]), 0); });
  ASSERT_EQ(gnutls_handshake(sides[1]), 0);
  server.join();
  std::string want(32, '\0');
  std::string label = "EXPORTER-velnor-mesh1", context = "velnor hybrid binding";
  ASSERT_EQ(gnutls_prf_rfc5705(sides[1], label.size(), label.data(), context.size(), context.data(), want.size(),
                               want.data()),
            0);
  // The negotiated suite decides the hash, so it is asked of the session and not fixed here.
  auto got = Tls13Export(gnutls_prf_hash_get(sides[1]), secret, label, context, want.size());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, want);
  // The sessions refer to cred, so they go before it.
  for (auto s : sides) gnutls_deinit(s);
  ::close(fds[0]);
  ::close(fds[1]);
  gnutls_certificate_free_credentials(cred);
}

TEST(QuicTlsTest, ExporterRejectsWhatTlsCannotExpress) {
  std::string secret(32, 's');
  EXPECT_EQ(Tls13Export(GNUTLS_DIG_SHA256, "", "l", "", 32).error().message(), "tls: exporter: no exporter secret");
  // 32 bytes are too short for SHA-384, which needs a 48-byte secret, and are refused like an
  // empty one.
  EXPECT_EQ(Tls13Export(GNUTLS_DIG_SHA384, secret, "l", "", 32).error().message(),
            "tls: exporter: no exporter secret");
  // TLS 1.3 puts the 6 bytes "tls13 " before the label and counts both in one byte: 6 + 250 = 256
  // is one more than fits.
  EXPECT_EQ(Tls13Export(GNUTLS_DIG_SHA256, secret, std::string(250, 'l'), "", 32).error().message(),
            "tls: exporter: input too long");
  // HKDF-Expand yields at most 255 hash blocks, 8160 bytes for SHA-256; this asks for 8161.
  EXPECT_FALSE(Tls13Export(GNUTLS_DIG_SHA256, secret, "l", "", 255 * 32 + 1).has_value());
}

}  // namespace
}  // namespace velnor::mesh::quic::internal
