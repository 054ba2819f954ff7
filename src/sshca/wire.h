// The SSH wire forms this authority writes and reads: public keys and
// OpenSSH certificates (PROTOCOL.certkeys, "-cert-v01@openssh.com" types),
// and their one-line authorized_keys text. Only Ed25519 keys are made and
// only Ed25519 signatures are checked; the other standard key types are
// recognised so that their certificates parse and can be refused by name.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velnor::sshca {

inline constexpr std::string_view kEd25519 = "ssh-ed25519";
inline constexpr std::string_view kEd25519Cert = "ssh-ed25519-cert-v01@openssh.com";
inline constexpr uint32_t kUserCert = 1;
inline constexpr uint32_t kHostCert = 2;
// A valid-before value that means "never expires".
inline constexpr uint64_t kCertTimeInfinity = ~uint64_t{0};

// Appends SSH wire values (RFC 4251) to a buffer.
class WireWriter {
 public:
  void U32(uint32_t v);
  void U64(uint64_t v);
  void String(std::string_view s);
  const std::string& bytes() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads SSH wire values; every read fails (false) past the end.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : rest_(data) {}
  bool U32(uint32_t* v);
  bool U64(uint64_t* v);
  bool String(std::string_view* s);
  std::string_view rest() const { return rest_; }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// The wire blob of an Ed25519 public key: string "ssh-ed25519", string key.
std::string Ed25519PublicKeyBlob(std::string_view raw32);

// An option or extension: the name and its data field (an empty data field
// for flags; a nested string for values).
using CertTuple = std::pair<std::string, std::string>;

struct Certificate {
  std::string key_type;           // "ssh-ed25519-cert-v01@openssh.com"
  std::string nonce;
  std::string key;                // the certified public key as a plain key blob
  uint64_t serial = 0;
  uint32_t type = 0;              // kUserCert or kHostCert
  std::string key_id;
  std::vector<std::string> valid_principals;
  uint64_t valid_after = 0;
  uint64_t valid_before = 0;
  std::vector<CertTuple> critical_options;  // in lexical order
  std::vector<CertTuple> extensions;        // in lexical order
  std::string reserved;
  std::string signature_key;  // the authority's public key blob
  std::string signature;      // string format, string bytes

  // Every field up to and including the signature key: what is signed.
  std::string BytesForSigning() const;
  // The whole certificate blob (with the signature).
  std::string Marshal() const;
};

// A parsed public key, or a certificate of one.
struct PublicKey {
  std::string type;  // the wire type name
  std::string blob;  // the whole wire encoding
  std::optional<Certificate> cert;
};

// Parses a wire-format key or certificate; trailing bytes are an error.
// Errors start with "ssh: ".
Result<PublicKey> ParsePublicKey(std::string_view blob);

// Parses the first key of authorized_keys text: optional options, the type
// name, base64 of the blob, an optional comment; blank and "#" lines are
// skipped. Error "ssh: no key found" when no line holds a key.
Result<PublicKey> ParseAuthorizedKey(std::string_view text);

// "type base64(blob)\n", without a comment.
std::string AuthorizedKeyLine(std::string_view type, std::string_view blob);

// Verifies an SSH signature blob (string format, string bytes) over data
// with a public key blob. Only "ssh-ed25519" keys and signatures verify;
// everything else fails.
bool VerifySignature(std::string_view key_blob, std::string_view data, std::string_view signature_blob);

}  // namespace velnor::sshca
