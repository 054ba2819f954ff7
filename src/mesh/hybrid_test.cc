/*
 * Checks the X25519 and HKDF helpers against published vectors, pins the key schedule to known
 * digests, and runs the handshake over a Pipe with a FakeConnection at the end under test. Where
 * both ends run the real handshake, one gets its own thread. The refusal tests put a scripted peer
 * at the far end and compare the exact error text. Those peers frame their bytes with Blob and
 * RawLength instead of WriteBlob, so they can also send what the writer refuses.
 */
#include "mesh/hybrid.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/encoding.h"
#include "mesh/hybrid_crypto.h"
#include "mesh/hybrid_labels.h"
#include "mesh/hybrid_testing.h"
#include "mesh/mlkem768.h"

namespace velnor::mesh::hybrid {
namespace {

using testing::FakeConnection;
using testing::Pipe;
using testing::PipeEnd;

std::string Unhex(std::string_view h) { return *HexDecode(h); }
std::string Msg(const Status& s) { return s ? "" : s.error().message(); }
template <typename T>
std::string Msg(const Result<T>& r) {
  return r ? "" : r.error().message();
}

TEST(HybridCryptoTest, X25519AgainstRfc7748) {
  // Section 5.2, first vector: a scalar times a u-coordinate.
  auto r = X25519(Unhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                  Unhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(r.has_value()) << Msg(r);
  EXPECT_EQ(HexEncode(*r), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  // Section 6.1: Alice and Bob.
  std::string alice = Unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  std::string bob = Unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(HexEncode(*X25519PublicKey(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(HexEncode(*X25519PublicKey(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(HexEncode(*X25519(alice, *X25519PublicKey(bob))), shared);
  EXPECT_EQ(HexEncode(*X25519(bob, *X25519PublicKey(alice))), shared);
  // Small-order peer points and wrong sizes.
  EXPECT_EQ(Msg(X25519(alice, std::string(32, '\0'))), "x25519: bad remote input: low order point");
  // The bytes are little-endian, so this is the u-coordinate 1, another small-order point.
  EXPECT_EQ(Msg(X25519(alice, Unhex("0100000000000000000000000000000000000000000000000000000000000000"))),
            "x25519: bad remote input: low order point");
  EXPECT_EQ(Msg(X25519(alice, std::string(31, 'x'))), "x25519: invalid key size");
}

TEST(HybridCryptoTest, HkdfAgainstRfc5869) {
  std::string ikm(22, '\x0b');
  // Test case 1 (with salt and info): the first 32 output bytes.
  std::string prk = HKDFExtract(Unhex("000102030405060708090a0b0c"), ikm);
  EXPECT_EQ(HexEncode(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // The RFC's output for this case is longer; its first 32 bytes are exactly the first expand
  // block, which is all that HKDFExpand32 makes.
  EXPECT_EQ(HexEncode(HKDFExpand32(prk, Unhex("f0f1f2f3f4f5f6f7f8f9"))),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
  // Test case 3 (no salt, no info).
  prk = HKDFExtract("", ikm);
  EXPECT_EQ(HexEncode(prk), "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
  EXPECT_EQ(HexEncode(HKDFExpand32(prk, "")), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
}

// The labels are a contract with the node agent and the relay: these values
// were computed from the documented schedule by an independent
// implementation (Python's hmac and hashlib).
TEST(HybridTest, KeyScheduleKnownAnswer) {
  // Spelled out as literals, so an edit to a label fails here by name and not only as a changed
  // digest below.
  EXPECT_EQ(kExporterLabel, "EXPORTER-velnor-mesh1");
  EXPECT_EQ(kExporterContext, "velnor hybrid binding");
  EXPECT_EQ(kAeadKeyLabel, "aead");
  EXPECT_EQ(kConfirmKeyLabel, "confirm");
  EXPECT_EQ(kServerTagLabel, "server");
  EXPECT_EQ(kClientTagLabel, "client");
  // Each field has its own fill byte and its real size, so swapping or dropping one changes the
  // hash.
  std::string t = TranscriptHash(std::string(32, '\1'), std::string(32, '\2'), std::string(1184, '\3'),
                                 std::string(1088, '\4'), std::string(32, '\5'));
  EXPECT_EQ(HexEncode(t), "448a19d9f7833b20817e64afa6635570f97e3bd07e2df912099b6dbcfb304316");
  ScheduleKeys k = KeySchedule(std::string(32, '\x11'), std::string(32, '\x22'), t);
  EXPECT_EQ(HexEncode(k.aead_key), "b5da2ee0548e299f9e4defab09e6979a6da9f6d76a4e56e73ef0371b89b73013");
  EXPECT_EQ(HexEncode(k.confirm_key), "e42ff79b4fb0f0762e7cc68a4ae35a8ba528163711c1f30a95661bbde2a21943");
  EXPECT_EQ(HexEncode(k.server_tag), "78c91aec2c2b069fca7c0b32e667a09361b7eaf3eb26db04670ef63e81c9ae91");
  EXPECT_EQ(HexEncode(k.client_tag), "e3ba9c9e59857db06d107bf850157176129020afd60695a865dda81f97703432");
}

struct Outcome {
  // Starts as a failure, so a side that never stored its result cannot pass for a success.
  Result<std::unique_ptr<Session>> client = Fail("not run");
  Result<std::unique_ptr<Session>> server = Fail("not run");
};

Outcome RunBoth(const std::string& client_binding, const std::string& server_binding) {
  Pipe pipe;
  FakeConnection client_conn(pipe.a(), client_binding);
  FakeConnection server_conn(pipe.b(), server_binding);
  Outcome o;
  // The two sides wait for each other's messages, so the server needs its own thread. It writes to
  // o.server, and the join below must come before o is read.
  std::thread server([&] { o.server = Handshake(Context(), &server_conn, true); });
  o.client = Handshake(Context(), &client_conn, false);
  server.join();
  EXPECT_EQ(client_conn.last_label, kExporterLabel);
  EXPECT_EQ(client_conn.last_context, kExporterContext);
  return o;
}

TEST(HybridTest, BothSidesAgreeAndSessionsInteroperate) {
  Outcome o = RunBoth(std::string(32, 'b'), std::string(32, 'b'));
  ASSERT_TRUE(o.client.has_value()) << Msg(o.client);
  ASSERT_TRUE(o.server.has_value()) << Msg(o.server);
  Session& c = **o.client;
  Session& s = **o.server;
  EXPECT_EQ(c.nonce_prefix().size(), 4u);

  std::vector<std::string> sent;
  for (int i = 0; i < 3; ++i) sent.push_back(*c.Encrypt("hello " + std::to_string(i)));
  // The messages carry counters 0, 1 and 2. Counter 1 arrives first: it pins the client's prefix
  // and becomes the highest, with only bit 0 of the window set.
  EXPECT_EQ(Msg(s.Decrypt(sent[1])), "");
  EXPECT_EQ(*s.Decrypt(sent[0]), "hello 0");  // out of order inside the window
  // Counter 1 is still the highest and its bit is set. Counter 0, opened just before, was 1 behind
  // with its bit clear.
  EXPECT_EQ(Msg(s.Decrypt(sent[1])), "replayed message");
  std::string forged = sent[2];
  // Changes the last byte of the tag, so the counter is fresh but authentication fails.
  forged.back() ^= 1;
  EXPECT_EQ(Msg(s.Decrypt(forged)), "cipher: message authentication failed");
  // The forgery carried counter 2 as well. The true message still opens, which shows that a failed
  // decryption records nothing.
  EXPECT_EQ(*s.Decrypt(sent[2]), "hello 2");
  EXPECT_EQ(*c.Decrypt(*s.Encrypt("back")), "back");

  // The replay window: 64 counters.
  Session w("k", "pppp");
  EXPECT_TRUE(w.MarkSeen(100));
  // 63 behind the highest, the last place inside the window.
  EXPECT_TRUE(w.MarkSeen(37));
  EXPECT_FALSE(w.MarkSeen(36));  // 64 behind the highest
  EXPECT_FALSE(w.MarkSeen(37));
  // A jump of 400 drops the older marks; 100 is then refused for its distance, not for a set bit.
  EXPECT_TRUE(w.MarkSeen(500));
  EXPECT_FALSE(w.MarkSeen(100));
}

// A relay or interceptor that terminates TLS leaves the two ends with
// different exported bindings: the client refuses the server's tag, sends
// nothing more, and the server sees the stream end.
TEST(HybridTest, DifferentTlsSessionsFail) {
  Outcome o = RunBoth(std::string(32, 'x'), std::string(32, 'y'));
  EXPECT_EQ(Msg(o.client), "server confirmation failed");
  EXPECT_EQ(Msg(o.server), "unexpected EOF");
}

TEST(HybridTest, ConnectionAndStreamErrors) {
  EXPECT_EQ(Msg(Handshake(Context(), nullptr, false)), "connection is nil");
  Pipe pipe;
  FakeConnection no_binding(pipe.a(), "");
  EXPECT_EQ(Msg(Handshake(Context(), &no_binding, false)), "connection binding: no keying material");
  FakeConnection no_stream(nullptr, std::string(32, 'b'));
  // The accept error comes through unchanged. Handshake's own "stream is nil" is for a call that
  // succeeds with a null stream.
  EXPECT_EQ(Msg(Handshake(Context(), &no_stream, true)), "no stream");
}

// What the client wrote first: blob(32) + blob(1184).
constexpr size_t kClientShareBytes = 2 + 32 + 2 + mlkem768::kEncapsulationKeySize;

// Frames without the limits of WriteBlob, so a test can send sizes that it would refuse. 1088 is
// 0x0440 and becomes 04 40.
std::string Blob(std::string_view d) {
  std::string out{static_cast<char>(d.size() >> 8), static_cast<char>(d.size() & 0xff)};
  return out + std::string(d);
}
// Gives a length with no body after it: 2049 becomes 08 01.
std::string RawLength(size_t n) { return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xff)}; }

// A server that answers message 1 honestly: its key share, and the tags of
// the real schedule under binding.
struct HonestServerReply {
  std::string share;  // message 2
  ScheduleKeys keys;
};
// Reads message 1 and computes the answer but sends nothing, so that a case can alter the share or
// a tag first. The reads must follow the wire order, X25519 key and then ek.
HonestServerReply HonestReply(Stream& s, const std::string& binding) {
  std::string xc = *ReadBlob(s);
  std::string ek = *ReadBlob(s);
  X25519KeyPair x = *GenerateX25519KeyPair();
  auto enc = *mlkem768::Encapsulate(ek);
  HonestServerReply r;
  r.share = Blob(x.public_key) + Blob(enc.ciphertext);
  r.keys = KeySchedule(*X25519(x.private_key, xc), enc.shared_secret,
                       TranscriptHash(xc, x.public_key, ek, enc.ciphertext, binding));
  return r;
}

TEST(HybridTest, ClientRefusesBadServerMessages) {
  const std::string binding(32, 'b');
  struct Case {
    const char* name;
    // Runs on the scripted server's end after message 1 arrived.
    std::function<void(Stream&)> reply;
    const char* error;
  };
  auto x = [] { return GenerateX25519KeyPair()->public_key; };
  auto fake_ct = [] { return std::string(mlkem768::kCiphertextSize, '\7'); };
  const Case cases[] = {
      {"31-byte share", [&](Stream& s) { ReadBlob(s).IgnoreError("x"); ReadBlob(s).IgnoreError("ek");
         s.Write(Blob(std::string(31, 'a')) + Blob(fake_ct())).IgnoreError("test"); },
       "invalid key share size"},
      {"33-byte share", [&](Stream& s) { ReadBlob(s).IgnoreError("x"); ReadBlob(s).IgnoreError("ek");
         s.Write(Blob(std::string(33, 'a')) + Blob(fake_ct())).IgnoreError("test"); },
       "invalid key share size"},
      // Only the length goes out: reading a body would wait for the deadline.
      {"length 2049", [&](Stream& s) { ReadBlob(s).IgnoreError("x"); ReadBlob(s).IgnoreError("ek");
         s.Write(RawLength(2049)).IgnoreError("test"); },
       "blob too large"},
      {"length 0", [&](Stream& s) { ReadBlob(s).IgnoreError("x"); ReadBlob(s).IgnoreError("ek");
         s.Write(RawLength(0)).IgnoreError("test"); },
       "empty blob"},
      {"all-zero X25519 key", [&](Stream& s) { ReadBlob(s).IgnoreError("x"); ReadBlob(s).IgnoreError("ek");
         // The client runs X25519 before Decapsulate, so the made-up ciphertext is never looked
         // at.
         s.Write(Blob(std::string(32, '\0')) + Blob(fake_ct())).IgnoreError("test"); },
       "x25519: bad remote input: low order point"},
      {"short ciphertext", [&](Stream& s) { ReadBlob(s).IgnoreError("x"); ReadBlob(s).IgnoreError("ek");
         // The X25519 key is a real one here, so the client gets as far as Decapsulate, which
         // receives 1 byte too few.
         s.Write(Blob(x()) + Blob(fake_ct().substr(1))).IgnoreError("test"); },
       "mlkem: invalid ciphertext size"},
      {"wrong tag", [&](Stream& s) {
         HonestServerReply r = HonestReply(s, binding);
         r.keys.server_tag[7] ^= 1;
         s.Write(r.share + Blob(r.keys.server_tag)).IgnoreError("test"); },
       "server confirmation failed"},
      // Tags computed over the true ciphertext, then one ciphertext bit
      // flipped on the way: implicit rejection gives the client another
      // secret, so the server's tag cannot match.
      {"tampered ciphertext", [&](Stream& s) {
         HonestServerReply r = HonestReply(s, binding);
         // 36 bytes come before the ciphertext: 2 + 32 for the first blob and 2 for the second
         // length. This alters byte 100 of the ciphertext and leaves the framing intact.
         r.share[2 + 32 + 2 + 100] ^= 0x10;
         s.Write(r.share + Blob(r.keys.server_tag)).IgnoreError("test"); },
       "server confirmation failed"},
      {"short tag", [&](Stream& s) {
         HonestServerReply r = HonestReply(s, binding);
         s.Write(r.share + Blob(r.keys.server_tag.substr(1))).IgnoreError("test"); },
       "invalid confirm size"},
      {"cut after the key share", [&](Stream& s) {
         HonestServerReply r = HonestReply(s, binding);
         s.Write(r.share).IgnoreError("test");
         // Closing ends the client's next read at once; without it the client would wait for its
         // deadline and report another error.
         s.Close().IgnoreError("test"); },
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    FakeConnection conn(pipe.a(), binding);
    auto server_end = pipe.b();
    // The thread borrows c and server_end, so it must be joined before this pass of the loop ends.
    std::thread server([&] { c.reply(*server_end); });
    HandshakeOptions opts;
    opts.stream_timeout = Duration::Seconds(5);
    auto r = Handshake(Context(), &conn, false, opts);
    server.join();
    EXPECT_EQ(Msg(r), c.error);
    // The client sent its key share and nothing more, and closed its side.
    MutexLock l(pipe.a_to_b->mu);
    // 2 + 32 + 2 + 1184 is 1220 bytes. A client tag would add 34, so the equality shows that none
    // was sent.
    EXPECT_EQ(pipe.a_to_b->written_log.size(), kClientShareBytes);
    EXPECT_TRUE(pipe.a_to_b->closed);
  }
}

TEST(HybridTest, SilentPeerFailsAtTheStreamDeadline) {
  Pipe pipe;
  FakeConnection conn(pipe.a(), std::string(32, 'b'));
  auto server_end = pipe.b();  // never answers
  HandshakeOptions opts;
  opts.stream_timeout = Duration::Milliseconds(200);
  int64_t start = MonotonicNanos();
  auto r = Handshake(Context(), &conn, false, opts);
  Duration took = Duration::Nanoseconds(MonotonicNanos() - start);
  EXPECT_EQ(Msg(r), "i/o timeout");
  EXPECT_GE(took, Duration::Milliseconds(200));
  // The upper bound lies below the 10-second default, so it shows that the shortened option was
  // used.
  EXPECT_LT(took, Duration::Seconds(5));
  EXPECT_EQ(kStreamTimeout, Duration::Seconds(10));
}

TEST(HybridTest, ServerRefusesBadClientMessages) {
  const std::string binding(32, 'b');
  auto kp = *mlkem768::GenerateKeyPair();
  std::string unreduced = kp.encapsulation_key;
  // Coefficients are packed as 12-bit values, low byte first: ff and the low nibble f of the next
  // byte make 0xfff, or 4095, above the modulus 3329. The high nibble belongs to the second
  // coefficient and is kept.
  unreduced[0] = '\xff';
  unreduced[1] = static_cast<char>(unreduced[1] | 0x0f);  // first coefficient 4095
  auto x = GenerateX25519KeyPair()->public_key;
  struct Case {
    const char* name;
    std::function<void(Stream&)> client;
    const char* error;
  };
  const Case cases[] = {
      {"31-byte share", [&](Stream& s) { s.Write(Blob(x.substr(1)) + Blob(kp.encapsulation_key)).IgnoreError("t"); },
       "invalid key share size"},
      {"length 2049", [&](Stream& s) { s.Write(Blob(x) + RawLength(2049)).IgnoreError("t"); }, "blob too large"},
      {"length 0", [&](Stream& s) { s.Write(RawLength(0)).IgnoreError("t"); }, "empty blob"},
      {"short ek", [&](Stream& s) { s.Write(Blob(x) + Blob(kp.encapsulation_key.substr(1))).IgnoreError("t"); },
       "mlkem: invalid encapsulation key size"},
      {"ek fails the modulus check", [&](Stream& s) { s.Write(Blob(x) + Blob(unreduced)).IgnoreError("t"); },
       "mlkem: encapsulation key not reduced modulo q"},
      {"all-zero X25519 key",
       [&](Stream& s) { s.Write(Blob(std::string(32, '\0')) + Blob(kp.encapsulation_key)).IgnoreError("t"); },
       "x25519: bad remote input: low order point"},
      {"wrong client tag", [&](Stream& s) {
         // This client sends a proper share, so the server answers with its own share and tag. The
         // three reads take these in wire order before the false tag goes out.
         s.Write(Blob(x) + Blob(kp.encapsulation_key)).IgnoreError("t");
         ReadBlob(s).IgnoreError("x");
         ReadBlob(s).IgnoreError("ct");
         ReadBlob(s).IgnoreError("tag");
         // It is 32 bytes long, so it passes ReadConfirm and fails only in TagsEqual.
         s.Write(Blob(std::string(32, 't'))).IgnoreError("t"); },
       "client confirmation failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    FakeConnection conn(pipe.b(), binding);
    auto client_end = pipe.a();
    std::thread client([&] { c.client(*client_end); });
    HandshakeOptions opts;
    opts.stream_timeout = Duration::Seconds(5);
    auto r = Handshake(Context(), &conn, true, opts);
    client.join();
    EXPECT_EQ(Msg(r), c.error);
  }
}

TEST(HybridTest, WriterRefusesEmptyAndOversizedBlobs) {
  Pipe pipe;
  auto end = pipe.a();
  EXPECT_EQ(Msg(WriteBlob(*end, "")), "empty data");
  EXPECT_EQ(Msg(WriteBlob(*end, std::string(2049, 'x'))), "blob too large");
  // The largest size allowed. The write must finish before anything is read, as one thread does
  // both.
  EXPECT_EQ(Msg(WriteBlob(*end, std::string(2048, 'x'))), "");
  auto other = pipe.b();
  // Finding this blob first also shows that the two refused calls wrote nothing to the pipe.
  EXPECT_EQ(ReadBlob(*other)->size(), 2048u);
}

}  // namespace
}  // namespace velnor::mesh::hybrid
