/*
 * Carries SSH packets over a byte stream, as the client side of the protocol. Connect swaps
 * version lines and runs the first key exchange, which checks the server against one expected host
 * key and gives each direction its own AES-GCM key and nonce. After that Send encrypts payloads
 * under the send lock, while Receive decrypts them, handles the transport's own messages and
 * passes the others to its caller. When the server starts a new key exchange, Receive runs it with
 * the send lock held, so senders wait until it ends. The input buffer and the receive state have
 * no lock, so one thread at a time may call Receive.
 */
#include "remotessh/ssh_transport.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "base/strings.h"
#include "core/crypto.h"

namespace velnor::remotessh {
namespace {

// Goes out with CR LF behind it but enters the exchange hash without them, so the two uses must
// keep sharing this one string.
constexpr std::string_view kClientVersion = "SSH-2.0-VelnorGateway";
// The longest packet accepted; RFC 4253 asks for at least 35000 bytes.
constexpr size_t kMaxPacket = 256 * 1024;
// What the server may write before its version line.
constexpr size_t kMaxPreamble = 32 * 1024;
// Length of the GCM tag that follows the body of an encrypted packet; the packet's length field
// does not count it.
constexpr size_t kTagLen = 16;

constexpr uint8_t kDisconnect = 1, kIgnore = 2, kUnimplemented = 3, kDebug = 4;
constexpr uint8_t kKexInit = 20, kNewKeys = 21, kKexECDHInit = 30, kKexECDHReply = 31;

// Order is preference, since Choose takes the first of ours that the server has. Both names stand
// for the same method, so KeyExchange runs the same steps whichever is picked.
constexpr std::string_view kKexAlgorithms = "curve25519-sha256,curve25519-sha256@libssh.org";
// The strict markers travel inside the key exchange name list but are no methods: Choose is given
// kKexAlgorithms, which lacks them, so neither can be picked.
constexpr std::string_view kStrictClient = "kex-strict-c-v00@openssh.com";
constexpr std::string_view kStrictServer = "kex-strict-s-v00@openssh.com";
constexpr std::string_view kCiphers = "aes256-gcm@openssh.com,aes128-gcm@openssh.com";
// Named for peers that want a match; AES-GCM authenticates by itself.
constexpr std::string_view kMacs = "hmac-sha2-256-etm@openssh.com,hmac-sha2-256";

// The free function is part of the type, so the deleter stores nothing, and unique_ptr does not
// call it for a null pointer.
template <typename T, void (*F)(T*)>
struct SslFree {
  void operator()(T* p) const { F(p); }
};
using SslKey = std::unique_ptr<EVP_PKEY, SslFree<EVP_PKEY, EVP_PKEY_free>>;
using SslKeyCtx = std::unique_ptr<EVP_PKEY_CTX, SslFree<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using SslMDCtx = std::unique_ptr<EVP_MD_CTX, SslFree<EVP_MD_CTX, EVP_MD_CTX_free>>;
using SslCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, SslFree<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using SslBN = std::unique_ptr<BIGNUM, SslFree<BIGNUM, BN_free>>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Needs four readable bytes at p. Going through unsigned char keeps bytes from 0x80 up from being
// sign-extended: 00 00 01 0c gives 268.
uint32_t BE32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

void PutBE32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Compares whole names between commas, so a name that is merely part of a longer one does not
// match.
bool InList(std::string_view list, std::string_view name) {
  for (const std::string& n : Split(list, ",")) {
    if (n == name) return true;
  }
  return false;
}

// The first of ours that theirs lists too; "" when none.
std::string Choose(std::string_view ours, std::string_view theirs) {
  for (const std::string& n : Split(ours, ",")) {
    // Empty names are passed over so that the result "" can mean nothing but "no common name".
    if (!n.empty() && InList(theirs, n)) return n;
  }
  return "";
}

// The host key algorithms that prove a key of this type, best first; no
// SHA-1 signatures.
std::string_view HostKeyAlgorithms(std::string_view key_type) {
  if (key_type == "ssh-ed25519") return "ssh-ed25519";
  if (key_type == "ecdsa-sha2-nistp256" || key_type == "ecdsa-sha2-nistp384" || key_type == "ecdsa-sha2-nistp521") {
    return key_type;
  }
  // An RSA key keeps the type ssh-rsa in its blob while the signature is named after its hash, so
  // one key type maps to two algorithms here.
  if (key_type == "ssh-rsa") return "rsa-sha2-512,rsa-sha2-256";
  return "";
}

// A positive mpint's magnitude as a BIGNUM; null for a negative one.
SslBN PositiveMpint(std::string_view m) {
  // The top bit of the first byte is an mpint's sign. An empty string is zero and yields a valid
  // BIGNUM, not null.
  if (!m.empty() && (static_cast<unsigned char>(m[0]) & 0x80)) return nullptr;
  return SslBN(BN_bin2bn(Bytes(m), static_cast<int>(m.size()), nullptr));
}

bool DigestVerify(EVP_PKEY* key, const EVP_MD* md, std::string_view sig, std::string_view data) {
  SslMDCtx ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), Bytes(sig), sig.size(), Bytes(data), data.size()) == 1;
}

