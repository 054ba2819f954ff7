// The gateway key: the one Ed25519 key pair with which the browser SSH
// gateway logs in to every node. Its public half goes to the nodes in their
// agent settings; each node reports the fingerprints of the gateway keys it
// installed. The key is stored under the configuration key
// "remote_ssh_gateway_key" with its PKCS#8 PEM wrapped like the mesh CA key
// ("enc:v3:" with the key-encryption key, else "enc:v2:" with the API
// token). Functions are safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "remotessh/store.h"
#include "types/remote_ssh.h"

namespace velnor::remotessh {

inline constexpr std::string_view kRemoteSSHGatewayKeyConfigKey = "remote_ssh_gateway_key";
// Only nodes seen this recently are placed in the acknowledgement lists.
inline constexpr Duration kRemoteSSHGatewayKeyAckOnlineTTL = Duration::Seconds(120);

// A key that signs SSH authentication data; its private half never leaves
// it. Thread-safe.
class Signer {
 public:
  virtual ~Signer() = default;
  // The SSH wire blob that the server is offered: the public key, or a
  // certificate for it.
  virtual const std::string& public_key_blob() const = 0;
  // An SSH signature blob (string algorithm, string bytes) over data.
  virtual Result<std::string> Sign(std::string_view data) const = 0;
};

// An Ed25519 signer over a PKCS#8 PEM private key (label "PRIVATE KEY").
// Errors for any other text or key type.
Result<std::shared_ptr<const Signer>> parseRemoteSSHPrivateKey(std::string_view pem);

// The authorized-keys line of a signer's public key: type, a blank, base64
// of the blob; no comment, no line feed.
std::string remoteSSHPublicKeyLine(const Signer& signer);

// "SHA256:" and the unpadded base64 SHA-256 of the wire blob of the trimmed
// authorized-keys line (what ssh-keygen -l -E sha256 prints); "" when the
// line does not parse.
std::string remoteSSHGatewayKeyFingerprint(std::string_view public_key_line);

struct GeneratedGatewayKey {
  std::shared_ptr<const Signer> signer;
  std::string public_key_line;
  std::string private_key_pem;
};
// A fresh key from the secure random source. Errors "generate gateway key:
// ...", "marshal gateway key: ...", "parse generated gateway key: ...".
Result<GeneratedGatewayKey> generateRemoteSSHGatewaySigner();

// The stored record under "remote_ssh_gateway_key".
struct remoteSSHGatewayKeyConfig {
  std::string private_key_pem;  // wrapped
  std::string public_key_line;
  std::string fingerprint;  // at writing time; never read back
  Time created_at;
};
VELNOR_JSON(remoteSSHGatewayKeyConfig,
            F("private_key_pem", &remoteSSHGatewayKeyConfig::private_key_pem),
            F("public_key_line", &remoteSSHGatewayKeyConfig::public_key_line, kOmitEmpty),
            F("fingerprint", &remoteSSHGatewayKeyConfig::fingerprint, kOmitEmpty),
            F("created_at", &remoteSSHGatewayKeyConfig::created_at))

// Wraps pem with the key-encryption key when that works, else with the API
// token; the pem itself without a store or for a blank pem. Error "remote
// ssh gateway key encryption material is unavailable" when neither is set.
Result<std::string> encryptRemoteSSHGatewayPrivateKey(Store* store, std::string_view pem);
// The pem of a stored text: "enc:v3:" with the key-encryption key, else
// through the API-token form (which passes text in the clear through);
// text unchanged when neither is configured. A text that does not open
// fails with words that name the gateway key and the setting to restore.
Result<std::string> decryptRemoteSSHGatewayPrivateKey(Store* store, std::string_view stored);

// Writes the record {wrapped pem, line, fingerprint, created}. Nothing
// without a store. Errors: the wrap error; "persist gateway key: ...".
Status persistRemoteSSHGatewaySigner(Store* store, std::string_view pem, std::string_view line, Time created);

struct LoadedGatewayKey {
  std::shared_ptr<const Signer> signer;
  std::string public_key_line;
};
// The stored key, or a new one that replaces a missing, broken or
// unparsable record (stamped now). An unwrap error and a store outage are
// returned as they are and the stored record stays.
Result<LoadedGatewayKey> loadOrCreateRemoteSSHGatewaySigner(Store* store, Time now);

// Starts ahead (meshca::DeriveV3Ahead) the key derivation that
// loadOrCreateRemoteSSHGatewaySigner will need under the store's KEK: the
// unwrap of the stored "enc:v3:" key, or the wrap of a new key when none is
// stored. Nothing without a KEK or when the record cannot be read.
void deriveRemoteSSHGatewayKeyAhead(Store* store);

// The operators' view of the stored key with the rotation flag of the
// policy and the node acknowledgement lists at now; nullopt without a
// store, without a usable record or without a public key line.
std::optional<types::RemoteSSHGatewayKeyStatus> remoteSSHGatewayKeyStatus(Store* store, Time now);
// The same with a store outage reported, for the answer that must not take
// it for a missing key.
Result<std::optional<types::RemoteSSHGatewayKeyStatus>> readRemoteSSHGatewayKeyStatus(Store* store, Time now);
// Fills the three node lists of status from the store's nodes at now.
void populateRemoteSSHGatewayKeyAcknowledgements(Store* store, types::RemoteSSHGatewayKeyStatus& status, Time now);

}  // namespace velnor::remotessh
