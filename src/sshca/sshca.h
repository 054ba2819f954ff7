// The SSH certificate authority: one Ed25519 key that signs a short-lived
// user certificate for every browser SSH session of the remote-SSH gateway.
// Agents pin its public key line; the key file and rotation are in
// keyfile.h and rotation.h.
//
// An SSHCA never changes after it is built; one instance serves every
// thread without a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "sshca/wire.h"

namespace velnor::sshca {

// The lifetime of every session certificate.
inline constexpr Duration kDefaultCertValidity = Duration::Hours(1);
inline constexpr size_t kPrivateKeySize = 64;  // seed, then public key

// The principal checked for a certificate that lists none.
inline constexpr std::string_view kGatewayPrincipal = "velnor-gateway";

// "SHA256:" and the unpadded base64 SHA-256 of a raw 32-byte Ed25519 public
// key. Taken over the raw bytes, not the wire blob, so it differs from the
// fingerprint OpenSSH prints for the same key.
std::string FingerprintFromPublicKey(std::string_view raw32);

// Signs with a session's private key, which never leaves it.
class SessionSigner {
 public:
  struct Impl;
  explicit SessionSigner(std::unique_ptr<Impl> impl);
  ~SessionSigner();
  // The session key's public blob.
  const std::string& public_key_blob() const;
  // An "ssh-ed25519" signature blob over data. Thread-safe.
  Result<std::string> Sign(std::string_view data) const;

 private:
  std::unique_ptr<Impl> impl_;
};

struct SessionCert {
  std::string cert_line;  // authorized_keys form of the certificate, one line feed at the end
  std::string fingerprint;  // of the session public key, FingerprintFromPublicKey form
  uint64_t serial = 0;
  Time expiry;  // valid-before, UTC, whole seconds
  std::shared_ptr<const SessionSigner> signer;
};

// Who a session certificate was issued for ("gateway-<peer>-<session>").
struct PeerCertIdentity {
  std::string peer_id;
  std::string session_id;
};

// The standard user-certificate check against one authority key.
class CertChecker {
 public:
  CertChecker(std::string authority_blob, std::function<Time()> clock)
      : authority_(std::move(authority_blob)), clock_(std::move(clock)) {}
  // True when key_blob is the authority (compared in constant time).
  bool IsUserAuthority(std::string_view key_blob) const;
  // Host certificates are never accepted: no host authority is configured.
  bool IsHostAuthority(std::string_view) const { return false; }
  // Critical options other than source-address are refused; a listed
  // principal must be among the certificate's; now must lie in [valid
  // after, valid before) in whole Unix seconds (all-ones = no expiry); the
  // signature must verify with the signature key. Errors start "ssh: ".
  Status CheckCert(std::string_view principal, const Certificate& cert) const;

 private:
  std::string authority_;
  std::function<Time()> clock_;
};

class SSHCA {
 public:
  struct Impl;
  explicit SSHCA(std::unique_ptr<Impl> impl);
  ~SSHCA();
  SSHCA(const SSHCA&) = delete;
  SSHCA& operator=(const SSHCA&) = delete;

  // The authority's public key blob ("ssh-ed25519" wire form).
  const std::string& public_key_blob() const;
  // "ssh-ed25519 <base64 blob>\n": one space, no comment, one line feed.
  const std::string& PublicKeyLine() const;
  // FingerprintFromPublicKey of the authority's key.
  const std::string& KeyID() const;
  // A copy of the 64-byte private key.
  std::string PrivateKeyBytes() const;

  // A one-hour user certificate for a fresh session key: key id
  // "gateway-<peer_id>-<session_id>" (both as given), the one principal
  // user_name trimmed, valid from now (whole seconds), the extension
  // "permit-pty" (the gateway opens a shell), no critical options. Errors,
  // checked in this order before any key is made: "peerID is required",
  // "sessionID is required", "username is required (cert principal must
  // match SSH user)" (each on the trimmed text); then "generate session
  // keypair: ...", "sign cert: ...".
  Result<SessionCert> IssueSessionCert(std::string_view peer_id, std::string_view session_id,
                                       std::string_view user_name) const;

  // A checker for certificates of this authority; clock defaults to the
  // authority's.
  CertChecker MakeCertChecker(std::function<Time()> clock = {}) const;

  // The peer and session of a session certificate of this authority (an
  // authorized_keys line or a wire blob). Errors: "parse cert: ...", "not an
  // ssh certificate", "not a user cert: type=N", "cert has no signature
  // key", "cert signed by unrecognized authority" (only the current
  // authority counts), "cert check: ...", "keyid format invalid: \"id\"".
  Result<PeerCertIdentity> VerifyPeerCert(std::string_view cert_bytes) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// A new authority from the secure random source. Error "generate ed25519
// keypair: ...". Session certificates take their time from clock, which
// must outlive the authority.
Result<std::shared_ptr<const SSHCA>> NewSSHCA(const Clock& clock = SystemClock());

// The authority of a 64-byte Ed25519 private key; the public half is taken
// from bytes 32 to 63 as it is. Error "invalid ed25519 private key size: got
// N want 64".
Result<std::shared_ptr<const SSHCA>> LoadSSHCA(std::string_view private_key, const Clock& clock = SystemClock());

// The peer and session ids of a session key id; false unless it is
// "gateway-" + non-empty peer + "-" + non-empty session, split at the last
// hyphen.
bool ParseKeyID(std::string_view key_id, PeerCertIdentity* out);

}  // namespace velnor::sshca