// SSH carries an ECDSA signature as two mpints, r and s, while OpenSSL verifies a DER structure,
// so the signature is taken apart and encoded anew before the check. The curve decides the hash.
bool VerifyECDSA(std::string_view alg, std::string_view key_blob, std::string_view sig, std::string_view data) {
  SSHReader k(key_blob);
  std::string_view type, curve, point;
  // The blob must hold exactly these three strings, and its own type must be the negotiated
  // algorithm; trailing bytes are refused.
  if (!k.String(&type) || !k.String(&curve) || !k.String(&point) || !k.empty() || type != alg) return false;
  const char* group = nullptr;
  const EVP_MD* md = nullptr;
  if (curve == "nistp256") group = "prime256v1", md = EVP_sha256();
  if (curve == "nistp384") group = "secp384r1", md = EVP_sha384();
  if (curve == "nistp521") group = "secp521r1", md = EVP_sha512();
  // The curve inside the blob must be the one the algorithm names: ecdsa-sha2-nistp384 leaves
  // nistp384 after the prefix is cut. The caller has checked that prefix, without which substr
  // could throw on a short name.
  if (group == nullptr || alg.substr(std::string_view("ecdsa-sha2-").size()) != curve) return false;
  // The parameters point at group and at the bytes of key_blob without copying them, so both must
  // outlive EVP_PKEY_fromdata. The length 0 makes OpenSSL measure the group name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  SslKeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return false;
  }
  SslKey key(raw);
  SSHReader s(sig);
  std::string_view r_text, s_text;
  if (!s.String(&r_text) || !s.String(&s_text) || !s.empty()) return false;
  SslBN r = PositiveMpint(r_text), sv = PositiveMpint(s_text);
  if (!r || !sv) return false;
  ECDSA_SIG* es = ECDSA_SIG_new();
  if (es == nullptr) return false;
  // ECDSA_SIG_set0 takes over both numbers, hence the release() calls; keeping them in the smart
  // pointers would free them twice.
  ECDSA_SIG_set0(es, r.release(), sv.release());
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);
  if (der_len <= 0) return false;
  bool ok = DigestVerify(key.get(), md, std::string_view(reinterpret_cast<char*>(der), der_len), data);
  OPENSSL_free(der);
  return ok;
}

// Rebuilds the RSA public key from the blob, where the exponent comes before the modulus, and
// verifies with the hash that alg names.
bool VerifyRSA(std::string_view alg, std::string_view key_blob, std::string_view sig, std::string_view data) {
  SSHReader k(key_blob);
  std::string_view type, e_text, n_text;
  if (!k.String(&type) || type != "ssh-rsa" || !k.String(&e_text) || !k.String(&n_text) || !k.empty()) return false;
  SslBN e = PositiveMpint(e_text), n = PositiveMpint(n_text);
  if (!e || !n) return false;
  std::unique_ptr<OSSL_PARAM_BLD, SslFree<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>> bld(OSSL_PARAM_BLD_new());
  // The builder keeps references to n and e until OSSL_PARAM_BLD_to_param copies their values, so
  // both must live that long.
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return false;
  }
  std::unique_ptr<OSSL_PARAM, SslFree<OSSL_PARAM, OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(bld.get()));
  SslKeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return false;
  }
  SslKey key(raw);
  // The smallest RSA key OpenSSH accepts by default.
  if (EVP_PKEY_get_bits(key.get()) < 1024) return false;
  // The caller admits just the two rsa-sha2 names, so whatever is not 512 is 256. The padding is
  // OpenSSL's default for RSA, PKCS#1 v1.5.
  return DigestVerify(key.get(), alg == "rsa-sha2-512" ? EVP_sha512() : EVP_sha256(), sig, data);
}

