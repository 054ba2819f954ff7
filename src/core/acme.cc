/*
 * Obtains and renews TLS certificates over ACME and answers the challenges that prove control of a
 * host name. A background thread runs Refresh, which takes each host's certificate from memory,
 * then from the cache folder, and otherwise has Obtain order a new one. Obtain registers an
 * account, publishes a challenge answer, polls the server and stores the result. GetCertificate
 * and HTTPHandler serve from the same maps on other threads, so mu_ guards those maps and is held
 * just for the map access, not during network calls.
 */
#include "core/acme.h"

#include <curl/curl.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "base/hostport.h"
#include "base/strings.h"

namespace velnor::core::acme {

namespace {

// ------------------------------------------------------------ HTTP client

struct HttpResult {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names, last value
  std::string Header(const std::string& n) const {
    auto it = headers.find(n);
    return it == headers.end() ? "" : it->second;
  }
};

// Curl may deliver a body in several pieces, so each is appended. Returning less than size * n
// would make curl abort the transfer.
size_t CollectBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

size_t CollectHeader(char* p, size_t size, size_t n, void* out) {
  std::string_view line(p, size * n);
  // Splits at the first colon, so the colons in a Location URL stay in the value. The status line
  // and the blank end line have none and are skipped.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = AsciiLower(TrimSpace(line.substr(0, colon)));
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = std::string(TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

// Aborts a transfer once the manager is stopping.
int Progress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes curl abort the transfer, which lets a cancelled context end a request
  // well before its 30-second timeout.
  return ctx != nullptr && static_cast<const Context*>(ctx)->Done() ? 1 : 0;
}

// Makes one blocking transfer. An error means that the transfer itself failed; a reply with status
// 404 or 500 is a normal result, and the caller has to check status.
Result<HttpResult> Request(const std::string& method, const std::string& url, const std::string& body,
                           const std::string& root_file, const std::string& accept = "",
                           const Context* ctx = nullptr) {
  // Curl's global set-up must run once per process; a function-local static does that even when
  // several threads make the first request together.
  static const bool init = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  if (!init) return Fail("acme: curl init failed");
  CURL* c = curl_easy_init();
  if (c == nullptr) return Fail("acme: curl init failed");
  HttpResult r;
  curl_slist* hdrs = nullptr;
  if (method == "POST") hdrs = curl_slist_append(hdrs, "Content-Type: application/jose+json");
  if (!accept.empty()) hdrs = curl_slist_append(hdrs, ("Accept: " + accept).c_str());
  hdrs = curl_slist_append(hdrs, "User-Agent: velnor-coordinator-acme");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  // Keeps curl from using signals for its timeouts, which would not be thread-safe in this
  // multi-threaded process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  if (!root_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, root_file.c_str());
  if (ctx != nullptr) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<Context*>(ctx));
  }
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    // Curl keeps this pointer and does not copy the data, so body has to stay alive until the
    // transfer ends. The caller's reference does that.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  // The header list is freed only here because curl reads it during the transfer.
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return Fail(std::string("acme: ") + method + " " + url + ": " + curl_easy_strerror(rc));
  return r;
}

// ------------------------------------------------------------ crypto

std::string B64(std::string_view s) { return Base64URLEncode(s); }

// The caller owns the key and frees it with EVP_PKEY_free, unless it passes it on to an owner.
EVP_PKEY* NewKey() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

std::string KeyPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  // Copies the text out first, since the buffer belongs to the BIO and goes with it. The PEM is
  // not encrypted: no cipher is given.
  std::string s(d, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

EVP_PKEY* KeyFromPEM(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  // A failed parse returns null and would otherwise leave its errors in OpenSSL's per-thread
  // queue, where a later failure could report them as its own.
  ERR_clear_error();
  return k;
}

std::string Sha256(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string Coordinate(EVP_PKEY* k, const char* param) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(k, param, &bn);
  unsigned char buf[32];
  // Pads on the left to the full 32 bytes of a P-256 coordinate. A value with a leading zero byte
  // would otherwise come out as 31 bytes and make a wrong JWK.
  BN_bn2binpad(bn, buf, 32);
  BN_free(bn);
  return std::string(reinterpret_cast<char*>(buf), 32);
}

// The JWK of an ECDSA P-256 key, members in the order RFC 7638 hashes them.
std::string JWK(EVP_PKEY* k) {
  // The text must stay exactly so, with no spaces and in this order: the account thumbprint is a
  // hash over these bytes.
  return R"({"crv":"P-256","kty":"EC","x":")" + B64(Coordinate(k, OSSL_PKEY_PARAM_EC_PUB_X)) + R"(","y":")" +
         B64(Coordinate(k, OSSL_PKEY_PARAM_EC_PUB_Y)) + R"("})";
}

