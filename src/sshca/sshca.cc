/*
 * Issues and verifies SSH user certificates under one Ed25519 authority key. Issuing makes a fresh
 * key pair, fills in a certificate, signs it through SignWith and hands the session's private key
 * to a SessionSigner. Verifying runs the other way: parse, match the authority, let CertChecker
 * test options, dates and signature, then split the key id back into peer and session. Both ways
 * of building an authority end in FromPrivateKey, which derives the blob, line and fingerprint
 * once; the const methods then just read them.
 */
#include "sshca/sshca.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "core/crypto.h"

namespace velnor::sshca {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// IssueSessionCert writes this prefix and ParseKeyID strips it, so changing it makes
// VerifyPeerCert refuse certificates issued under the old one.
constexpr std::string_view kKeyIDPrefix = "gateway-";
constexpr std::string_view kPermitPTY = "permit-pty";

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Result<PKey> SignerFromSeed(std::string_view seed) {
  // The length is fixed at 32 whatever the view's size, so seed must hold at least that many
  // bytes. OpenSSL keeps its own copy, which lets callers wipe theirs afterwards.
  PKey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(seed), 32), EVP_PKEY_free);
  if (!k) return Fail(Error(core::TakeOpenSSLErrors()));
  return k;
}

// A fresh key pair: 64 bytes of seed and public key.
Result<std::string> NewKeyPair() {
  auto seed = core::RandomBytes(32);
  if (!seed) return Fail(seed.error());
  auto k = SignerFromSeed(*seed);
  if (!k) return Fail(k.error());
  std::string pub(32, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(k->get(), reinterpret_cast<unsigned char*>(pub.data()), &n) != 1 || n != 32) {
    return Fail(Error(core::TakeOpenSSLErrors()));
  }
  std::string out = std::move(*seed);
  out += pub;
  return out;
}

// Ed25519 does its own hashing, so no digest is named and the message goes in with one call. The
// result is an SSH signature blob of two length-prefixed strings: 4 + 11 bytes for the algorithm
// name, then 4 + 64 for the signature, 83 in total.
Result<std::string> SignWith(EVP_PKEY* key, std::string_view data) {
  MDCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t n = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, U(data), data.size()) != 1) {
    return Fail(Error(core::TakeOpenSSLErrors()));
  }
  WireWriter w;
  w.String(kEd25519);
  w.String(std::string_view(sig).substr(0, n));
  return w.Take();
}

// A big-endian 64-bit random number, or the clock's nanoseconds when the
// random source fails.
uint64_t NewSerial(const Clock& clock) {
  auto raw = core::RandomBytes(8);
  if (!raw) return static_cast<uint64_t>(clock.Now().UnixNano());
  uint64_t v = 0;
  // The cast stops bytes from 0x80 up being sign-extended over the bits already in v. Bytes 01 02
  // build up to 0x0102.
  for (char c : *raw) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

}  // namespace

std::string FingerprintFromPublicKey(std::string_view raw32) {
  return "SHA256:" + Base64RawEncode(core::SHA256(raw32));
}

// ---------------------------------------------------------------- signer

struct SessionSigner::Impl {
  // A unique_ptr whose deleter is a function pointer has no default constructor, so even the empty
  // state must name the deleter.
  PKey key{nullptr, EVP_PKEY_free};
  std::string public_blob;
};

SessionSigner::SessionSigner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr can delete Impl only where Impl is a complete type.
SessionSigner::~SessionSigner() = default;
const std::string& SessionSigner::public_key_blob() const { return impl_->public_blob; }
// SignWith makes a new digest context per call, so concurrent calls share nothing but the key.
Result<std::string> SessionSigner::Sign(std::string_view data) const { return SignWith(impl_->key.get(), data); }

// ---------------------------------------------------------------- checker

bool CertChecker::IsUserAuthority(std::string_view key_blob) const {
  return core::ConstantTimeEqual(key_blob, authority_);
}