// Whether signature_blob is alg's signature over data by the key of
// key_blob.
bool VerifyHostSignature(std::string_view alg, std::string_view key_blob, std::string_view data,
                         std::string_view signature_blob) {
  // A signature blob is an algorithm name and the signature itself. The name must equal the
  // negotiated algorithm, so a server cannot agree on rsa-sha2-512 and then answer with another
  // kind of signature.
  SSHReader s(signature_blob);
  std::string_view format, sig;
  if (!s.String(&format) || !s.String(&sig) || !s.empty() || format != alg) return false;
  bool ok = false;
  if (alg == "ssh-ed25519") {
    ok = sshca::VerifySignature(key_blob, data, signature_blob);
  } else if (alg.starts_with("ecdsa-sha2-")) {
    ok = VerifyECDSA(alg, key_blob, sig, data);
  } else if (alg == "rsa-sha2-256" || alg == "rsa-sha2-512") {
    ok = VerifyRSA(alg, key_blob, sig, data);
  }
  // Failed checks leave entries in OpenSSL's per-thread error queue, which would otherwise turn up
  // in the text of some later, unrelated error.
  ERR_clear_error();
  return ok;
}

// The shared secret enters the hashes as an mpint with its length in front. Using the raw 32 bytes
// would give other keys than the server's.
std::string MpintBytes(std::string_view unsigned_be) { return SSHPacket().Mpint(unsigned_be).bytes(); }

std::string WireString(std::string_view s) {
  std::string out;
  PutBE32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
  return out;
}

// An X25519 key pair: the private key and the 32-byte public value.
struct X25519Pair {
  SslKey key;
  std::string public_value;
};

// KeyExchange makes a new pair for each exchange, so the keys of a later exchange do not rest on
// an earlier private key.
Result<X25519Pair> NewX25519() {
  SslKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!key) return Fail("ssh: key exchange: " + core::TakeOpenSSLErrors());
  std::string pub(32, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 || len != 32) {
    return Fail("ssh: key exchange: " + core::TakeOpenSSLErrors());
  }
  return X25519Pair{std::move(key), std::move(pub)};
}

Result<std::string> X25519Shared(EVP_PKEY* ours, std::string_view theirs) {
  if (theirs.size() != 32) return Fail("ssh: key exchange: bad server public value");
  SslKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, Bytes(theirs), theirs.size()));
  SslKeyCtx ctx(EVP_PKEY_CTX_new(ours, nullptr));
  std::string shared(32, '\0');
  size_t len = shared.size();
  if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(shared.data()), &len) != 1 || len != 32) {
    ERR_clear_error();
    return Fail("ssh: key exchange: bad server public value");
  }
  // Certain peer values force an all-zero result whatever our private key is; a secret that anyone
  // could know is refused.
  if (std::all_of(shared.begin(), shared.end(), [](char c) { return c == 0; })) {
    return Fail("ssh: key exchange: bad server public value");
  }
  return shared;
}

std::string DisconnectText(std::string_view payload) {
  // Skips the message number, so the payload must not be empty; ReadPacket sees to that.
  SSHReader r(payload.substr(1));
  uint32_t code = 0;
  std::string_view text;
  if (!r.U32(&code) || !r.String(&text)) return "ssh: disconnect";
  return fmt::format("ssh: disconnect: {} (reason {})", text, code);
}

}  // namespace

// ------------------------------------------------------------- packets

SSHPacket& SSHPacket::Byte(uint8_t v) {
  out_.push_back(static_cast<char>(v));
  return *this;
}

SSHPacket& SSHPacket::U32(uint32_t v) {
  PutBE32(out_, v);
  return *this;
}

SSHPacket& SSHPacket::String(std::string_view s) {
  PutBE32(out_, static_cast<uint32_t>(s.size()));
  out_.append(s);
  return *this;
}

