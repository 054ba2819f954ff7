// Wrapping of private keys at rest.
//
// A wrapped key is a 7-character prefix naming its form, then standard
// base64 (with padding) of the encrypted key:
//   "enc:v3:"  salt(16) nonce(12) AES-256-GCM(pem)+tag; AES key = Argon2id of
//              the key-encryption key (KEK: base64 text of 32 bytes) with
//              the salt (3 passes, 64 MiB, 2 lanes, 32 bytes)
//   "enc:v2:"  the same layout; AES key = HKDF-SHA256 of the API token with
//              the salt (still written where no KEK is configured)
//   "enc:v1:"  nonce(12) AES-256-GCM(pem)+tag; AES key = SHA-256 of a fixed
//              label followed by the API token (read only)
// Text without a known prefix is a key in the clear. Each wrap draws a fresh
// salt and nonce, so two wraps of one key differ.
//
// Every v3 wrap or unwrap costs one Argon2id run over 64 MiB: callers that
// need the same key again keep the result instead of running it again, and
// a start that knows which wraps and unwraps it will do can have their
// derivations run ahead, beside its other work (DeriveV3Ahead). All
// functions are safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velnor::meshca {

inline constexpr std::string_view kWrapPrefixV3 = "enc:v3:";
inline constexpr std::string_view kWrapPrefixV2 = "enc:v2:";
inline constexpr std::string_view kWrapPrefixV1 = "enc:v1:";

// The 32 bytes of a KEK text. Errors: "decode kek: <cause>" (not standard
// base64 with padding), "kek must be 32 bytes, got N".
Result<std::string> DecodeKEK(std::string_view kek);

// "enc:v3:" blob of pem under kek; pem unchanged (no error) when pem or kek
// is empty. Errors: the DecodeKEK ones, "salt: ...", "nonce: ...", "key
// derivation: ...", "aes cipher: ...", "gcm: ...".
Result<std::string> EncryptCAKeyV3(std::string_view pem, std::string_view kek);

// The pem of a v3 blob (the prefix may be missing). Errors: "kek required
// for v3 decryption", the DecodeKEK ones, "base64 decode: ...",
// "ciphertext too short" (under 28 bytes), "decrypt v3: ..." (wrong KEK or
// damaged blob).
Result<std::string> DecryptCAKeyV3(std::string_view blob, std::string_view kek);

// Starts, on a thread of its own, the Argon2id derivation that a later
// EncryptCAKeyV3 (blob empty: a fresh salt drawn now) or DecryptCAKeyV3 of
// blob under kek will need; that call then takes the derived key instead of
// deriving it, and each derived key serves one call only, so every wrap
// still has a salt of its own. Does nothing for an empty or undecodable kek,
// a blob too short to hold a salt, or when four derivations wait already.
void DeriveV3Ahead(std::string_view kek, std::string_view blob);

// Waits for the derivations started ahead that no call took, and wipes
// their keys.
void DropV3Ahead();

namespace testing {
// How many derivations started ahead wait for their call.
size_t PendingV3Ahead();
}  // namespace testing

// "enc:v2:" blob of pem keyed by api_token; pem unchanged (no error) when
// either is empty. Errors: "salt: ...", "key derivation: ...", "nonce: ...".
Result<std::string> EncryptCAKey(std::string_view pem, std::string_view api_token);

// The pem of a stored text: v2 and v1 blobs are unwrapped with api_token,
// any other text (shorter ones included) is returned as it is, and a v3
// blob is refused (it needs DecryptCAKeyV3 and the KEK). v2 errors:
// "base64 decode: ...", "ciphertext too short", "key derivation: ...",
// "decrypt v2: ..."; v1 errors: "api token required to decrypt ca key",
// "base64 decode: ...", "ciphertext too short", "decrypt v1: ...".
Result<std::string> DecryptCAKey(std::string_view stored, std::string_view api_token);

// The v2 AES key: 32 bytes of HKDF-SHA256 over api_token and salt. Errors:
// "failed to derive encryption key: ...".
Result<std::string> DeriveEncryptionKeyV2(std::string_view api_token, std::string_view salt);

}  // namespace velnor::meshca