// Signs in two calls, the first with a null buffer to learn the largest size. A DER signature
// varies in length, so the second call's len trims the string before it is decoded into r and s.
Result<std::string> SignES256(EVP_PKEY* k, std::string_view data) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  std::string der;
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, k) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ok) {
    der.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    der.resize(len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return Fail("acme: sign: " + tls::LastError());
  // JWS wants r || s, each 32 bytes, not DER.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return Fail("acme: sign: bad signature encoding");
  unsigned char out[64];
  // Each half is padded to 32 bytes, so s always starts at offset 32, even when r is a short
  // number.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), out, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), out + 32, 32);
  ECDSA_SIG_free(sig);
  return std::string(reinterpret_cast<char*>(out), 64);
}

Result<std::string> CSR(EVP_PKEY* k, const std::string& name) {
  X509_REQ* req = X509_REQ_new();
  // Version numbers are stored less one, so 0 stands for version 1 of a certificate request.
  X509_REQ_set_version(req, 0);
  X509_NAME* subj = X509_REQ_get_subject_name(req);
  X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                             0);
  X509_REQ_set_pubkey(req, k);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  std::string san = "DNS:" + name;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  bool ok = ext != nullptr;
  if (ok) {
    sk_X509_EXTENSION_push(exts, ext);
    ok = X509_REQ_add_extensions(req, exts) == 1 && X509_REQ_sign(req, k, EVP_sha256()) > 0;
  }
  // The stack owns ext once it is pushed, so this frees both. When ext could not be made, the
  // stack is empty.
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  std::string der;
  if (ok) {
    // The first call only measures. The second writes through p and moves it forward, which is why
    // p is a separate pointer.
    int n = i2d_X509_REQ(req, nullptr);
    der.resize(static_cast<size_t>(n));
    unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509_REQ(req, &p);
  }
  X509_REQ_free(req);
  if (!ok) return Fail("acme: csr: " + tls::LastError());
  return der;
}

// The self-signed certificate that answers a TLS-ALPN-01 challenge: the
// name as its only SAN and the digest of the key authorization in the
// critical acmeIdentifier extension.
Result<std::shared_ptr<const tls::CertifiedKey>> ALPNCert(const std::string& name, const std::string& key_auth) {
  EVP_PKEY* k = NewKey();
  X509* x = X509_new();
  // The value 2 stands for X.509 version 3, which a certificate needs to carry extensions.
  X509_set_version(x, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit so that DER needs no extra zero byte in front to keep the number positive;
  // the serial then fits in 16 bytes.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // Dating the start one hour back tolerates a validating server whose clock runs behind. One day
  // of validity is ample, as Obtain polls for about three minutes.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, k);
  X509_NAME* subj = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("acme challenge"),
                             -1, -1, 0);
  X509_set_issuer_name(x, subj);
  std::string san = "DNS:" + name;
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san_ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
  bool ok = san_ext != nullptr && X509_add_ext(x, san_ext, -1) == 1;
  X509_EXTENSION_free(san_ext);

  std::string digest = Sha256(key_auth);
  ASN1_OCTET_STRING* inner = ASN1_OCTET_STRING_new();
  // The extension's value is itself a DER octet string: tag, length and the 32-byte digest make 34
  // bytes, which are then wrapped in the octet string that each extension has.
  ASN1_OCTET_STRING_set(inner, reinterpret_cast<const unsigned char*>(digest.data()), 32);
  unsigned char* der = nullptr;
  int der_len = i2d_ASN1_OCTET_STRING(inner, &der);
  ASN1_OCTET_STRING_free(inner);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(value, der, der_len);
  OPENSSL_free(der);
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  X509_EXTENSION* id_ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, value);
  ok = ok && id_ext != nullptr && X509_add_ext(x, id_ext, -1) == 1;
  X509_EXTENSION_free(id_ext);
  ASN1_OBJECT_free(oid);
  ASN1_OCTET_STRING_free(value);
  // The signature covers the extensions, so signing has to come after the last X509_add_ext.
  ok = ok && X509_sign(x, k, EVP_sha256()) > 0;
  if (!ok) {
    X509_free(x);
    EVP_PKEY_free(k);
    return Fail("acme: tls-alpn-01 certificate: " + tls::LastError());
  }
  // The certificate and key are freed here only on the failure path above; on success both
  // pointers go to Adopt and must not be used afterwards.
  return tls::CertifiedKey::Adopt(x, {}, k);
}

