// SSH public keys and certificates in both their forms, and the whole peer
// certificate check of the SSH CA.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sshca/sshca.h"
#include "sshca/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto ca = *velnor::sshca::NewSSHCA();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto key = velnor::sshca::ParsePublicKey(in); key && key->cert) {
    // What parses must encode back to the same bytes.
    if (key->cert->Marshal() != in) __builtin_trap();
  }
  velnor::sshca::ParseAuthorizedKey(in).IgnoreError("fuzzing: only crashes count");
  ca->VerifyPeerCert(in).IgnoreError("fuzzing: only crashes count");
  return 0;
}