// Encodes an unsigned big-endian number: leading zeros go, and a single zero byte comes back if
// the top bit would read as a minus sign. The byte 80 becomes length 2 with 00 80, 00 7f becomes
// length 1 with 7f, and zero becomes length 0 with no bytes.
SSHPacket& SSHPacket::Mpint(std::string_view n) {
  while (!n.empty() && n.front() == '\0') n.remove_prefix(1);
  bool pad = !n.empty() && (static_cast<unsigned char>(n.front()) & 0x80);
  PutBE32(out_, static_cast<uint32_t>(n.size() + (pad ? 1 : 0)));
  if (pad) out_.push_back('\0');
  out_.append(n);
  return *this;
}

// Appends without a length in front, as the fixed-size cookie of a KEXINIT needs.
SSHPacket& SSHPacket::Raw(std::string_view bytes) {
  out_.append(bytes);
  return *this;
}

// Advances by replacing the reader with one over the remainder. At the end of the input it returns
// false and leaves both the value and the position alone.
bool SSHReader::Byte(uint8_t* v) {
  std::string_view r = rest();
  if (r.empty()) return false;
  *v = static_cast<uint8_t>(r.front());
  *this = SSHReader(r.substr(1));
  return true;
}

bool SSHReader::Bool(bool* v) {
  uint8_t b = 0;
  if (!Byte(&b)) return false;
  *v = b != 0;
  return true;
}

// ------------------------------------------------------------- transport

// One direction's packet protection: none until its first NEWKEYS, then
// AES-GCM with the 12-byte nonce whose last 8 bytes count the packets.
struct SSHTransport::Direction {
  // Holds the key between packets; each packet sets just a new nonce on it.
  SslCipherCtx ctx;
  std::array<unsigned char, 12> iv{};
  bool encrypted = false;

  // Sets the key alone, as the nonce is given packet by packet. The key must be 32 bytes for
  // aes256 and 16 otherwise, and iv_bytes at most 12, since the copy below has no bound of its
  // own.
  Status Install(std::string_view cipher, std::string_view key, std::string_view iv_bytes, bool encrypt) {
    const EVP_CIPHER* c = cipher == "aes256-gcm@openssh.com" ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
    SslCipherCtx fresh(EVP_CIPHER_CTX_new());
    if (!fresh || EVP_CipherInit_ex(fresh.get(), c, nullptr, Bytes(key), nullptr, encrypt ? 1 : 0) != 1) {
      return Fail("ssh: cipher: " + core::TakeOpenSSLErrors());
    }
    // The old context is replaced once the new one has accepted its key, so a failure leaves the
    // direction as it was.
    ctx = std::move(fresh);
    std::copy(iv_bytes.begin(), iv_bytes.end(), iv.begin());
    encrypted = true;
    return Ok();
  }
  // Adds one to the big-endian counter in bytes 4 to 11, carrying leftwards past each byte that
  // wraps: an ending of 00 ff becomes 01 00. The first four bytes stay fixed. One call per packet
  // keeps the count in step with the server's.
  void NextNonce() {
    for (int i = 11; i >= 4; i--) {
      if (++iv[i] != 0) break;
    }
  }
};

SSHTransport::SSHTransport(std::unique_ptr<MeshConn> conn, sshca::PublicKey host_key)
    : conn_(std::move(conn)), host_key_(std::move(host_key)), recv_(std::make_unique<Direction>()) {
  // The send state is shared between threads and belongs to send_mu_, so it is set under that lock
  // even here.
  MutexLock lock(send_mu_);
  send_ = std::make_unique<Direction>();
}

SSHTransport::~SSHTransport() { Close(); }

void SSHTransport::Close() { conn_->Close().IgnoreError("the session is over"); }

// Takes over the stream. When a step fails, the half-built transport is destroyed on return and
// its destructor closes the stream.
Result<std::unique_ptr<SSHTransport>> SSHTransport::Connect(std::unique_ptr<MeshConn> conn,
                                                            const sshca::PublicKey& host_key) {
  std::unique_ptr<SSHTransport> t(new SSHTransport(std::move(conn), host_key));
  if (HostKeyAlgorithms(host_key.type).empty()) {
    return Fail(Errorf("ssh: unsupported host key type {}", host_key.type));
  }
  VELNOR_RETURN_IF_ERROR(t->ExchangeVersions());
  // The server's first packet is its KEXINIT; ours goes out at once too.
  MutexLock lock(t->send_mu_);
  // The empty argument makes KeyExchange read the server's KEXINIT itself. The lock is declared
  // after t, so an early return releases it before the transport that holds the mutex is
  // destroyed.
  VELNOR_RETURN_IF_ERROR(t->KeyExchange(""));
  return t;
}