// ------------------------------------------------------------ files

Result<std::string> ReadCache(const std::string& dir, const std::string& name) {
  // Callers treat this error like a missing file, so running without a cache folder just leads to
  // a new key or certificate.
  if (dir.empty()) return Fail("acme: no cache");
  return tls::ReadFile(dir + "/" + name);
}

Status WriteCache(const std::string& dir, const std::string& name, const std::string& data) {
  // Without a cache folder nothing is saved and that is no error: certificates then live in memory
  // and are ordered again after a restart.
  if (dir.empty()) return Ok();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail("acme: cache: " + ec.message());
  // The files hold private keys: the folder is ours alone.
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(Errorf("acme: cache: chmod {}: {}", dir, std::strerror(errno)));
  if (auto st = WriteFileAtomic(dir + "/" + name, data); !st) return Fail(Wrap(st.error(), "acme: cache"));
  return Ok();
}

// Cache file names must not escape the directory.
bool SafeFileName(std::string_view n) {
  // Refusing a leading dot rules out "..", and the character list below has no slash. It has no
  // '+' either, so no host name can collide with the account key's file "acme_account+key".
  if (n.empty() || n.front() == '.') return false;
  for (char c : n) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) return false;
  }
  return true;
}

std::string Text(const json::Value& v, std::string_view key) {
  // A value that is no object, a missing key and a non-string member all give the empty string, so
  // callers need to test only for that.
  if (!v.is_object()) return "";
  const auto* p = v.as_object().if_contains(key);
  return p != nullptr && p->is_string() ? std::string(p->as_string()) : "";
}

}  // namespace

// ------------------------------------------------------------ account

struct Manager::Account {
  // Owned by the account and freed in its destructor.
  EVP_PKEY* key = nullptr;
  std::string jwk;
  std::string thumbprint;
  // The account URL that the server assigned. It identifies the account in every signed request
  // after the registration.
  std::string kid;
  std::string new_nonce, new_account, new_order;
  // Good for one request only. Empty means that Post must fetch one first.
  std::string nonce;
  std::string root_file;
  const Context* ctx = nullptr;  // the running refresh; transfers stop with it

  ~Account() { EVP_PKEY_free(key); }

  Status Directory(const std::string& url) {
    VELNOR_ASSIGN_OR_RETURN(HttpResult r, Request("GET", url, "", root_file, "", ctx));
    if (r.status != 200) return Fail("acme: directory " + url + ": status " + std::to_string(r.status));
    VELNOR_ASSIGN_OR_RETURN(json::Value d, json::Parse(r.body));
    new_nonce = Text(d, "newNonce");
    new_account = Text(d, "newAccount");
    new_order = Text(d, "newOrder");
    if (new_nonce.empty() || new_account.empty() || new_order.empty()) return Fail("acme: incomplete directory");
    return Ok();
  }

