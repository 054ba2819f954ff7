/*
 * Runs a two-sided key agreement over one stream and turns it into a Session that seals and opens
 * messages. Handshake exports a binding from the connection, gets the stream, sets its deadline
 * and passes both to ClientHandshake or ServerHandshake. Each side swaps key shares, feeds both
 * shared secrets and the transcript hash into KeySchedule, and returns its Session only after the
 * peer's tag matched. The server's tag goes first, so the two functions must keep their reads and
 * writes in step.
 */
#include "mesh/hybrid.h"

#include <openssl/crypto.h>

#include "core/crypto.h"
#include "mesh/hybrid_crypto.h"
#include "mesh/hybrid_labels.h"
#include "mesh/mlkem768.h"

namespace velnor::mesh::hybrid {

namespace {

constexpr size_t kNonceSize = 12;

// Holds secrets and wipes them when the handshake step ends.
class Secret {
 public:
  explicit Secret(std::string v) : v_(std::move(v)) {}
  ~Secret() { OPENSSL_cleanse(v_.data(), v_.size()); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  const std::string& get() const { return v_; }

 private:
  std::string v_;
};

// Read may return fewer bytes than asked for, so this loops until n have arrived. A stream that
// ends earlier is an error, even after a partial read.
Status ReadFull(Stream& s, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    VELNOR_ASSIGN_OR_RETURN(size_t r, s.Read(buf + got, n - got));
    if (r == 0) return Fail("unexpected EOF");
    got += r;
  }
  return Ok();
}

// The length must fit two bytes, which the callers check beforehand. 1184 is 0x04a0 and goes out
// as 04 a0.
std::string Frame(std::string_view data) {
  std::string out;
  out.reserve(2 + data.size());
  out.push_back(static_cast<char>(data.size() >> 8));
  out.push_back(static_cast<char>(data.size() & 0xff));
  out.append(data);
  return out;
}

Status CheckWritable(std::string_view data) {
  if (data.empty()) return Fail("empty data");
  if (data.size() > kMaxBlobSize) return Fail("blob too large");
  return Ok();
}

// Both blobs of a key share go out in one write: one packet where they fit.
Status WriteKeyShare(Stream& s, std::string_view x25519_public, std::string_view pq) {
  if (x25519_public.size() != kX25519KeySize) return Fail("invalid key share size");
  VELNOR_RETURN_IF_ERROR(CheckWritable(pq));
  return s.Write(Frame(x25519_public) + Frame(pq));
}

struct KeyShare {
  std::string x25519_public;
  std::string pq;
};

Result<KeyShare> ReadKeyShare(Stream& s) {
  KeyShare share;
  VELNOR_ASSIGN_OR_RETURN(share.x25519_public, ReadBlob(s));
  if (share.x25519_public.size() != kX25519KeySize) return Fail("invalid key share size");
  VELNOR_ASSIGN_OR_RETURN(share.pq, ReadBlob(s));
  return share;
}

Status WriteConfirm(Stream& s, std::string_view tag) { return WriteBlob(s, tag); }

Result<std::string> ReadConfirm(Stream& s) {
  VELNOR_ASSIGN_OR_RETURN(std::string tag, ReadBlob(s));
  if (tag.size() != kKeySize) return Fail("invalid confirm size");
  return tag;
}

// Wipes the secret keys of a schedule when a handshake step ends.
struct WipedKeys {
  ScheduleKeys k;
  ~WipedKeys() {
    OPENSSL_cleanse(k.aead_key.data(), k.aead_key.size());
    OPENSSL_cleanse(k.confirm_key.data(), k.confirm_key.size());
  }
};

Result<std::unique_ptr<Session>> NewSession(const ScheduleKeys& k) {
  // Each side draws its own prefix and does not send it in the handshake; the peer learns it from
  // the first message it opens.
  VELNOR_ASSIGN_OR_RETURN(std::string prefix, core::RandomBytes(4));
  return std::make_unique<Session>(k.aead_key, prefix);
}

bool TagsEqual(std::string_view a, std::string_view b) {
  // Does not stop at the first difference, so timing does not tell how much of a tag matched. The
  // sizes come first because CRYPTO_memcmp reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::unique_ptr<Session>> ClientHandshake(Stream& s, std::string_view binding) {
  VELNOR_ASSIGN_OR_RETURN(X25519KeyPair x, GenerateX25519KeyPair());
  Secret x_private(std::move(x.private_key));
  VELNOR_ASSIGN_OR_RETURN(mlkem768::KeyPair pq, mlkem768::GenerateKeyPair());
  Secret dk(std::move(pq.decapsulation_key));
  VELNOR_RETURN_IF_ERROR(WriteKeyShare(s, x.public_key, pq.encapsulation_key));

  VELNOR_ASSIGN_OR_RETURN(KeyShare server, ReadKeyShare(s));
  VELNOR_ASSIGN_OR_RETURN(std::string classical_v, X25519(x_private.get(), server.x25519_public));
  Secret classical(std::move(classical_v));
  // An altered ciphertext of the right size gives no error here, only another secret; the mismatch
  // shows at the tag check below.
  VELNOR_ASSIGN_OR_RETURN(std::string pq_v, mlkem768::Decapsulate(dk.get(), server.pq));
  Secret pq_secret(std::move(pq_v));

  std::string transcript = TranscriptHash(x.public_key, server.x25519_public, pq.encapsulation_key, server.pq, binding);
  WipedKeys keys{KeySchedule(classical.get(), pq_secret.get(), transcript)};
  // Built before the tags are compared but handed out only on the last line; an early return after
  // this destroys it.
  VELNOR_ASSIGN_OR_RETURN(auto session, NewSession(keys.k));

  VELNOR_ASSIGN_OR_RETURN(std::string server_tag, ReadConfirm(s));
  if (!TagsEqual(server_tag, keys.k.server_tag)) return Fail("server confirmation failed");
  VELNOR_RETURN_IF_ERROR(WriteConfirm(s, keys.k.client_tag));
  return session;
}

Result<std::unique_ptr<Session>> ServerHandshake(Stream& s, std::string_view binding) {
  VELNOR_ASSIGN_OR_RETURN(KeyShare client, ReadKeyShare(s));
  VELNOR_ASSIGN_OR_RETURN(X25519KeyPair x, GenerateX25519KeyPair());
  Secret x_private(std::move(x.private_key));
  VELNOR_ASSIGN_OR_RETURN(std::string classical_v, X25519(x_private.get(), client.x25519_public));
  Secret classical(std::move(classical_v));
  VELNOR_ASSIGN_OR_RETURN(mlkem768::Encapsulation enc, mlkem768::Encapsulate(client.pq));
  Secret pq_secret(std::move(enc.shared_secret));

  VELNOR_RETURN_IF_ERROR(WriteKeyShare(s, x.public_key, enc.ciphertext));
  // The order is client then server on both sides, not own then peer; otherwise the two hashes
  // would differ and no tag would match.
  std::string transcript = TranscriptHash(client.x25519_public, x.public_key, client.pq, enc.ciphertext, binding);
  WipedKeys keys{KeySchedule(classical.get(), pq_secret.get(), transcript)};
  VELNOR_ASSIGN_OR_RETURN(auto session, NewSession(keys.k));
  VELNOR_RETURN_IF_ERROR(WriteConfirm(s, keys.k.server_tag));

  VELNOR_ASSIGN_OR_RETURN(std::string client_tag, ReadConfirm(s));
  if (!TagsEqual(client_tag, keys.k.client_tag)) return Fail("client confirmation failed");
  return session;
}

void PutBE64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}
uint64_t GetBE64(std::string_view in) {
  uint64_t v = 0;
  // The cast keeps a byte such as 0xff from being sign-extended over the upper bits of v. The
  // caller must pass at least 8 bytes.
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

}  // namespace

std::string TranscriptHash(std::string_view x_client, std::string_view x_server, std::string_view ek,
                           std::string_view ct, std::string_view binding) {
  std::string t;
  t.reserve(x_client.size() + x_server.size() + ek.size() + ct.size() + binding.size());
  t.append(x_client).append(x_server).append(ek).append(ct).append(binding);
  return core::SHA256(t);
}

ScheduleKeys KeySchedule(std::string_view classical, std::string_view pq, std::string_view transcript) {
  std::string ikm(classical);
  ikm.append(pq);
  Secret prk(HKDFExtract("", ikm));
  OPENSSL_cleanse(ikm.data(), ikm.size());
  std::string t(transcript);
  ScheduleKeys k;
  k.aead_key = HKDFExpand32(prk.get(), t + std::string(kAeadKeyLabel));
  k.confirm_key = HKDFExpand32(prk.get(), t + std::string(kConfirmKeyLabel));
  // The side label makes the two tags differ under the same key and transcript, so a peer cannot
  // pass by sending back the tag it received.
  k.server_tag = HMACSHA256(k.confirm_key, t + std::string(kServerTagLabel));
  k.client_tag = HMACSHA256(k.confirm_key, t + std::string(kClientTagLabel));
  return k;
}

Result<std::string> ReadBlob(Stream& s) {
  unsigned char len[2];
  VELNOR_RETURN_IF_ERROR(ReadFull(s, reinterpret_cast<char*>(len), 2));
  // The bytes are unsigned, so values from 0x80 up stay positive. 08 01 gives 2049 and is refused
  // before a body is allocated.
  size_t n = (size_t{len[0]} << 8) | len[1];
  if (n == 0) return Fail("empty blob");
  if (n > kMaxBlobSize) return Fail("blob too large");
  std::string body(n, '\0');
  VELNOR_RETURN_IF_ERROR(ReadFull(s, body.data(), n));
  return body;
}

Status WriteBlob(Stream& s, std::string_view data) {
  VELNOR_RETURN_IF_ERROR(CheckWritable(data));
  return s.Write(Frame(data));
}

Result<std::unique_ptr<Session>> Handshake(const Context& ctx, Connection* conn, bool is_server,
                                           const HandshakeOptions& options) {
  if (conn == nullptr) return Fail("connection is nil");
  auto binding = conn->ExportKeyingMaterial(kExporterLabel, kExporterContext, kKeySize);
  if (!binding) return Fail(Wrap(binding.error(), "connection binding"));
  auto stream = is_server ? conn->AcceptStream(ctx) : conn->OpenStreamSync(ctx);
  if (!stream) return Fail(stream.error());
  if (*stream == nullptr) return Fail("stream is nil");
  Stream& s = **stream;
  // Set once for the whole exchange, not for each read, so slow progress does not extend it.
  s.SetDeadline(SystemClock().Now().Add(options.stream_timeout));
  auto result = is_server ? ServerHandshake(s, *binding) : ClientHandshake(s, *binding);
  s.Close().IgnoreError("the handshake's own result decides; the stream is done either way");
  return result;
}

Session::Session(std::string aead_key, std::string nonce_prefix)
    : aead_key_(std::move(aead_key)), nonce_prefix_(std::move(nonce_prefix)) {}

Result<std::string> Session::Encrypt(std::string_view plaintext) {
  std::string nonce = nonce_prefix_;
  {
    MutexLock l(send_mu_);
    // The last value is never used, so the counter cannot wrap to 0 and repeat a nonce. A seal
    // that fails below still uses up its counter; the receiver accepts gaps.
    if (send_counter_ == UINT64_MAX) return Fail("send counter exhausted");
    PutBE64(nonce, send_counter_++);
  }
  VELNOR_ASSIGN_OR_RETURN(std::string sealed, core::SealAES256GCM(aead_key_, nonce, plaintext));
  return nonce + sealed;
}

bool Session::CheckFresh(uint64_t counter) const {
  if (!recv_any_ || counter > recv_max_) return true;
  uint64_t back = recv_max_ - counter;
  // With recv_max_ at 100, counter 37 is 63 back and tests bit 63, while 36 is 64 back and
  // refused. This also keeps the shift below 64, where it would become undefined.
  if (back >= kReplayWindow) return false;
  return ((recv_window_ >> back) & 1) == 0;
}

bool Session::MarkSeen(uint64_t counter) {
  MutexLock l(recv_mu_);
  // Tested under the same lock as the update, so of two threads with the same counter just one
  // gets true.
  if (!CheckFresh(counter)) return false;
  if (!recv_any_) {
    recv_any_ = true;
    recv_max_ = counter;
    recv_window_ = 1;
  } else if (counter > recv_max_) {
    uint64_t shift = counter - recv_max_;
    // Moves the older marks up and sets bit 0 for the new highest. Going from 5 to 7, window 1
    // becomes binary 101: 7 and 5 seen, 6 still open. A jump of 64 or more drops the old marks, as
    // such a shift would be undefined.
    recv_window_ = shift >= kReplayWindow ? 1 : (recv_window_ << shift) | 1;
    recv_max_ = counter;
  } else {
    recv_window_ |= uint64_t{1} << (recv_max_ - counter);
  }
  return true;
}

Result<std::string> Session::Decrypt(std::string_view message) {
  if (message.size() < kNonceSize + core::kGCMTagSize) return Fail("message too short");
  std::string_view prefix = message.substr(0, 4);
  uint64_t counter = GetBE64(message.substr(4, 8));
  {
    MutexLock l(recv_mu_);
    if (recv_prefix_set_ && prefix != recv_prefix_) return Fail("unexpected nonce prefix");
    if (!CheckFresh(counter)) {
      return Fail(recv_max_ - counter >= kReplayWindow ? "message too old" : "replayed message");
    }
  }
  VELNOR_ASSIGN_OR_RETURN(std::string plain,
                          core::OpenAES256GCM(aead_key_, message.substr(0, kNonceSize), message.substr(kNonceSize)));
  {
    MutexLock l(recv_mu_);
    // The lock was released during decryption, so another thread may have set a prefix meanwhile.
    // Only a message that authenticated gets to pin it.
    if (recv_prefix_set_ && prefix != recv_prefix_) return Fail("unexpected nonce prefix");
    recv_prefix_.assign(prefix);
    recv_prefix_set_ = true;
  }
  // Two threads can both pass the first check with the same message; only one of them gets through
  // here.
  if (!MarkSeen(counter)) return Fail("replayed message");
  return plain;
}

}  // namespace velnor::mesh::hybrid
