// Rotation of the mesh certificate authority in the side store.
//
// A rotation makes a new authority current in mesh_ca (its key wrapped with
// the key-encryption key, rotation_seq raised by one) and keeps the old
// certificate in mesh_ca_prev until a grace end, so that what it signed
// keeps verifying while nodes renew. It runs offline, from the maintenance
// command, on the SQLite file; a running coordinator picks the new
// authority up at its next start.
#pragma once

#include <string>

#include "base/error.h"
#include "base/time.h"

namespace velnor::store {
class SQLiteDB;
}

namespace velnor::meshca {

// A computed, not yet applied rotation.
struct RotationResult {
  std::string new_cert_pem;
  std::string new_key_pem;  // clear
  std::string old_cert_pem;
  Time grace_until;  // rotated_at + grace_days * 24h
  Time rotated_at;   // UTC
  int grace_days = 0;
};

// Creates mesh_ca and mesh_ca_prev when absent and adds mesh_ca.rotation_seq
// when missing. Errors: "EnsureRotationSchema: nil db", "EnsureRotationSchema:
// <cause>", "EnsureRotationSchema: add rotation_seq: <cause>".
Status EnsureRotationSchema(store::SQLiteDB* db);

// A new authority to replace the current pair (which must load), with the
// grace window in days (0 to 365). Writes nothing. Errors: "grace_days must
// be >= 0 (got N)", "grace_days must be <= 365 (got N; ...)", "load current
// CA: <cause>", "generate new CA: <cause>".
Result<RotationResult> RotateMeshCA(std::string_view current_cert_pem, std::string_view current_key_pem,
                                    int grace_days, const Clock& clock = SystemClock());

// Writes a rotation in one transaction: mesh_ca_prev row 1 gets the old
// certificate, grace end and rotation time (its created_at kept when it
// exists); mesh_ca row 1 the new certificate, the new key wrapped with kek
// and rotation_seq + 1. The key is wrapped before anything is written, and
// an empty kek is refused ("new key is not v3+KEK encrypted (got prefix:
// ...)"). Other errors: "nil rotation result", "nil db", "encrypt new CA
// key: ...", "begin tx: ...", "write mesh_ca_prev: ...", "update mesh_ca:
// ..." (also when row 1 is missing), "commit: ...". A failure changes
// nothing.
Status ApplyMeshCARotation(store::SQLiteDB* db, const RotationResult* result, std::string_view kek);

}  // namespace velnor::meshca