  Status FreshNonce() {
    VELNOR_ASSIGN_OR_RETURN(HttpResult r, Request("HEAD", new_nonce, "", root_file, "", ctx));
    nonce = r.Header("replay-nonce");
    if (nonce.empty()) return Fail("acme: no nonce");
    return Ok();
  }

  // A signed POST; payload nullopt is POST-as-GET. Retries a rejected nonce.
  Result<HttpResult> Post(const std::string& url, const std::optional<std::string>& payload, bool with_jwk = false,
                          const std::string& accept = "") {
    for (int attempt = 0;; ++attempt) {
      // Each reply normally brings the nonce for the next request, so the extra HEAD is needed
      // just at the start or after a reply or transfer that brought none.
      if (nonce.empty()) VELNOR_RETURN_IF_ERROR(FreshNonce());
      std::string prot = R"({"alg":"ES256",)";
      // Registration has to send the whole public key, as the server has assigned no account URL
      // yet; later requests name the account by kid.
      prot += with_jwk ? R"("jwk":)" + jwk : R"("kid":)" + JsonString(kid);
      prot += R"(,"nonce":)" + JsonString(nonce) + R"(,"url":)" + JsonString(url) + "}";
      std::string p64 = B64(prot);
      std::string b64 = payload ? B64(*payload) : "";
      // The signature covers the encoded header and payload joined by a dot, so these same strings
      // must go into the body unchanged.
      VELNOR_ASSIGN_OR_RETURN(std::string sig, SignES256(key, p64 + "." + b64));
      std::string body =
          R"({"protected":")" + p64 + R"(","payload":")" + b64 + R"(","signature":")" + B64(sig) + R"("})";
      // Cleared before sending: if the transfer fails, the server may already have seen the nonce,
      // and the next call must not use it again.
      nonce.clear();
      VELNOR_ASSIGN_OR_RETURN(HttpResult r, Request("POST", url, body, root_file, accept, ctx));
      nonce = r.Header("replay-nonce");
      if (r.status < 400) return r;
      auto prob = json::Parse(r.body);
      std::string type = prob ? Text(*prob, "type") : "";
      std::string detail = prob ? Text(*prob, "detail") : r.body;
      // Attempts count from 0, so a request is sent at most six times. The retry signs again with
      // the nonce that came with the rejection.
      if (type.ends_with(":badNonce") && attempt < 5) continue;
      return Fail("acme: " + url + ": " + std::to_string(r.status) + " " + type + ": " + detail);
    }
  }

  static std::string JsonString(std::string_view s) {
    std::string out;
    json::AppendQuoted(out, s);
    return out;
  }
};

// ------------------------------------------------------------ manager

Manager::Manager(ManagerOptions opts) : opts_(std::move(opts)) {
  // HostPolicy compares exactly and SafeFileName accepts only lower case, so the names are
  // normalised once here.
  for (auto& h : opts_.hostnames) h = AsciiLower(TrimSpace(h));
}

Manager::~Manager() {
  // Cancelling first ends the thread's wait and any transfer in progress, so the join is short.
  // The join must finish before the members that the thread uses are destroyed.
  stop_.cancel();
  if (task_.joinable()) task_.join();
}

std::string StripPort(std::string_view host) { return HostWithoutPort(host); }

Status Manager::HostPolicy(std::string_view host) const {
  std::string h = AsciiLower(host);
  for (const auto& n : opts_.hostnames) {
    if (n == h) return Ok();
  }
  return Fail("acme/autocert: host " + Quote(host) + " not configured in HostWhitelist");
}

std::shared_ptr<const tls::CertifiedKey> Manager::GetCertificate(std::string_view name, bool acme_alpn) {
  std::string n = AsciiLower(name);
  if (!HostPolicy(n)) return nullptr;
  std::lock_guard lock(mu_);
  // A validation handshake gets the challenge certificate and an ordinary one the real
  // certificate, so neither can be served in place of the other.
  auto& m = acme_alpn ? alpn_certs_ : certs_;
  auto it = m.find(n);
  // The shared pointer keeps a certificate alive for its user even if a renewal replaces it in the
  // map meanwhile.
  return it == m.end() ? nullptr : it->second;
}

