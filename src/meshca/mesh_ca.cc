#include "meshca/mesh_ca.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "base/strings.h"
#include "core/crypto.h"
#include "core/pem.h"
#include "meshca/validate.h"
#include "types/ip.h"

namespace velnor::meshca {

namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using IntPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using BitsPtr = std::unique_ptr<ASN1_BIT_STRING, Deleter<ASN1_BIT_STRING, ASN1_BIT_STRING_free>>;
using OctetsPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using BCPtr = std::unique_ptr<BASIC_CONSTRAINTS, Deleter<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>>;
using AKIPtr = std::unique_ptr<AUTHORITY_KEYID, Deleter<AUTHORITY_KEYID, AUTHORITY_KEYID_free>>;
using KeyGenCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

void FreeEKU(EXTENDED_KEY_USAGE* e) { sk_ASN1_OBJECT_pop_free(e, ASN1_OBJECT_free); }
using EKUPtr = std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE, FreeEKU>>;
void FreeNames(GENERAL_NAMES* g) { GENERAL_NAMES_free(g); }
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, FreeNames>>;

constexpr std::string_view kOrganization = "Velnor";
constexpr std::string_view kCACommonName = "Velnor Mesh CA";
constexpr Duration kBackdate = Duration::Minutes(5);
constexpr Duration kCAValidity = Duration::Hours(87600);
constexpr Duration kLeafValidity = Duration::Hours(8760);

// Key usage bits as RFC 5280 numbers them.
constexpr int kDigitalSignature = 0;
constexpr int kKeyEncipherment = 2;
constexpr int kKeyCertSign = 5;
constexpr int kCRLSign = 6;

Error SSLError(std::string_view what) { return Errorf("{}: {}", what, core::TakeOpenSSLErrors()); }

// One key-generation context per thread: building it fetches the EC key
// manager, which under several threads is the costly, contended part of a
// key pair.
EVP_PKEY_CTX* ThreadKeyGen() {
  thread_local KeyGenCtx ctx = [] {
    KeyGenCtx c(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (c && (EVP_PKEY_keygen_init(c.get()) != 1 ||
              EVP_PKEY_CTX_set_group_name(c.get(), "P-256") != 1)) {
      c.reset();
    }
    return c;
  }();
  return ctx.get();
}

Result<PKey> NewP256Key() {
  EVP_PKEY_CTX* ctx = ThreadKeyGen();
  EVP_PKEY* k = nullptr;
  if (ctx == nullptr || EVP_PKEY_generate(ctx, &k) != 1) return Fail(Error(core::TakeOpenSSLErrors()));
  return PKey(k);
}

// A serial drawn uniformly from [0, 2^128).
Result<IntPtr> NewSerial() {
  auto raw = core::RandomBytes(16);
  if (!raw) return Fail(raw.error());
  BNPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(raw->data()), 16, nullptr));
  IntPtr serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  if (!serial) return Fail(Error(core::TakeOpenSSLErrors()));
  return serial;
}

// O then CN, as printable strings.
Result<NamePtr> SubjectName(std::string_view common_name) {
  NamePtr name(X509_NAME_new());
  auto add = [&](int nid, std::string_view v) {
    return X509_NAME_add_entry_by_NID(name.get(), nid, V_ASN1_PRINTABLESTRING,
                                      reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()),
                                      -1, 0) == 1;
  };
  if (!name || !add(NID_organizationName, kOrganization) || !add(NID_commonName, common_name)) {
    return Fail(Error(core::TakeOpenSSLErrors()));
  }
  return name;
}

std::string ToDER(X509* x) {
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return "";
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(x, &p);
  return der;
}

// The uncompressed public point of an EC key.
Result<std::string> PublicPoint(EVP_PKEY* k) {
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &n) != 1) {
    return Fail(Error(core::TakeOpenSSLErrors()));
  }
  std::string point(n, '\0');
  if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                      reinterpret_cast<unsigned char*>(point.data()), n, &n) != 1) {
    return Fail(Error(core::TakeOpenSSLErrors()));
  }
  point.resize(n);
  return point;
}