// Makes at least n unread bytes available from in_pos_ on. It may move or reallocate the buffer,
// so pointers into in_ and copies of in_pos_ from before the call are stale afterwards.
Status SSHTransport::Fill(size_t n) {
  // Dropping the used front only once it is half the buffer keeps the copying small: with 60 of
  // 100 bytes used, 40 are moved.
  if (in_pos_ > 0 && in_pos_ >= in_.size() / 2) {
    in_.erase(0, in_pos_);
    in_pos_ = 0;
  }
  char buf[16384];
  while (in_.size() - in_pos_ < n) {
    auto got = conn_->Read(buf, sizeof buf);
    if (!got) return Fail(Wrap(got.error(), "ssh: read"));
    if (*got == 0) return Fail("ssh: connection closed by the server");
    // A read may bring more than was asked for; the surplus stays buffered for the next packet.
    in_.append(buf, *got);
  }
  return Ok();
}

Status SSHTransport::ExchangeVersions() {
  client_version_ = std::string(kClientVersion);
  VELNOR_RETURN_IF_ERROR(conn_->Write(client_version_ + "\r\n"));
  // Lines before the version line are the server's to show; they are
  // skipped.
  size_t seen = 0;
  for (;;) {
    size_t end;
    while ((end = in_.find('\n', in_pos_)) == std::string::npos) {
      if (in_.size() - in_pos_ > 255) return Fail("ssh: server version line too long");
      // Asks for one byte more than is pending, which forces a read. Whatever arrives behind the
      // version line remains in in_ as the start of the first packet.
      VELNOR_RETURN_IF_ERROR(Fill(in_.size() - in_pos_ + 1));
    }
    std::string line = in_.substr(in_pos_, end - in_pos_);
    seen += end + 1 - in_pos_;
    in_pos_ = end + 1;
    // The line is kept without its ending because the exchange hash takes it that way.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("SSH-")) {
      // A server announces 1.99 when it speaks 2.0 as well as older versions.
      if (!line.starts_with("SSH-2.0-") && !line.starts_with("SSH-1.99-")) {
        return Fail(Errorf("ssh: server speaks another protocol: {}", Quote(line)));
      }
      server_version_ = std::move(line);
      return Ok();
    }
    if (seen > kMaxPreamble) return Fail("ssh: no server version line");
  }
}

// The caller holds send_mu_. Builds length, padding length, payload and padding, then encrypts all
// but the length once keys are installed.
Status SSHTransport::SendPacketLocked(std::string_view payload) {
  Direction& d = *send_;
  // Random padding of at least 4 bytes up to the block: 16 bytes after the
  // length under AES-GCM, 8 bytes with the length before it.
  size_t block = d.encrypted ? 16 : 8;
  // Counts the bytes before the payload that take part in the alignment. An encrypted payload of
  // 20 makes 21, so 11 bytes of padding and a length of 32. An unencrypted payload of 1 makes 6,
  // whose padding of 2 is too short and grows to 10, for a length of 12.
  size_t head = d.encrypted ? 1 : 5;
  size_t pad = block - (head + payload.size()) % block;
  if (pad < 4) pad += block;
  size_t len = 1 + payload.size() + pad;
  std::string plain;
  plain.reserve(4 + len + kTagLen);
  PutBE32(plain, static_cast<uint32_t>(len));
  plain.push_back(static_cast<char>(pad));
  plain.append(payload);
  size_t at = plain.size();
  plain.resize(at + pad);
  RAND_bytes(reinterpret_cast<unsigned char*>(plain.data() + at), static_cast<int>(pad));
  if (!d.encrypted) return conn_->Write(plain);
  std::string out(4 + len + kTagLen, '\0');
  std::copy(plain.begin(), plain.begin() + 4, out.begin());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, fin = 0;
  // GCM fixes this order: nonce, then the clear length as authenticated data, then the body, and
  // the tag last, after the final step. The second update sets n to len, so the tag lands right
  // behind the body.
  bool ok = EVP_CipherInit_ex(d.ctx.get(), nullptr, nullptr, nullptr, d.iv.data(), 1) == 1 &&
            EVP_CipherUpdate(d.ctx.get(), nullptr, &n, o, 4) == 1 &&
            EVP_CipherUpdate(d.ctx.get(), o + 4, &n, Bytes(plain) + 4, static_cast<int>(len)) == 1 &&
            EVP_CipherFinal_ex(d.ctx.get(), o + 4 + n, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(d.ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, o + 4 + len) == 1;
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!ok) return Fail("ssh: encrypt: " + core::TakeOpenSSLErrors());
  // Advances before the write, so a nonce that has been used is not used again even when the write
  // fails.
  d.NextNonce();
  return conn_->Write(out);
}

