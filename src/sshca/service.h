// The SSH CA as the running coordinator holds it: loaded from its key file
// or created at start, and the route "/v1/system/sshca-pubkey".
//
// Agents pin the authority's key, so a key is only ever created when no key
// file exists: a file that cannot be read leaves the service without an SSH
// CA (remote SSH answers 503) rather than inventing a new key. The state is
// built once on the start-up thread and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "core/http.h"
#include "core/log.h"
#include "sshca/rotation.h"
#include "sshca/sshca.h"

namespace velnor::sshca {

// The authority of this process and the rotation id of its key.
struct SSHCAState {
  std::shared_ptr<const SSHCA> ca;  // null: no SSH CA
  // The rotation id that belongs to the loaded key, fixed at start: a
  // rotation made while the service runs changes the key only at the next
  // start, and so the id only then.
  int64_t rotation_id = 0;

  // The public key line, "" without an authority (replies then leave
  // "sshca_pubkey" out).
  std::string PublicKeyLine() const { return ca ? ca->PublicKeyLine() : ""; }
  // The key id, "" without an authority.
  std::string KeyID() const { return ca ? ca->KeyID() : ""; }
};

struct InitOptions {
  std::string sqlite_path;  // the side store's path as configured; "" keeps the authority in memory
  std::string kek;          // the configured key-encryption key text, used as given; may be empty
  bool require_kek = false;  // "require-ca-kek": never write or load a key in the clear
  // The side store's rotation record; absent or failing means rotation 0.
  std::function<Result<RotationRecord>()> rotation_record;
  std::shared_ptr<core::StructuredLogger> logger;  // may be null
  const Clock* clock = &SystemClock();             // session certificates; must outlive the state
};

// Loads or creates the authority (see the header comment) and logs
// "sshca_loaded_from_disk", "sshca_persisted", "sshca_initialized", or
// "sshca_load_failed_fail_closed", "sshca_generate_failed",
// "sshca_save_failed". While the key file is in the clear it warns
// "sshca_plaintext_key_file" at every start; with require_kek a clear file
// is refused and no clear file is written.
SSHCAState InitSSHCA(const InitOptions& options);

// GET or HEAD (exactly): 200, "text/plain; charset=utf-8", "Cache-Control:
// public, max-age=300" and the public key line (no body for HEAD). Other
// methods 405 "Method not allowed"; no authority 503 "SSHCA not
// initialized"; no public key 500 "SSHCA public key unavailable". The route
// table authenticates the caller first.
void HandleSSHCAPubkey(const SSHCA* ca, core::http::ResponseWriter& w, const core::http::Request& r);

}  // namespace velnor::sshca