// The SEC 1 (RFC 5915) encoding of a P-256 key: version 1, the 32-byte
// scalar, the curve's OID and the public point. Written out rather than
// through OpenSSL's encoders, whose lookup per call dominates the cost of a
// certificate and serialises threads.
Result<std::string> P256PrivateKeyDER(EVP_PKEY* k) {
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) return Fail(Error(core::TakeOpenSSLErrors()));
  unsigned char scalar[32];
  int ok = BN_bn2binpad(d, scalar, sizeof(scalar));
  BN_clear_free(d);
  if (ok != 32) return Fail(Error(core::TakeOpenSSLErrors()));
  auto point = PublicPoint(k);
  if (!point || point->size() != 65) {
    OPENSSL_cleanse(scalar, sizeof(scalar));
    return Fail(point ? Error("unexpected public key size") : point.error());
  }
  static const unsigned char kHead[] = {0x30, 0x77, 0x02, 0x01, 0x01, 0x04, 0x20};
  static const unsigned char kCurve[] = {0xa0, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce,
                                         0x3d, 0x03, 0x01, 0x07, 0xa1, 0x44, 0x03, 0x42, 0x00};
  std::string der(reinterpret_cast<const char*>(kHead), sizeof(kHead));
  der.append(reinterpret_cast<const char*>(scalar), sizeof(scalar));
  der.append(reinterpret_cast<const char*>(kCurve), sizeof(kCurve));
  der.append(*point);
  OPENSSL_cleanse(scalar, sizeof(scalar));
  return der;
}

Result<std::string> KeyToPEM(EVP_PKEY* k) {
  std::string der;
  if (EVP_PKEY_is_a(k, "EC") && EVP_PKEY_get_bits(k) == 256) {
    VELNOR_ASSIGN_OR_RETURN(der, P256PrivateKeyDER(k));
  } else {
    // For an EC key the traditional encoding is SEC 1.
    int n = i2d_PrivateKey(k, nullptr);
    if (n <= 0) return Fail(Error(core::TakeOpenSSLErrors()));
    der.assign(static_cast<size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_PrivateKey(k, &p) != n) return Fail(Error(core::TakeOpenSSLErrors()));
  }
  std::string pem = core::EncodePEM("EC PRIVATE KEY", der);
  OPENSSL_cleanse(der.data(), der.size());
  return pem;
}

// The certificate's SubjectPublicKeyInfo for a P-256 key, set field by field
// for the same reason.
bool SetP256PublicKey(X509* x, EVP_PKEY* k) {
  auto point = PublicPoint(k);
  if (!point) return false;
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(x);
  auto* enc = static_cast<unsigned char*>(OPENSSL_malloc(point->size()));
  if (pub == nullptr || enc == nullptr) {
    OPENSSL_free(enc);
    return false;
  }
  std::memcpy(enc, point->data(), point->size());
  if (X509_PUBKEY_set0_param(pub, OBJ_nid2obj(NID_X9_62_id_ecPublicKey), V_ASN1_OBJECT,
                             OBJ_nid2obj(NID_X9_62_prime256v1), enc, static_cast<int>(point->size())) != 1) {
    OPENSSL_free(enc);
    return false;
  }
  return true;
}

bool AddKeyUsage(X509* x, std::initializer_list<int> bits) {
  BitsPtr ku(ASN1_BIT_STRING_new());
  if (!ku) return false;
  for (int b : bits) {
    if (ASN1_BIT_STRING_set_bit(ku.get(), b, 1) != 1) return false;
  }
  return X509_add1_ext_i2d(x, NID_key_usage, ku.get(), 1, X509V3_ADD_DEFAULT) == 1;
}