http::Handler Manager::HTTPHandler(http::Handler fallback) {
  // The handler keeps a bare pointer to the manager, so the manager must outlive it.
  return [this, fallback = std::move(fallback)](http::ResponseWriter& w, http::Request& r) {
    static constexpr std::string_view kPrefix = "/.well-known/acme-challenge/";
    if (!r.path.starts_with(kPrefix)) {
      fallback(w, r);
      return;
    }
    std::string host = StripPort(r.host);
    if (Status st = HostPolicy(host); !st) {
      http::Error(w, st.error().message(), 403);
      return;
    }
    // For "/.well-known/acme-challenge/abc" the token is "abc". It serves only as a map key, never
    // as a file name.
    std::string token = r.path.substr(kPrefix.size());
    std::string answer;
    {
      std::lock_guard lock(mu_);
      auto it = http_tokens_.find(token);
      if (it != http_tokens_.end()) answer = it->second;
    }
    if (answer.empty()) {
      http::Error(w, "acme/autocert: certificate cache miss", 404);
      return;
    }
    w.header().Set("Content-Type", "text/plain");
    w.Write(answer);
  };
}

void RedirectToHTTPS(http::ResponseWriter& w, http::Request& r) {
  // A client may repeat a redirected POST as a GET and lose its body, so other methods get an
  // error instead of the redirect.
  if (r.method != "GET" && r.method != "HEAD") {
    http::Error(w, "Use HTTPS", 400);
    return;
  }
  http::Redirect(w, r, "https://" + StripPort(r.host) + r.request_uri, 302);
}

bool Manager::Due(const tls::CertifiedKey& ck) const {
  // With renew_before at 30 days, a certificate with 29 days left is due and one with exactly 30
  // is not. An expired one gives a negative difference.
  return ck.NotAfterUnix() - opts_.clock->Now().Unix() < opts_.renew_before.WholeSeconds();
}

Result<std::shared_ptr<const tls::CertifiedKey>> Manager::LoadCached(const std::string& name) {
  if (!SafeFileName(name)) return Fail("acme: unusable host name for the cache");
  VELNOR_ASSIGN_OR_RETURN(std::string pem, ReadCache(opts_.cache_dir, name));
  return tls::CertifiedKey::FromPEM(pem);
}

void Manager::Start() {
  task_ = std::thread([this] {
    while (!stop_.ctx.Done()) {
      Status st = Refresh(stop_.ctx);
      // The wait ends early when the manager stops. A failure for any host selects the retry delay
      // for the whole next round.
      stop_.ctx.WaitFor(st ? opts_.check_interval : opts_.retry_after_failure);
    }
  });
}

Status Manager::Refresh(const Context& ctx) {
  Status first = Ok();
  for (const auto& name : opts_.hostnames) {
    if (ctx.Done()) return Fail(*ctx.Err());
    {
      std::lock_guard lock(mu_);
      auto it = certs_.find(name);
      // The lock ends with this block, before the slow work; Obtain takes mu_ itself.
      if (it != certs_.end() && !Due(*it->second)) continue;
    }
    // A file that is missing, unreadable or already due falls through to Obtain. After a restart
    // this avoids ordering certificates that are still good.
    if (auto cached = LoadCached(name); cached && !Due(**cached)) {
      std::lock_guard lock(mu_);
      certs_[name] = *cached;
      continue;
    }
    Status st = Obtain(ctx, name);
    if (!st) {
      if (opts_.log != nullptr) {
        opts_.log->Warn("acme_certificate_error", {{"hostname", name}, {"error", st.error()}});
      }
      // One failing host does not stop the others; the first error is kept for the caller. The
      // failed host's earlier certificate stays in certs_ and is still served.
      if (first) first = st;
    }
  }
  return first;
}

