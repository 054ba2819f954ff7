// Rotation of the SSH certificate authority.
//
// A rotation replaces the key file with a new key and records, in the side
// store, the retired authority's public key line with its grace end
// (sshca_prev) and one more rotation (sshca_rotation.rotation_id). It runs
// from the maintenance command beside a coordinator that may be running;
// the coordinator picks the new key up at its next start and keeps
// reporting the rotation id that belongs to the key it loaded.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace velnor::store {
class HybridStore;
class SQLiteDB;
}

namespace velnor::sshca {

// A computed, not yet applied rotation.
struct RotationResult {
  std::string new_private_key;  // 64 bytes
  std::string new_cert;         // the new authority's public key line
  std::string old_cert;         // the current authority's public key line
  Time grace_until;             // rotated_at + grace_days * 24h
  Time rotated_at;              // UTC
  int grace_days = 0;
};

// What the side store records about rotations.
struct RotationRecord {
  int64_t rotation_id = 0;  // 0 before the first rotation
  std::string prev_cert;    // the retired authority's line, "" without one
};

// Creates sshca_prev and sshca_rotation when absent. Errors: "EnsureSSHCASchema:
// nil db", "EnsureSSHCASchema: <cause>".
Status EnsureSSHCASchema(store::SQLiteDB* db);

// The rotation counter; 0 when the row is missing. Errors are the
// database's ("ReadSSHCARotationID: nil db" without a handle).
Result<int64_t> ReadSSHCARotationID(store::SQLiteDB* db);

// The counter and the retired authority's line (each empty when missing).
Result<RotationRecord> ReadRotationRecord(store::SQLiteDB* db);
// The same from a running store's side store, under its read lock (the
// caller must not hold it); what InitOptions::rotation_record wants.
Result<RotationRecord> ReadRotationRecord(store::HybridStore& store);

// The rotation id of the key whose public key line is loaded_line: the
// counter, or one less when that key is the one a rotation retired (a
// rotation whose key file was not, or not yet, replaced).
int64_t RotationIDForKey(const RotationRecord& record, std::string_view loaded_line);

// A new key to replace current_key (64 bytes), with the grace window in
// days (0 to 365). Writes nothing. Errors, in this order: "invalid current
// SSHCA private key size: got N want 64", "graceDays must be >= 0, got N",
// "graceDays must be <= 365, got N", "load current SSHCA from private key:
// ...", "generate new ed25519 keypair: ...", "construct new SSHCA: ...".
Result<RotationResult> RotateSSHCA(std::string_view current_key, int grace_days, const Clock& clock = SystemClock());

// Applies a rotation: the new key file is written (wrapped with kek when it
// is not empty) before the transaction that writes sshca_prev and raises
// rotation_id commits, so the counter never announces a key that is not on
// disk; when the commit fails the previous key file is put back. Errors, in
// this order: "ApplySSHCARotation: nil db", "...: empty sshcaPath", "...:
// nil result", "...: invalid new private key size: got N want 64", "...:
// empty old cert"; "begin tx: ...", "write sshca_prev: ...", "read
// sshca_rotation for increment: ...", "increment sshca_rotation: ...",
// "construct new SSHCA for save: ...", "write new SSHCA to file: ...
// (nothing was changed)", "commit tx: ...".
Status ApplySSHCARotation(store::SQLiteDB* db, std::string_view sshca_path, const RotationResult* result,
                          std::string_view kek);

}  // namespace velnor::sshca
