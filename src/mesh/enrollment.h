// A mesh node's identity document: who it is in the mesh, its end-to-end
// X25519 key pair, and the mesh CA bundle, certificate and key it speaks
// mesh TLS with. In the coordinator the only one is its own platform
// identity, which the mesh dialer keeps in a file.
//
// The file holds private keys: it is written whole (temporary file, sync,
// rename) with mode 0600, never in place, so a crash leaves the old or the
// new identity and no reader ever sees the keys under looser bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace velnor::mesh {

struct Enrollment {
  std::string id;
  std::string name;
  std::string mesh_ip;
  std::string mesh_ipv6;
  std::string dns_name;
  std::string kind;
  std::string e2e_public_key;   // standard base64 of 32 bytes
  std::string e2e_private_key;  // standard base64 of 32 bytes (secret)
  std::string token;            // secret
  Time token_expires_at;        // always written; zero when unset
  std::string mesh_ca_cert;     // PEM bundle of trusted mesh CAs
  std::string mesh_cert;        // PEM
  std::string mesh_key;         // PEM (secret)
  std::string sshca_pubkey;
  int64_t sshca_rotation_id = 0;
};
VELNOR_JSON(Enrollment, F("id", &Enrollment::id), F("name", &Enrollment::name),
            F("mesh_ip", &Enrollment::mesh_ip), F("mesh_ipv6", &Enrollment::mesh_ipv6, kOmitEmpty),
            F("dns_name", &Enrollment::dns_name), F("kind", &Enrollment::kind, kOmitEmpty),
            F("e2e_public_key", &Enrollment::e2e_public_key), F("e2e_private_key", &Enrollment::e2e_private_key),
            F("token", &Enrollment::token, kOmitEmpty), F("token_expires_at", &Enrollment::token_expires_at),
            F("mesh_ca_cert", &Enrollment::mesh_ca_cert, kOmitEmpty),
            F("mesh_cert", &Enrollment::mesh_cert, kOmitEmpty), F("mesh_key", &Enrollment::mesh_key, kOmitEmpty),
            F("sshca_pubkey", &Enrollment::sshca_pubkey, kOmitEmpty),
            F("sshca_rotation_id", &Enrollment::sshca_rotation_id, kOmitEmpty));

// The document in the file at path; nullopt for an empty path or a file
// that does not exist. Values are taken as they stand (not trimmed).
// Errors: "read <path>: <reason>", the JSON parse error, "identity missing
// id".
Result<std::optional<Enrollment>> LoadEnrollment(std::string_view path);

// The document as its file holds it: compact JSON, no final line break.
std::string EncodeEnrollment(const Enrollment& e);
// Parses a document (no id check).
Result<Enrollment> DecodeEnrollment(std::string_view text);

// Replaces the file at path with the document (nothing for an empty path),
// creating missing folders with mode 0755; the file gets mode 0600
// whatever it had. Errors: "create folder <dir>: <reason>" and the
// atomic write's errors; after an error the old file is as it was.
Status SaveEnrollment(std::string_view path, const Enrollment& e);

struct E2EKeypair {
  std::string public_key;   // standard base64, 44 characters
  std::string private_key;  // standard base64, 44 characters
};
// A fresh X25519 key pair from the secure random source.
Result<E2EKeypair> GenerateE2EKeypair();

// e unchanged and false when both key texts are set; else with a new pair
// in both and true. A generation error leaves e as it was.
Result<std::pair<Enrollment, bool>> EnsureE2EKeys(Enrollment e);

}  // namespace velnor::mesh