// Returns the payload of the next packet, which has at least one byte, so callers may look at its
// first byte without a check.
Result<std::string> SSHTransport::ReadPacket() {
  Direction& d = *recv_;
  VELNOR_RETURN_IF_ERROR(Fill(4));
  size_t len = BE32(in_.data() + in_pos_);
  // The length is checked before its bytes are waited for, which bounds the buffering. Encrypted
  // lengths are multiples of 16; unencrypted ones are aligned together with the length field, so
  // 12 is the smallest, filling 16 bytes.
  if (len > kMaxPacket || len < (d.encrypted ? 16 : 12) || (d.encrypted ? len % 16 : (len + 4) % 8) != 0) {
    return Fail(Errorf("ssh: bad packet length {}", len));
  }
  size_t total = 4 + len + (d.encrypted ? kTagLen : 0);
  VELNOR_RETURN_IF_ERROR(Fill(total));
  std::string body = in_.substr(in_pos_ + 4, len);
  if (d.encrypted) {
    auto* b = reinterpret_cast<unsigned char*>(body.data());
    int n = 0, fin = 0;
    // Taken after the last Fill, which could have moved the buffer. The four length bytes are
    // authenticated though not encrypted, so a changed length fails the tag check in the final
    // step.
    const unsigned char* aad = Bytes(in_) + in_pos_;
    std::string tag = in_.substr(in_pos_ + 4 + len, kTagLen);
    bool ok = EVP_CipherInit_ex(d.ctx.get(), nullptr, nullptr, nullptr, d.iv.data(), 0) == 1 &&
              EVP_CipherUpdate(d.ctx.get(), nullptr, &n, aad, 4) == 1 &&
              EVP_CipherUpdate(d.ctx.get(), b, &n, b, static_cast<int>(len)) == 1 &&
              EVP_CIPHER_CTX_ctrl(d.ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1 &&
              EVP_CipherFinal_ex(d.ctx.get(), b + n, &fin) == 1;
    ERR_clear_error();
    if (!ok) return Fail("ssh: packet authentication failed");
    d.NextNonce();
  }
  in_pos_ += total;
  size_t pad = static_cast<unsigned char>(body[0]);
  // Refusing a padding that fills the whole packet is what guarantees a payload: length 32 with
  // padding 11 leaves 20 bytes, while padding 31 leaves none and fails.
  if (pad < 4 || pad + 1 >= len) return Fail(Errorf("ssh: bad padding length {}", pad));
  return body.substr(1, len - pad - 1);
}

Result<std::string> SSHTransport::ReadPacketDuringKex() {
  for (;;) {
    VELNOR_ASSIGN_OR_RETURN(std::string p, ReadPacket());
    uint8_t t = static_cast<uint8_t>(p[0]);
    // Comes before the strict check so that the server's stated reason reaches the caller instead
    // of a complaint about an unexpected message.
    if (t == kDisconnect) return Fail(DisconnectText(p));
    // A strict first exchange admits nothing but its own messages.
    if (strict_ && !first_kex_done_ && t != kKexInit && t != kKexECDHReply && t != kNewKeys) {
      return Fail(Errorf("ssh: strict key exchange: unexpected message {}", t));
    }
    if (t == kIgnore || t == kDebug || t == kUnimplemented) continue;
    return p;
  }
}

// Runs one whole exchange; the caller holds send_mu_ throughout, so no other packet slips in
// between ours. server_init is the server's KEXINIT payload if Receive has already read it, or
// empty to read it here.
Status SSHTransport::KeyExchange(std::string server_init) {
  if (client_init_.empty()) {
    std::string cookie(16, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(cookie.data()), 16);
    std::string kex(kKexAlgorithms);
    // Only the first exchange announces the strict form.
    if (!first_kex_done_) kex += "," + std::string(kStrictClient);
    SSHPacket init(kKexInit);
    // The order of the lists is fixed by the protocol, with the client-to-server list ahead of its
    // counterpart. Offering just the algorithms of the expected key's type makes a server with
    // several host keys present that one.
    init.Raw(cookie)
        .NameList(kex)
        .NameList(HostKeyAlgorithms(host_key_.type))
        .NameList(kCiphers)
        .NameList(kCiphers)
        .NameList(kMacs)
        .NameList(kMacs)
        .NameList("none")
        .NameList("none")
        .NameList("")
        .NameList("")
        .Bool(false)
        .U32(0);
    // Kept because the exchange hash needs the exact bytes that were sent, random cookie included.
    client_init_ = init.bytes();
    VELNOR_RETURN_IF_ERROR(SendPacketLocked(client_init_));
  }
  if (server_init.empty()) {
    VELNOR_ASSIGN_OR_RETURN(server_init, ReadPacketDuringKex());
  }
  if (static_cast<uint8_t>(server_init[0]) != kKexInit) {
    return Fail(Errorf("ssh: expected the server's key exchange, got message {}", static_cast<int>(server_init[0])));
  }
  // The message number and the 16-byte cookie come before the lists.
  if (server_init.size() < 17) return Fail("ssh: malformed key exchange");
  SSHReader r(std::string_view(server_init).substr(17));
  // These views point into server_init, which must stay unchanged until it has been hashed below.
  std::string_view lists[10];
  bool follows = false;
  for (auto& l : lists) {
    if (!r.String(&l)) return Fail("ssh: malformed key exchange");
  }
  if (!r.Bool(&follows)) return Fail("ssh: malformed key exchange");
  // Settled by the first exchange and kept, since later exchanges do not announce the marker.
  if (!first_kex_done_) strict_ = InList(lists[0], kStrictServer);
  std::string kex = Choose(kKexAlgorithms, lists[0]);
  std::string host_alg = Choose(HostKeyAlgorithms(host_key_.type), lists[1]);
  std::string c2s = Choose(kCiphers, lists[2]);
  std::string s2c = Choose(kCiphers, lists[3]);
  if (kex.empty()) return Fail(Errorf("ssh: no common key exchange; the server offers {}", lists[0]));
  if (host_alg.empty()) return Fail(Errorf("ssh: no common host key algorithm; the server offers {}", lists[1]));
  if (c2s.empty() || s2c.empty()) return Fail(Errorf("ssh: no common cipher; the server offers {}", lists[2]));
  // A guessed first packet of the server's that guessed wrong is dropped.
  bool drop_guess = follows && (Split(lists[0], ",").front() != kex || Split(lists[1], ",").front() != host_alg);

  VELNOR_ASSIGN_OR_RETURN(X25519Pair ours, NewX25519());
  VELNOR_RETURN_IF_ERROR(SendPacketLocked(SSHPacket(kKexECDHInit).String(ours.public_value).bytes()));
  std::string reply;
  // std::exchange returns the flag and clears it, so a wrong guess costs exactly one more read:
  // the first packet is overwritten by the second.
  do {
    VELNOR_ASSIGN_OR_RETURN(reply, ReadPacketDuringKex());
  } while (std::exchange(drop_guess, false));
  if (static_cast<uint8_t>(reply[0]) != kKexECDHReply) {
    return Fail(Errorf("ssh: expected the key exchange reply, got message {}", static_cast<int>(reply[0])));
  }
  SSHReader rr(std::string_view(reply).substr(1));
  std::string_view server_key, server_value, signature;
  if (!rr.String(&server_key) || !rr.String(&server_value) || !rr.String(&signature)) {
    return Fail("ssh: malformed key exchange reply");
  }
  // The whole key blob must match byte for byte. This shows which key the server claims; the
  // signature check below shows that it holds the private half.
  if (server_key != host_key_.blob) return Fail("ssh: handshake failed: peer SSH host key mismatch");
  VELNOR_ASSIGN_OR_RETURN(std::string shared, X25519Shared(ours.key.get(), server_value));
  std::string k = MpintBytes(shared);
  OPENSSL_cleanse(shared.data(), shared.size());
  // Both sides must hash the same fields in the same order. k goes in bare because its mpint form
  // already carries a length.
  std::string exchange = WireString(client_version_) + WireString(server_version_) + WireString(client_init_) +
                         WireString(server_init) + WireString(server_key) + WireString(ours.public_value) +
                         WireString(server_value) + k;
  std::string h = core::SHA256(exchange);
  // The signature covers the hash of both version lines, both KEXINITs and both public values, so
  // a change to any of them on the way fails here.
  if (!VerifyHostSignature(host_alg, server_key, h, signature)) {
    return Fail("ssh: handshake failed: the host key's signature does not verify");
  }
  // The first exchange hash names the session for good; later exchanges feed it into their keys
  // but do not replace it.
  if (session_id_.empty()) session_id_ = h;
  // A different letter gives an independent value from the same secret. One SHA-256 gives 32
  // bytes, cut to 12 for a nonce and to 16 for an aes128 key, so the extending loop would run only
  // for sizes above 32.
  auto derive = [&](char letter, size_t n) {
    std::string out = core::SHA256(k + h + letter + session_id_);
    while (out.size() < n) out += core::SHA256(k + h + out);
    out.resize(n);
    return out;
  };
  // Must agree with the cipher choice in Install, which reads as many key bytes as its cipher
  // needs.
  auto key_len = [](std::string_view cipher) -> size_t { return cipher == "aes256-gcm@openssh.com" ? 32 : 16; };
  std::string c2s_iv = derive('A', 12), s2c_iv = derive('B', 12);
  std::string c2s_key = derive('C', key_len(c2s)), s2c_key = derive('D', key_len(s2c));
  OPENSSL_cleanse(k.data(), k.size());

  // NEWKEYS itself still goes out under the old protection, and the packet after it uses the new
  // keys. Installing them first would make it unreadable to the server.
  VELNOR_RETURN_IF_ERROR(SendPacketLocked(SSHPacket(kNewKeys).bytes()));
  Status sent = send_->Install(c2s, c2s_key, c2s_iv, true);
  OPENSSL_cleanse(c2s_key.data(), c2s_key.size());
  VELNOR_RETURN_IF_ERROR(sent);
  // The server's NEWKEYS likewise arrives under the old protection, so the receive side switches
  // after reading it.
  VELNOR_ASSIGN_OR_RETURN(std::string newkeys, ReadPacketDuringKex());
  if (static_cast<uint8_t>(newkeys[0]) != kNewKeys) {
    return Fail(Errorf("ssh: expected new keys, got message {}", static_cast<int>(newkeys[0])));
  }
  Status received = recv_->Install(s2c, s2c_key, s2c_iv, false);
  // Wiped before the status is looked at, so the failure path does not leave the key behind
  // either.
  OPENSSL_cleanse(s2c_key.data(), s2c_key.size());
  VELNOR_RETURN_IF_ERROR(received);
  first_kex_done_ = true;
  // Makes the next exchange build a KEXINIT with a new cookie.
  client_init_.clear();
  return Ok();
}

// May be called from several threads. Encrypting and writing under one lock keeps the nonce order
// equal to the order on the wire, and a call made during a re-exchange blocks until that ends.
Status SSHTransport::Send(std::string_view payload) {
  MutexLock lock(send_mu_);
  return SendPacketLocked(payload);
}

// Blocks until a payload meant for the layers above arrives. Later key exchanges are served here
// alone, so a caller that stops receiving also leaves the server's re-key request unanswered.
Result<std::string> SSHTransport::Receive() {
  for (;;) {
    VELNOR_ASSIGN_OR_RETURN(std::string p, ReadPacket());
    switch (static_cast<uint8_t>(p[0])) {
      case kIgnore:
      case kDebug:
      case kUnimplemented:
        continue;
      case kDisconnect:
        return Fail(DisconnectText(p));
      case kKexInit: {
        // The server re-keys: sends wait until the new keys are in use.
        MutexLock lock(send_mu_);
        VELNOR_RETURN_IF_ERROR(KeyExchange(std::move(p)));
        continue;
      }
      // KeyExchange consumes these itself, so one that turns up here is out of order and ends the
      // connection.
      case kNewKeys:
      case kKexECDHInit:
      case kKexECDHReply:
        return Fail("ssh: key exchange message outside a key exchange");
      default:
        return p;
    }
  }
}

}  // namespace velnor::remotessh
