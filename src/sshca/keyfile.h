// The SSH CA's key file, "sshca.key" beside the SQLite side store.
//
// Two forms, without a trailing line feed:
//   plain    exactly the 64 raw Ed25519 bytes (seed, then public key)
//   wrapped  "enc:sshca-file:v1:" and the base64 body of a wrapped blob
// A wrapped blob is "enc:sshca:v1:" and standard base64 of salt(16),
// nonce(12) and AES-256-GCM(key)+tag. Its AES key is HKDF-SHA256 of the
// bytes of the KEK text exactly as given (not decoded, not trimmed), so a
// file reads back only under the identical text; the maintenance commands
// pass the canonical base64 of the 32 KEK bytes.
//
// Files are replaced, never written in place: a temporary file beside the
// target is written, synced and renamed over it, and the folder synced, so
// a reader (or a restart after a crash) sees the old or the new key whole.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "sshca/sshca.h"

namespace velnor::sshca {

inline constexpr std::string_view kBlobPrefix = "enc:sshca:v1:";
inline constexpr std::string_view kFilePrefix = "enc:sshca-file:v1:";
inline constexpr std::string_view kKeyFileName = "sshca.key";

// Reading a key file that does not exist fails with an error whose cause
// chain holds this.
extern const Error ErrKeyFileNotFound;

// The key file beside the store file: its folder (or "."), "sshca.key",
// cleaned; "" for an empty store path (the authority then lives in memory).
std::string SSHCAFilePath(std::string_view sqlite_path);

// "enc:sshca:v1:..." of key under kek. Errors: "private key is empty", "kek
// source is empty", "salt: ...", "derive kek: hkdf: ...", "nonce: ...".
Result<std::string> EncryptPrivateKey(std::string_view key, std::string_view kek);

// The key of a wrapped blob. Errors, in this order: "kek source is empty",
// "not an sshca-encrypted blob (missing prefix \"enc:sshca:v1:\")", "base64
// decode: ..." (line breaks in the body are skipped), "blob too short: got N
// bytes", "gcm open: ..." (wrong KEK or damaged blob).
Result<std::string> DecryptPrivateKey(std::string_view blob, std::string_view kek);

// What a key file holds.
struct KeyFileContent {
  std::string private_key;  // as stored: 64 bytes unless the wrapped key was not
  bool wrapped = false;
};

// Reads and, when wrapped, unwraps a key file. Errors: "read sshca file
// \"p\": <os error>" (ErrKeyFileNotFound in the chain when it is missing),
// "sshca file \"p\" is empty", "sshca file \"p\" is encrypted but no kek
// source was provided (set --ca-kek)", "decrypt sshca file \"p\": ...",
// "sshca file \"p\": plaintext but length is N (expected 64 ed25519
// bytes)". A plain file reads even when a KEK is given.
Result<KeyFileContent> ReadKeyFile(std::string_view path, std::string_view kek);

// The authority of a key file (ReadKeyFile, then LoadSSHCA); "sshca load:
// empty path" for an empty path. Never rewrites the file.
Result<std::shared_ptr<const SSHCA>> LoadSSHCAFromFile(std::string_view path, std::string_view kek,
                                                       const Clock& clock = SystemClock());

// The 64 raw bytes of a key file, for a rotation. Errors as ReadKeyFile,
// plus "ReadSSHCAFromFileForRotation: empty path" and "decrypted sshca has
// invalid size: got N want 64".
Result<std::string> ReadSSHCAFromFileForRotation(std::string_view path, std::string_view kek);

// Writes ca's key to path, wrapped when kek is not empty, else the raw 64
// bytes, with mode 0600; missing folders are made with mode 0700. Errors:
// "sshca save: nil ca", "sshca save: empty path", "sshca save: invalid
// private key length N (expected 64)", "encrypt sshca private key: ...",
// "create sshca dir \"d\": ...", "write sshca tmp \"p.tmp\": ...", "rename
// sshca \"p.tmp\" -> \"p\": ...". A failure leaves the previous file whole.
Status SaveEncryptedToFile(const SSHCA* ca, std::string_view path, std::string_view kek);

// The file text SaveEncryptedToFile writes for a raw key.
Result<std::string> KeyFileText(std::string_view private_key, std::string_view kek);

// Replaces path by data with WriteFileAtomic (path + ".tmp", mode 0600).
// Errors: "write sshca tmp ...", "rename sshca ...", "sync sshca dir ..."
// (the new file is then in place).
Status ReplaceFile(std::string_view path, std::string_view data);

namespace testing {
// Called by ReplaceFile after the temporary file is written and synced,
// before the rename; tests use it to stop the process there. Not
// thread-safe; set it only in tests.
void SetBeforeRenameHook(std::function<void(const std::string& tmp_path)> hook);
}  // namespace testing

}  // namespace velnor::sshca