// Verifies the signature against the key carried inside the certificate, so it does not tell whose
// key that is. Callers must match signature_key to the authority themselves, as VerifyPeerCert
// does before calling.
Status CertChecker::CheckCert(std::string_view principal, const Certificate& cert) const {
  for (const auto& [name, data] : cert.critical_options) {
    // source-address is enforced where the connection is accepted.
    if (name == "source-address") continue;
    return Fail(Errorf("ssh: unsupported critical option {} in certificate", Quote(name)));
  }
  if (!cert.valid_principals.empty()) {
    bool found = false;
    for (const auto& p : cert.valid_principals) found = found || p == principal;
    if (!found) {
      // Principals alice and bob are shown as ["alice" "bob"].
      std::string list = "[";
      for (size_t i = 0; i < cert.valid_principals.size(); i++) {
        if (i > 0) list += ' ';
        list += Quote(cert.valid_principals[i]);
      }
      list += ']';
      return Fail(Errorf("ssh: principal {} not in the set of valid principals for given certificate: {}",
                         Quote(principal), list));
    }
  }
  // An empty clock_ falls back to the system clock.
  int64_t now = (clock_ ? clock_() : SystemClock().Now()).Unix();
  auto after = static_cast<int64_t>(cert.valid_after);
  // The field is unsigned 64-bit; a value of 2^63 or more turns negative in the cast and counts as
  // a start that is never reached.
  if (after < 0 || now < after) return Fail("ssh: cert is not yet valid");
  auto before = static_cast<int64_t>(cert.valid_before);
  // The infinity test must read the unsigned field: all ones becomes -1 after the cast and would
  // otherwise count as expired. With valid_before 1780003600, a now of 1780003599 passes and
  // 1780003600 fails.
  if (cert.valid_before != kCertTimeInfinity && (now >= before || before < 0)) return Fail("ssh: cert has expired");
  if (!VerifySignature(cert.signature_key, cert.BytesForSigning(), cert.signature)) {
    return Fail("ssh: certificate signature does not verify");
  }
  return Ok();
}

// ---------------------------------------------------------------- authority

struct SSHCA::Impl {
  std::string private_key;  // 64 bytes
  std::string public_blob;
  std::string public_line;
  std::string key_id;
  PKey signer{nullptr, EVP_PKEY_free};
  const Clock* clock = nullptr;

  // Runs before the members are destroyed, so the string's buffer still exists when it is
  // overwritten.
  ~Impl() { OPENSSL_cleanse(private_key.data(), private_key.size()); }
};