bool AddServerClientEKU(X509* x) {
  EKUPtr eku(sk_ASN1_OBJECT_new_null());
  if (!eku || sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth)) == 0 ||
      sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_client_auth)) == 0) {
    return false;
  }
  return X509_add1_ext_i2d(x, NID_ext_key_usage, eku.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

bool AddCAConstraints(X509* x) {
  BCPtr bc(BASIC_CONSTRAINTS_new());
  if (!bc) return false;
  bc->ca = 0xFF;
  bc->pathlen = ASN1_INTEGER_new();
  if (bc->pathlen == nullptr || ASN1_INTEGER_set(bc->pathlen, 1) != 1) return false;
  return X509_add1_ext_i2d(x, NID_basic_constraints, bc.get(), 1, X509V3_ADD_DEFAULT) == 1;
}

OctetsPtr Octets(std::string_view bytes) {
  OctetsPtr o(ASN1_OCTET_STRING_new());
  if (o && ASN1_OCTET_STRING_set(o.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                 static_cast<int>(bytes.size())) != 1) {
    o.reset();
  }
  return o;
}

// RFC 5280 method 1: SHA-1 of the subjectPublicKey bits.
Result<std::string> KeyIdentifier(X509* x) {
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
  if (bits == nullptr) return Fail(Error(core::TakeOpenSSLErrors()));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bits->data, static_cast<size_t>(bits->length), md, &len, EVP_sha1(), nullptr) != 1) {
    return Fail(Error(core::TakeOpenSSLErrors()));
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

bool AddOctetsExt(X509* x, int nid, std::string_view bytes) {
  OctetsPtr o = Octets(bytes);
  return o && X509_add1_ext_i2d(x, nid, o.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

bool AddAuthorityKeyID(X509* x, std::string_view key_id) {
  AKIPtr aki(AUTHORITY_KEYID_new());
  if (!aki) return false;
  aki->keyid = Octets(key_id).release();
  return aki->keyid != nullptr && X509_add1_ext_i2d(x, NID_authority_key_identifier, aki.get(), 0,
                                                    X509V3_ADD_DEFAULT) == 1;
}

bool AddSANs(X509* x, const std::vector<std::string_view>& dns, const std::vector<types::IP>& ips) {
  NamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return false;
  auto push = [&](int type, ASN1_STRING* value) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    if (g == nullptr || value == nullptr) {
      GENERAL_NAME_free(g);
      ASN1_STRING_free(value);
      return false;
    }
    GENERAL_NAME_set0_value(g, type, value);
    if (sk_GENERAL_NAME_push(names.get(), g) == 0) {
      GENERAL_NAME_free(g);
      return false;
    }
    return true;
  };
  for (std::string_view d : dns) {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (s != nullptr && ASN1_STRING_set(s, d.data(), static_cast<int>(d.size())) != 1) {
      ASN1_IA5STRING_free(s);
      s = nullptr;
    }
    if (!push(GEN_DNS, s)) return false;
  }
  for (const types::IP& ip : ips) {
    std::string bytes;
    if (ip.Is4()) {
      auto v4 = ip.V4();
      bytes.assign(reinterpret_cast<const char*>(v4.data()), v4.size());
    } else {
      bytes.assign(reinterpret_cast<const char*>(ip.bytes().data()), ip.bytes().size());
    }
    if (!push(GEN_IPADD, Octets(bytes).release())) return false;
  }
  return X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

bool SetValidity(X509* x, Time now, Duration validity) {
  time_t from = static_cast<time_t>(now.Add(-kBackdate).Unix());
  time_t to = static_cast<time_t>(now.Add(validity).Unix());
  return ASN1_TIME_set(X509_getm_notBefore(x), from) != nullptr && ASN1_TIME_set(X509_getm_notAfter(x), to) != nullptr;
}

// The digest ECDSA pairs with the signing key's curve.
const EVP_MD* DigestFor(EVP_PKEY* key) {
  int bits = EVP_PKEY_get_bits(key);
  if (bits > 384) return EVP_sha512();
  if (bits > 256) return EVP_sha384();
  return EVP_sha256();
}

}  // namespace

struct MeshCA::Impl {
  std::string cert_pem;
  std::string key_pem;
  std::optional<core::Certificate> cert;  // owns the X509 the issuer name is read from
  PKey key;
  const EVP_MD* md = nullptr;
  std::string key_id;  // subject key identifier, "" without one
  bool key_matches = false;
  const Clock* clock = nullptr;

  Result<IssuedCert> Issue(std::string_view common_name, const std::vector<std::string_view>& dns,
                           const std::vector<types::IP>& ips) const;
};

MeshCA::MeshCA(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MeshCA::~MeshCA() = default;

const std::string& MeshCA::ca_cert_pem() const { return impl_->cert_pem; }
const std::string& MeshCA::ca_key_pem() const { return impl_->key_pem; }

Result<IssuedCert> MeshCA::Impl::Issue(std::string_view common_name, const std::vector<std::string_view>& dns,
                                       const std::vector<types::IP>& ips) const {
  auto leaf_key = NewP256Key();
  if (!leaf_key) return Fail(Wrap(leaf_key.error(), "generate node key"));
  auto serial = NewSerial();
  if (!serial) return Fail(Wrap(serial.error(), "generate serial"));
  if (!key_matches) return Fail("sign node cert: x509: provided PrivateKey doesn't match parent's PublicKey");

  X509Ptr x(X509_new());
  auto subject = SubjectName(common_name);
  bool ok = x && subject && X509_set_version(x.get(), 2) == 1 &&
            X509_set_serialNumber(x.get(), serial->get()) == 1 &&
            X509_set_issuer_name(x.get(), X509_get_subject_name(cert->x509())) == 1 &&
            X509_set_subject_name(x.get(), subject->get()) == 1 &&
            SetValidity(x.get(), clock->Now(), kLeafValidity) && SetP256PublicKey(x.get(), leaf_key->get()) &&
            AddKeyUsage(x.get(), {kDigitalSignature, kKeyEncipherment}) && AddServerClientEKU(x.get()) &&
            (key_id.empty() || AddAuthorityKeyID(x.get(), key_id)) && AddSANs(x.get(), dns, ips) &&
            X509_sign(x.get(), key.get(), md) > 0;
  if (!ok) return Fail(SSLError("sign node cert"));
  std::string der = ToDER(x.get());
  if (der.empty()) return Fail(SSLError("sign node cert"));
  auto key_pem = KeyToPEM(leaf_key->get());
  if (!key_pem) return Fail(Wrap(key_pem.error(), "marshal node key"));
  return IssuedCert{core::EncodePEM("CERTIFICATE", der), std::move(*key_pem)};
}

Result<IssuedCert> MeshCA::IssueCertDualStack(std::string_view node_id, std::string_view ipv4,
                                              std::string_view ipv6) const {
  if (auto st = ValidateNodeID(node_id); !st) return Fail(Wrap(st.error(), "invalid node ID"));
  if (auto st = ValidateMeshIP(ipv4); !st) return Fail(Wrap(st.error(), "invalid mesh IP"));
  if (!ipv6.empty()) {
    if (auto st = ValidateMeshIPv6(ipv6); !st) return Fail(Wrap(st.error(), "invalid mesh IPv6"));
  }
  std::vector<types::IP> ips;
  if (auto v4 = types::IP::Parse(ipv4)) ips.push_back(*v4);
  if (auto v6 = types::IP::Parse(ipv6)) ips.push_back(*v6);
  return impl_->Issue(node_id, {node_id, kMeshServerName}, ips);
}

Result<IssuedCert> MeshCA::IssueCert(std::string_view node_id, std::string_view ipv4) const {
  return IssueCertDualStack(node_id, ipv4, "");
}

Result<IssuedCert> MeshCA::IssueCertForPublicIP(std::string_view relay_id, std::string_view public_ip) const {
  if (auto st = ValidateNodeID(relay_id); !st) return Fail(Wrap(st.error(), "invalid node ID"));
  if (public_ip.empty()) return Fail("public IP is required for relay/public cert");
  auto ip = types::IP::Parse(public_ip);
  if (!ip) return Fail(Errorf("invalid public IP: {}", Quote(public_ip)));
  return impl_->Issue(relay_id, {relay_id, kMeshServerName}, {*ip});
}

Result<std::shared_ptr<const MeshCA>> GenerateMeshCA(const Clock& clock) {
  auto key = NewP256Key();
  if (!key) return Fail(Wrap(key.error(), "generate ca key"));
  auto serial = NewSerial();
  if (!serial) return Fail(Wrap(serial.error(), "generate serial"));

  X509Ptr x(X509_new());
  auto name = SubjectName(kCACommonName);
  bool ok = x && name && X509_set_version(x.get(), 2) == 1 && X509_set_serialNumber(x.get(), serial->get()) == 1 &&
            X509_set_issuer_name(x.get(), name->get()) == 1 && X509_set_subject_name(x.get(), name->get()) == 1 &&
            SetValidity(x.get(), clock.Now(), kCAValidity) && X509_set_pubkey(x.get(), key->get()) == 1 &&
            AddKeyUsage(x.get(), {kKeyCertSign, kCRLSign}) && AddCAConstraints(x.get());
  if (ok) {
    auto ski = KeyIdentifier(x.get());
    ok = ski && AddOctetsExt(x.get(), NID_subject_key_identifier, *ski);
  }
  ok = ok && X509_sign(x.get(), key->get(), EVP_sha256()) > 0;
  if (!ok) return Fail(SSLError("create ca cert"));
  std::string der = ToDER(x.get());
  if (der.empty()) return Fail(SSLError("create ca cert"));
  if (auto parsed = core::Certificate::ParseDER(der); !parsed) return Fail(Wrap(parsed.error(), "parse ca cert"));
  auto key_pem = KeyToPEM(key->get());
  if (!key_pem) return Fail(Wrap(key_pem.error(), "marshal ca key"));
  return LoadMeshCA(core::EncodePEM("CERTIFICATE", der), *key_pem, clock);
}

Result<std::shared_ptr<const MeshCA>> LoadMeshCA(std::string_view cert_pem, std::string_view key_pem,
                                                 const Clock& clock) {
  std::string_view rest;
  auto cert_block = core::DecodePEM(cert_pem, &rest);
  if (!cert_block) return Fail("decode ca cert pem");
  auto cert = core::Certificate::ParseDER(cert_block->bytes);
  if (!cert) return Fail(Wrap(cert.error(), "parse ca cert"));
  auto key_block = core::DecodePEM(key_pem, &rest);
  if (!key_block) return Fail("decode ca key pem");

  const auto* p = reinterpret_cast<const unsigned char*>(key_block->bytes.data());
  PKey key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(key_block->bytes.size())));
  OPENSSL_cleanse(key_block->bytes.data(), key_block->bytes.size());
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
    ERR_clear_error();
    return Fail("parse ca key: x509: failed to parse EC private key");
  }

  auto impl = std::make_unique<MeshCA::Impl>();
  impl->cert_pem = std::string(cert_pem);
  impl->key_pem = std::string(key_pem);
  impl->cert = std::move(*cert);
  impl->key_id = impl->cert->subject_key_id();
  impl->key_matches = X509_check_private_key(impl->cert->x509(), key.get()) == 1;
  ERR_clear_error();
  impl->md = DigestFor(key.get());
  impl->key = std::move(key);
  impl->clock = &clock;
  return std::shared_ptr<const MeshCA>(std::make_shared<MeshCA>(std::move(impl)));
}

}  // namespace velnor::meshca
