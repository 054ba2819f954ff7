// What a node's SSH server sends the gateway before any key is in use: its
// version lines, packet framing, key exchange offer and reply, and the
// host key proof. The first byte picks what the rest is: a whole server
// script against a fixed host key, or a host key (any type the wire forms
// know) with a signature the harness puts into an otherwise well-formed
// exchange. None may crash.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "remotessh/ssh_transport.h"
#include "remotessh/test_scripted_conn.h"

namespace r = velnor::remotessh;
using r::testing::PlainSSHPacket;
using r::testing::ScriptedConn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string hello = "SSH-2.0-fuzz\r\n";
  if (data[0] % 2 == 0) {
    static const auto fixed =
        *velnor::sshca::ParsePublicKey(velnor::sshca::Ed25519PublicKeyBlob(std::string(32, 'k')));
    r::SSHTransport::Connect(std::make_unique<ScriptedConn>(in), fixed).IgnoreError("fuzzing: only crashes count");
    return 0;
  }
  // A host key blob and a signature blob, split at the second byte's
  // count; every algorithm the key's type allows is offered.
  size_t cut = in.empty() ? 0 : std::min<size_t>(static_cast<uint8_t>(in[0]) * 4, in.size() - 1);
  std::string key_blob = in.empty() ? "" : in.substr(1, cut);
  std::string signature = in.empty() ? "" : in.substr(1 + cut);
  velnor::sshca::PublicKey key;
  if (auto parsed = velnor::sshca::ParsePublicKey(key_blob)) {
    key = *parsed;
  } else {
    velnor::sshca::WireReader w(key_blob);
    std::string_view type;
    if (!w.String(&type)) return 0;
    key = {std::string(type), key_blob, std::nullopt};
  }
  std::string q(32, '\0');
  q[0] = 9;
  std::string script = hello +
                       r::testing::ServerSSHKexInit("curve25519-sha256",
                                                    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,"
                                                    "ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256",
                                                    "aes128-gcm@openssh.com") +
                       PlainSSHPacket(r::SSHPacket(31).String(key_blob).String(q).String(signature).bytes());
  r::SSHTransport::Connect(std::make_unique<ScriptedConn>(script), key).IgnoreError("fuzzing: only crashes count");
  return 0;
}