SSHCA::SSHCA(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SSHCA::~SSHCA() = default;

const std::string& SSHCA::public_key_blob() const { return impl_->public_blob; }
const std::string& SSHCA::PublicKeyLine() const { return impl_->public_line; }
const std::string& SSHCA::KeyID() const { return impl_->key_id; }
std::string SSHCA::PrivateKeyBytes() const { return impl_->private_key; }

CertChecker SSHCA::MakeCertChecker(std::function<Time()> clock) const {
  if (!clock) {
    // Captures the clock pointer and not this, so a checker may outlive the authority, though not
    // the clock.
    const Clock* c = impl_->clock;
    clock = [c] { return c->Now(); };
  }
  return CertChecker(impl_->public_blob, std::move(clock));
}

Result<SessionCert> SSHCA::IssueSessionCert(std::string_view peer_id, std::string_view session_id,
                                            std::string_view user_name) const {
  // Trimming only decides whether the ids are blank; the key id below takes them untrimmed. The
  // user name is the one argument stored in trimmed form.
  if (TrimSpace(peer_id).empty()) return Fail("peerID is required");
  if (TrimSpace(session_id).empty()) return Fail("sessionID is required");
  std::string_view user = TrimSpace(user_name);
  if (user.empty()) return Fail("username is required (cert principal must match SSH user)");

  auto pair = NewKeyPair();
  if (!pair) return Fail(Wrap(pair.error(), "generate session keypair"));
  auto session_key = SignerFromSeed(std::string_view(*pair).substr(0, 32));
  // Wipes the seed before the error check, so it is cleared on both paths. The public half from
  // byte 32 on stays intact for session_pub.
  OPENSSL_cleanse(pair->data(), 32);
  if (!session_key) return Fail(Wrap(session_key.error(), "wrap user signer"));
  std::string session_pub = pair->substr(32);

  // Read once, so both validity bounds and the returned expiry come from the same second:
  // 1780000000 gives an expiry of 1780003600.
  int64_t now = impl_->clock->Now().Unix();
  int64_t expiry = now + kDefaultCertValidity.WholeSeconds();

  Certificate c;
  c.key_type = std::string(kEd25519Cert);
  auto nonce = core::RandomBytes(32);
  if (!nonce) return Fail(Wrap(nonce.error(), "sign cert"));
  c.nonce = std::move(*nonce);
  c.key = Ed25519PublicKeyBlob(session_pub);
  c.serial = NewSerial(*impl_->clock);
  c.type = kUserCert;
  c.key_id = std::string(kKeyIDPrefix) + std::string(peer_id) + "-" + std::string(session_id);
  c.valid_principals = {std::string(user)};
  c.valid_after = static_cast<uint64_t>(now);
  c.valid_before = static_cast<uint64_t>(expiry);
  c.extensions = {{std::string(kPermitPTY), ""}};
  c.signature_key = impl_->public_blob;
  // The signature covers the fields before it, signature_key included, so each of them must be set
  // by now. Changing one later would invalidate the certificate.
  auto sig = SignWith(impl_->signer.get(), c.BytesForSigning());
  if (!sig) return Fail(Wrap(sig.error(), "sign cert"));
  c.signature = std::move(*sig);

  auto signer_impl = std::make_unique<SessionSigner::Impl>();
  // The signer takes over the parsed key, and its blob is the very one certified, so what it signs
  // verifies against the certificate's key.
  signer_impl->key = std::move(*session_key);
  signer_impl->public_blob = c.key;

  SessionCert out;
  out.cert_line = AuthorizedKeyLine(kEd25519Cert, c.Marshal());
  out.fingerprint = FingerprintFromPublicKey(session_pub);
  out.serial = c.serial;
  out.expiry = Time::FromUnix(expiry).UTC();
  out.signer = std::make_shared<SessionSigner>(std::move(signer_impl));
  return out;
}

Result<PeerCertIdentity> SSHCA::VerifyPeerCert(std::string_view cert_bytes) const {
  // Text form is tried first, then the wire blob. If both fail, the reported error is the one from
  // the wire parser.
  auto key = ParseAuthorizedKey(cert_bytes);
  if (!key) {
    key = ParsePublicKey(cert_bytes);
    if (!key) return Fail(Wrap(key.error(), "parse cert"));
  }
  if (!key->cert) return Fail("not an ssh certificate");
  const Certificate& cert = *key->cert;
  if (cert.type != kUserCert) return Fail(Errorf("not a user cert: type={}", cert.type));
  if (cert.signature_key.empty()) return Fail("cert has no signature key");
  // Must come before CheckCert, which would accept a good signature from whatever key the
  // certificate names.
  if (cert.signature_key != impl_->public_blob) return Fail("cert signed by unrecognized authority");
  // The certificate's own first principal is passed in, so the principal test passes here and
  // CheckCert decides on options, dates and signature. With an empty list the default is passed
  // but not compared.
  std::string principal =
      cert.valid_principals.empty() ? std::string(kGatewayPrincipal) : cert.valid_principals.front();
  CertChecker checker = MakeCertChecker();
  if (auto st = checker.CheckCert(principal, cert); !st) return Fail(Wrap(st.error(), "cert check"));
  PeerCertIdentity id;
  // Parsed last, so the ids returned come from a certificate whose signature has verified.
  if (!ParseKeyID(cert.key_id, &id)) return Fail(Errorf("keyid format invalid: {}", Quote(cert.key_id)));
  return id;
}

bool ParseKeyID(std::string_view key_id, PeerCertIdentity* out) {
  if (!key_id.starts_with(kKeyIDPrefix)) return false;
  std::string_view rest = key_id.substr(kKeyIDPrefix.size());
  // Splitting at the last hyphen lets peer ids contain hyphens, while session ids are taken to
  // have none: "gateway-a-b-c" gives peer "a-b" and session "c".
  size_t dash = rest.rfind('-');
  // Refuses an empty half: "gateway--s1" leaves "-s1" with the hyphen at 0, and "gateway-node-"
  // leaves "node-" with nothing after it. out is untouched on failure.
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return false;
  out->peer_id = std::string(rest.substr(0, dash));
  out->session_id = std::string(rest.substr(dash + 1));
  return true;
}

namespace {

// private_key must be exactly 64 bytes, since it is sliced at fixed offsets; NewKeyPair produces
// that size and LoadSSHCA checks it.
Result<std::shared_ptr<const SSHCA>> FromPrivateKey(std::string private_key, const Clock& clock) {
  auto signer = SignerFromSeed(std::string_view(private_key).substr(0, 32));
  if (!signer) return Fail(Wrap(signer.error(), "wrap ssh signer"));
  std::string_view raw_pub = std::string_view(private_key).substr(32, 32);
  auto impl = std::make_unique<SSHCA::Impl>();
  impl->public_blob = Ed25519PublicKeyBlob(raw_pub);
  impl->public_line = AuthorizedKeyLine(kEd25519, impl->public_blob);
  impl->key_id = FingerprintFromPublicKey(raw_pub);
  impl->signer = std::move(*signer);
  impl->clock = &clock;
  // Moved last because raw_pub is a view into this string and must not be read afterwards.
  impl->private_key = std::move(private_key);
  return std::shared_ptr<const SSHCA>(std::make_shared<SSHCA>(std::move(impl)));
}

}  // namespace

Result<std::shared_ptr<const SSHCA>> NewSSHCA(const Clock& clock) {
  auto pair = NewKeyPair();
  if (!pair) return Fail(Wrap(pair.error(), "generate ed25519 keypair"));
  return FromPrivateKey(std::move(*pair), clock);
}

Result<std::shared_ptr<const SSHCA>> LoadSSHCA(std::string_view private_key, const Clock& clock) {
  if (private_key.size() != kPrivateKeySize) {
    return Fail(Errorf("invalid ed25519 private key size: got {} want {}", private_key.size(), kPrivateKeySize));
  }
  return FromPrivateKey(std::string(private_key), clock);
}

}  // namespace velnor::sshca
