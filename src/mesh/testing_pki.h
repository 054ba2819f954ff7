// Certificates for mesh tests in the mesh CA's node profile (ECDSA P-256,
// SHA-256): an authority, and leaves with DNS names <id> and "VELNOR" and
// one IP address, for server and client authentication. Made with OpenSSL
// directly so that the transport's tests need no store.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace velnor::mesh::testing {

// Plain PEM strings, the key unencrypted, so a pair stays usable after the TestCA that issued it
// is gone.
struct CertPair {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed CA with a fresh key per object: a leaf verifies against the cert_pem() of its own
// TestCA, not another's, though the CA names match. It owns the raw OpenSSL key and certificate,
// so it can't be copied.
class TestCA {
 public:
  TestCA() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")), cert_(X509_new()) {
    Fill(cert_, key_, "Velnor Mesh CA", nullptr, nullptr);
    Ext(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE,pathlen:1");
    Ext(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Issue() derives the leaf's authority key identifier from this extension, so the CA must
    // carry it before a leaf is made.
    Ext(cert_, cert_, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers the names and extensions set above.
    if (X509_sign(cert_, key_, EVP_sha256()) == 0) std::abort();
    cert_pem_ = CertPEM(cert_);
  }
  ~TestCA() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }

  // A leaf for id with the IP address ip.
  CertPair Issue(const std::string& id, const std::string& ip) const {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* c = X509_new();
    Fill(c, key, id, cert_, key_);
    Ext(c, cert_, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    Ext(c, cert_, NID_ext_key_usage, "serverAuth,clientAuth");
    Ext(c, cert_, NID_subject_alt_name, ("DNS:" + id + ",DNS:VELNOR,IP:" + ip).c_str());
    Ext(c, cert_, NID_authority_key_identifier, "keyid");
    if (X509_sign(c, key_, EVP_sha256()) == 0) std::abort();
    CertPair out{CertPEM(c), KeyPEM(key)};
    X509_free(c);
    EVP_PKEY_free(key);
    return out;
  }

 private:
  static void Fill(X509* c, EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY*) {
    // The field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), static_cast<long>(std::rand() & 0x7fffffff) + 1);
    // Backdated five minutes, so a peer whose clock runs slightly behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(c), -300);
    X509_gmtime_adj(X509_getm_notAfter(c), 86400);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Velnor"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    // A null issuer makes the certificate its own issuer, as a self-signed root needs.
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  }
  // The context lets "hash" read the key of c and "keyid" the issuer's identifier. X509_add_ext
  // stores a copy, so e is freed here.
  static void Ext(X509* c, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, c, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (e == nullptr) std::abort();
    X509_add_ext(c, e, -1);
    X509_EXTENSION_free(e);
  }
  static std::string CertPEM(X509* c) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c);
    return Drain(b);
  }
  static std::string KeyPEM(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    return Drain(b);
  }
  // Takes over b; the bytes belong to the BIO, so they are copied out before it is freed.
  static std::string Drain(BIO* b) {
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  }

  EVP_PKEY* key_;
  X509* cert_;
  std::string cert_pem_;
};

}  // namespace velnor::mesh::testing
