// Small cryptographic primitives over OpenSSL: secure random bytes,
// SHA-256, HKDF-SHA256 and AES-256-GCM. Byte strings are std::string. Every
// function is stateless and safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velnor::core {

// n bytes from the operating system's secure random source.
Result<std::string> RandomBytes(size_t n);

// The 32-byte SHA-256 digest of data.
std::string SHA256(std::string_view data);

// n bytes (at most 255 * 32) of HKDF-SHA256 (RFC 5869) output. Any secret,
// the empty one included, is accepted.
Result<std::string> HKDFSHA256(std::string_view secret, std::string_view salt, std::string_view info, size_t n);

inline constexpr size_t kGCMNonceSize = 12;
inline constexpr size_t kGCMTagSize = 16;

// AES-256-GCM without additional data: the ciphertext followed by the
// 16-byte tag. key must be 32 bytes and nonce 12 ("aes cipher: ..." and
// "gcm: ..." otherwise).
Result<std::string> SealAES256GCM(std::string_view key, std::string_view nonce, std::string_view plaintext);
// The reverse; a wrong key, a damaged text or one shorter than the tag
// fails with "cipher: message authentication failed".
Result<std::string> OpenAES256GCM(std::string_view key, std::string_view nonce, std::string_view sealed);

// True when a and b have the same length and bytes; the time taken does not
// depend on where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The texts of OpenSSL's error queue for this thread, joined by "; ", and
// the queue cleared; "unknown error" when it is empty.
std::string TakeOpenSSLErrors();

}  // namespace velnor::core
