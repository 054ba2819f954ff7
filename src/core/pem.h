// PEM blocks, X.509 certificates and certificate-authority bundles.
//
// A bundle is PEM text holding "CERTIFICATE" blocks. Two certificates count
// as the same when they share a non-empty Subject Key Identifier, or else
// when their DER encodings are equal; so a CA certificate re-issued over the
// same key identifier is the same CA. All functions are pure and
// thread-safe.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

struct x509_st;  // OpenSSL's X509

namespace velnor::core {

struct PEMBlock {
  std::string type;                            // "CERTIFICATE"
  std::map<std::string, std::string> headers;  // "Proc-Type: ..." lines
  std::string bytes;                           // the decoded contents
};

// The next PEM block of data, with *rest set to what follows it; nullopt
// (rest = data) when no well-formed block remains. Text outside blocks and
// malformed blocks are skipped, as Go's encoding/pem does.
std::optional<PEMBlock> DecodePEM(std::string_view data, std::string_view* rest);
// One block: "-----BEGIN type-----", base64 in lines of 64, "-----END type-----",
// each line ended by a line feed.
std::string EncodePEM(std::string_view type, std::string_view der);

// One parsed X.509 certificate; copies share it.
class Certificate {
 public:
  // Parses one DER certificate; trailing bytes are an error. Errors read
  // "x509: ...".
  static Result<Certificate> ParseDER(std::string_view der);

  const std::string& der() const;
  // The Subject Key Identifier's bytes, "" without one.
  const std::string& subject_key_id() const;
  // The DER SubjectPublicKeyInfo.
  const std::string& spki_der() const;
  Time not_before() const;
  // The key used for duplicates and containment: the Subject Key
  // Identifier when non-empty, else the whole DER.
  const std::string& identity_key() const;
  // The OpenSSL form, owned by the certificate.
  x509_st* x509() const;

  struct State;

 private:
  explicit Certificate(std::shared_ptr<const State> s) : s_(std::move(s)) {}
  std::shared_ptr<const State> s_;
};

// The certificates of the "CERTIFICATE" blocks of pem, first occurrences
// only, in input order; other blocks and text are skipped. Empty or
// certificate-free input gives an empty list. A block that is not a valid
// certificate fails the whole parse: "parse certificate: <cause>".
Result<std::vector<Certificate>> ParsePEMCertificates(std::string_view pem);

// SHA-256 of the certificate's SubjectPublicKeyInfo as 64 lower-case hex
// digits; "" for nullptr or an empty key encoding.
std::string CAIdentity(const Certificate* cert);
// CAIdentity of the first certificate of pem; "" when there is none or pem
// does not parse.
std::string CAIdentityFromPEM(std::string_view pem);

// The certificates of existing and then of add, each key once (existing
// wins), stably sorted by not-before time and then by DER bytes, written as
// consecutive PEM blocks. Errors: "parse existing: <cause>", "parse new:
// <cause>".
Result<std::string> MergePEMBundles(std::string_view existing, std::string_view add);

// True when candidate and bundle both hold certificates and every key of
// candidate is a key of bundle; false on any parse failure.
bool BundleContainsAllCerts(std::string_view bundle, std::string_view candidate);

}  // namespace velnor::core