Status Manager::Obtain(const Context& ctx, const std::string& name) {
  // Held for the whole order, since account_ and its nonce are shared between calls. It is a
  // separate mutex from mu_ so that handshakes go on meanwhile.
  std::lock_guard obtain(obtain_mu_);
  if (!SafeFileName(name)) return Fail("acme: unusable host name " + Quote(name));

  // Account: key from the cache or a new one; registration is idempotent.
  if (!account_ || account_->kid.empty()) {
    auto acct = std::make_unique<Account>();
    acct->root_file = opts_.extra_root_file;
    acct->ctx = &ctx;
    if (auto pem = ReadCache(opts_.cache_dir, "acme_account+key")) acct->key = KeyFromPEM(*pem);
    if (acct->key == nullptr) {
      acct->key = NewKey();
      // Saved before registering, so that a restart finds the key the server knows and gets the
      // same account back.
      VELNOR_RETURN_IF_ERROR(WriteCache(opts_.cache_dir, "acme_account+key", KeyPEM(acct->key)));
    }
    acct->jwk = JWK(acct->key);
    acct->thumbprint = B64(Sha256(acct->jwk));
    VELNOR_RETURN_IF_ERROR(acct->Directory(opts_.directory_url));
    std::string reg = R"({"termsOfServiceAgreed":true)";
    std::string email(TrimSpace(opts_.email));
    if (!email.empty()) reg += R"(,"contact":[)" + Account::JsonString("mailto:" + email) + "]";
    reg += "}";
    VELNOR_ASSIGN_OR_RETURN(HttpResult r, acct->Post(acct->new_account, reg, true));
    acct->kid = r.Header("location");
    if (acct->kid.empty()) return Fail("acme: account has no location");
    // Kept only once registration has succeeded; any earlier return drops acct, and the next call
    // starts over.
    account_ = std::move(acct);
  }
  Account& a = *account_;
  // The account outlives this call but ctx may not, so the pointer is set anew each time.
  a.ctx = &ctx;

  // Fetches url until its status is want. The waits double from 200 ms through 400 and 800 up to 5
  // seconds, and the poll gives up after about three minutes. "invalid" is final and fails at
  // once, with the server's detail if there is one.
  auto poll = [&](const std::string& url, std::string_view want) -> Result<json::Value> {
    Duration wait = Duration::Milliseconds(200);
    int64_t deadline = MonotonicNanos() + Duration::Minutes(3).count();
    for (;;) {
      VELNOR_ASSIGN_OR_RETURN(HttpResult r, a.Post(url, std::nullopt));
      VELNOR_ASSIGN_OR_RETURN(json::Value v, json::Parse(r.body));
      std::string status = Text(v, "status");
      if (status == want) return v;
      if (status == "invalid") {
        std::string detail;
        if (v.is_object()) {
          if (const auto* chs = v.as_object().if_contains("challenges"); chs && chs->is_array()) {
            for (const auto& ch : chs->as_array()) {
              if (const auto* e = ch.as_object().if_contains("error")) detail = Text(*e, "detail");
            }
          }
          if (const auto* e = v.as_object().if_contains("error")) detail = Text(*e, "detail");
        }
        return Fail("acme: " + url + " is invalid" + (detail.empty() ? "" : ": " + detail));
      }
      if (MonotonicNanos() > deadline) return Fail("acme: timed out waiting for " + url);
      if (ctx.WaitFor(wait)) return Fail(*ctx.Err());
      wait = std::min(wait * 2, Duration::Seconds(5));
    }
  };

  std::string order_req = R"({"identifiers":[{"type":"dns","value":)" + Account::JsonString(name) + "}]}";
  VELNOR_ASSIGN_OR_RETURN(HttpResult created, a.Post(a.new_order, order_req));
  // The order's own URL comes only in this header, and the final poll needs it.
  std::string order_url = created.Header("location");
  VELNOR_ASSIGN_OR_RETURN(json::Value order, json::Parse(created.body));
  if (!order.is_object()) return Fail("acme: bad order");

  std::vector<std::string> authz_urls;
  if (const auto* az = order.as_object().if_contains("authorizations"); az && az->is_array()) {
    for (const auto& u : az->as_array()) {
      if (u.is_string()) authz_urls.emplace_back(u.as_string());
    }
  }
  for (const auto& url : authz_urls) {
    VELNOR_ASSIGN_OR_RETURN(HttpResult ar, a.Post(url, std::nullopt));
    VELNOR_ASSIGN_OR_RETURN(json::Value authz, json::Parse(ar.body));
    // The server may still hold an earlier proof for this name, and then no challenge is needed.
    if (Text(authz, "status") == "valid") continue;
    const json::Value* chosen = nullptr;
    std::string chosen_type;
    if (const auto* chs = authz.as_object().if_contains("challenges"); chs && chs->is_array()) {
      // The outer loop runs over the configured types, so their order decides. With "tls-alpn-01"
      // before "http-01", the first is chosen even if the server lists it last.
      for (const auto& want : opts_.challenges) {
        for (const auto& ch : chs->as_array()) {
          if (Text(ch, "type") == want && chosen == nullptr) {
            chosen = &ch;
            chosen_type = want;
          }
        }
      }
    }
    if (chosen == nullptr) return Fail("acme: no supported challenge for " + name);
    std::string token = Text(*chosen, "token");
    // Joining the token with the key's thumbprint ties the answer to this account.
    std::string key_auth = token + "." + a.thumbprint;
    if (chosen_type == "http-01") {
      std::lock_guard lock(mu_);
      http_tokens_[token] = key_auth;
    } else {
      VELNOR_ASSIGN_OR_RETURN(auto cert, ALPNCert(name, key_auth));
      std::lock_guard lock(mu_);
      alpn_certs_[name] = cert;
    }
    // Removes the answer whichever type was used, as erasing an absent key does nothing. It runs
    // after both success and failure.
    auto cleanup = [&] {
      std::lock_guard lock(mu_);
      http_tokens_.erase(token);
      alpn_certs_.erase(name);
    };
    // Tells the server to start checking. The answer must already be published above, because the
    // probe can arrive before this call returns.
    auto accepted = a.Post(Text(*chosen, "url"), "{}");
    if (!accepted) {
      cleanup();
      return Fail(accepted.error());
    }
    // Polls the authorization, not the single challenge, because its status decides whether the
    // order can go on.
    auto done = poll(url, "valid");
    cleanup();
    if (!done) return Fail(done.error());
  }

  EVP_PKEY* cert_key = NewKey();
  // Each certificate gets a new key. Its PEM is taken before the key is freed, because it is
  // joined with the chain once that arrives.
  std::string key_pem = KeyPEM(cert_key);
  auto csr = CSR(cert_key, name);
  EVP_PKEY_free(cert_key);
  if (!csr) return Fail(csr.error());
  std::string finalize = Text(order, "finalize");
  VELNOR_RETURN_IF_ERROR(a.Post(finalize, R"({"csr":")" + B64(*csr) + R"("})"));
  VELNOR_ASSIGN_OR_RETURN(json::Value ready, poll(order_url, "valid"));
  std::string cert_url = Text(ready, "certificate");
  if (cert_url.empty()) return Fail("acme: order has no certificate");
  VELNOR_ASSIGN_OR_RETURN(HttpResult chain, a.Post(cert_url, std::nullopt, false, "application/pem-certificate-chain"));
  // Parsed before it is written, so a reply that cannot be used never replaces a good cache file.
  // The file holds the key first and then the chain, the form LoadCached reads back.
  VELNOR_ASSIGN_OR_RETURN(auto ck, tls::CertifiedKey::FromPEM(key_pem + chain.body));
  VELNOR_RETURN_IF_ERROR(WriteCache(opts_.cache_dir, name, key_pem + chain.body));
  std::lock_guard lock(mu_);
  // From here on GetCertificate hands out the new certificate, with no restart needed.
  certs_[name] = ck;
  return Ok();
}

}  // namespace velnor::core::acme
