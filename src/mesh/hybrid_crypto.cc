/*
 * Wraps OpenSSL for X25519 key pairs and shared secrets and for the HMAC-SHA256 steps of a key
 * schedule. Keys travel as raw 32-byte strings and become EVP_PKEY objects only inside a call,
 * held by unique_ptr so that each return frees them. The X25519 functions report failure through
 * Result, while the HMAC and HKDF functions return plain strings.
 */
#include "mesh/hybrid_crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

#include "core/crypto.h"

namespace velnor::mesh::hybrid {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Result<std::string> RawPublic(EVP_PKEY* key) {
  std::string out(32, '\0');
  size_t n = out.size();
  // n goes in as the buffer size and comes back as the length written, so both the call and the
  // length are checked.
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &n) != 1 || n != 32) {
    core::TakeOpenSSLErrors();
    return Fail("x25519: cannot read public key");
  }
  return out;
}

}  // namespace

Result<X25519KeyPair> GenerateX25519KeyPair() {
  VELNOR_ASSIGN_OR_RETURN(std::string priv, core::RandomBytes(32));
  // Any 32 random bytes will do as a private key, because X25519 itself fixes certain bits of the
  // scalar when it is used.
  VELNOR_ASSIGN_OR_RETURN(std::string pub, X25519PublicKey(priv));
  return X25519KeyPair{std::move(priv), std::move(pub)};
}

Result<std::string> X25519PublicKey(std::string_view private_key) {
  if (private_key.size() != 32) return Fail("x25519: invalid key size");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U(private_key), 32));
  if (!key) {
    core::TakeOpenSSLErrors();
    return Fail("x25519: invalid private key");
  }
  return RawPublic(key.get());
}

Result<std::string> X25519(std::string_view private_key, std::string_view peer_public_key) {
  if (private_key.size() != 32 || peer_public_key.size() != 32) return Fail("x25519: invalid key size");
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U(private_key), 32));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, U(peer_public_key), 32));
  if (!own || !peer) {
    core::TakeOpenSSLErrors();
    return Fail("x25519: invalid key");
  }
  // A null context is caught by the first test of the condition below, before any call uses it.
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  std::string out(32, '\0');
  size_t n = out.size();
  // OpenSSL refuses to derive an all-zero secret, which is what a
  // small-order peer point yields.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1 || n != 32) {
    core::TakeOpenSSLErrors();
    return Fail("x25519: bad remote input: low order point");
  }
  return out;
}

std::string HMACSHA256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  unsigned int n = 0;
  // An empty key still needs a valid pointer for OpenSSL.
  static const unsigned char kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : U(key), static_cast<int>(key.size()), U(data), data.size(),
       reinterpret_cast<unsigned char*>(out.data()), &n);
  return out;
}

std::string HKDFExtract(std::string_view salt, std::string_view ikm) { return HMACSHA256(salt, ikm); }

std::string HKDFExpand32(std::string_view prk, std::string_view info) {
  std::string block(info);
  // For 32 bytes of output the first block is enough, so there is no earlier block to chain in and
  // the counter byte stays at 1.
  block.push_back('\x01');
  return HMACSHA256(prk, block);
}

}  // namespace velnor::mesh::hybrid
