/*
 * Tests the authority from issue to verification, with ssh-keygen as an independent judge of the
 * format. Most cases share a fixture that builds a fresh authority on a fake clock, so validity
 * limits can be hit to the second. Certificates that the authority does not issue itself are made
 * by editing a decoded one and signing it again through SignAs. The last two tests need no fixture
 * and cover key id splitting and the accepted key encodings.
 */
#include "sshca/sshca.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "meshca/testing_util.h"

namespace velnor::sshca {
namespace {

using catest::Message;
using catest::RunCommand;
using catest::TempDir;


bool Has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The certificate inside an authorized_keys line.
Certificate Decode(const std::string& line) {
  // The checks are non-fatal because ASSERT macros cannot be used in a function that returns a
  // value. On failure the caller gets an empty Certificate, and its own comparisons then fail too.
  auto key = ParseAuthorizedKey(line);
  EXPECT_TRUE(key) << Message(key);
  EXPECT_TRUE(key && key->cert);
  return key && key->cert ? *key->cert : Certificate{};
}

// Signs c with ca's key, as another signer would; for certificates the
// authority itself never makes (host certificates, foreign authorities).
std::string SignAs(const SSHCA& ca, Certificate c) {
  // The first 32 of the 64 bytes are the seed, which is what OpenSSL takes as the raw private key.
  std::string priv = ca.PrivateKeyBytes();
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(priv.data()), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Set before BytesForSigning, because the signed bytes include the authority's key. c is a
  // by-value copy, so the caller's certificate keeps its old key and signature.
  c.signature_key = ca.public_key_blob();
  std::string data = c.BytesForSigning();
  unsigned char sig[64];
  size_t n = sizeof(sig);
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k);
  EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(k);
  WireWriter w;
  w.String(kEd25519);
  w.String(std::string_view(reinterpret_cast<const char*>(sig), n));
  c.signature = w.Take();
  return AuthorizedKeyLine(kEd25519Cert, c.Marshal());
}

// Gives each test a new authority, so no keys are shared between tests.
class SSHCATest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = NewSSHCA(clock_);
    ASSERT_TRUE(ca) << Message(ca);
    ca_ = *ca;
  }
  // Declared before ca_ so that it is destroyed after it: the authority keeps a pointer to this
  // clock. The tests expect equal readings until they call Set.
  FakeClock clock_{Time::FromUnix(1780000000)};
  std::shared_ptr<const SSHCA> ca_;
  TempDir dir_;
};

TEST_F(SSHCATest, PublicKeyLineAndKeyID) {
  const std::string& line = ca_->PublicKeyLine();
  EXPECT_TRUE(line.starts_with("ssh-ed25519 "));
  EXPECT_TRUE(line.ends_with("\n"));
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // A single space means key type and blob with no trailing comment.
  EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 1);

  const std::string& id = ca_->KeyID();
  EXPECT_TRUE(id.starts_with("SHA256:"));
  // 7 characters of "SHA256:" plus 43 of base64: 32 bytes are 256 bits, and at 6 bits a character
  // that rounds up to 43 without padding.
  EXPECT_EQ(id.size(), 50u);
  // ssh-keygen reads the line as a key; its fingerprint is over the wire
  // blob, ours over the raw key.
  auto fp = RunCommand("ssh-keygen -l -E sha256 -f " + dir_.Write("ca.pub", line));
  ASSERT_EQ(fp.status, 0) << fp.output;
  EXPECT_TRUE(Has(fp.output, "SHA256:"));
  EXPECT_FALSE(Has(fp.output, id));
  // Bytes 32 to 63 of the private key are the raw public key, the input the id is hashed from.
  EXPECT_EQ(id, FingerprintFromPublicKey(ca_->PrivateKeyBytes().substr(32)));
}

TEST_F(SSHCATest, LoadChecksSize) {
  // One byte short, one byte long, and empty.
  for (size_t n : {63u, 65u, 0u}) {
    EXPECT_EQ(Message(LoadSSHCA(std::string(n, 'k'))),
              fmt::format("invalid ed25519 private key size: got {} want 64", n));
  }
  // Loading the exported bytes must give the same authority, shown by an identical public line.
  auto same = LoadSSHCA(ca_->PrivateKeyBytes(), clock_);
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)->PublicKeyLine(), ca_->PublicKeyLine());
}

TEST_F(SSHCATest, SessionCertificateProfile) {
  int64_t t = clock_.Now().Unix();
  // The padding is deliberate: spaces around the peer id must survive into the key id, while those
  // around the user name must be gone from the principal.
  auto sc = ca_->IssueSessionCert(" node-7 ", "s1", "  alice ");
  ASSERT_TRUE(sc) << Message(sc);
  EXPECT_TRUE(sc->cert_line.starts_with("ssh-ed25519-cert-v01@openssh.com "));
  EXPECT_EQ(sc->cert_line.find('\n'), sc->cert_line.size() - 1);
  EXPECT_EQ(sc->expiry, Time::FromUnix(t + 3600));

  Certificate c = Decode(sc->cert_line);
  EXPECT_EQ(c.type, kUserCert);
  EXPECT_EQ(c.key_id, "gateway- node-7 -s1");
  EXPECT_EQ(c.valid_principals, std::vector<std::string>{"alice"});
  EXPECT_EQ(c.valid_after, static_cast<uint64_t>(t));
  EXPECT_EQ(c.valid_before, static_cast<uint64_t>(t + 3600));
  EXPECT_TRUE(c.critical_options.empty());
  ASSERT_EQ(c.extensions.size(), 1u);
  EXPECT_EQ(c.extensions[0], (CertTuple{"permit-pty", ""}));
  EXPECT_EQ(c.serial, sc->serial);
  EXPECT_EQ(c.nonce.size(), 32u);
  EXPECT_EQ(c.signature_key, ca_->public_key_blob());
  EXPECT_EQ(c.key, sc->signer->public_key_blob());
  // The key blob is two wire strings, the type name and then the 32 raw bytes. The fingerprint is
  // taken over the second one alone, so it has to be unpacked first.
  WireReader key(c.key);
  std::string_view type, raw;
  ASSERT_TRUE(key.String(&type) && key.String(&raw));
  EXPECT_EQ(sc->fingerprint, FingerprintFromPublicKey(raw));
  EXPECT_TRUE(VerifySignature(c.signature_key, c.BytesForSigning(), c.signature));

  // OpenSSH reads it back (and checks the signature while parsing).
  std::string file = dir_.Write("session-cert.pub", sc->cert_line);
  // ssh-keygen prints validity in local time, so the zone is pinned to match the UTC times
  // formatted below.
  auto shown = RunCommand("TZ=UTC ssh-keygen -L -f " + file);
  ASSERT_EQ(shown.status, 0) << shown.output;
  const std::string& o = shown.output;
  EXPECT_TRUE(Has(o, "Type: ssh-ed25519-cert-v01@openssh.com user certificate"));
  EXPECT_TRUE(Has(o, "Key ID: \"gateway- node-7 -s1\""));
  EXPECT_TRUE(Has(o, fmt::format("Serial: {}", sc->serial)));
  Time from = Time::FromUnix(t);
  EXPECT_TRUE(Has(o, "Valid: from " + from.Format("2006-01-02T15:04:05") + " to " +
                         from.Add(Duration::Hours(1)).Format("2006-01-02T15:04:05")))
      << o;
  EXPECT_TRUE(Has(o, "Principals: \n                alice\n"));
  EXPECT_TRUE(Has(o, "Critical Options: (none)"));
  EXPECT_TRUE(Has(o, "Extensions: \n                permit-pty\n"));
  auto ca_fp = RunCommand("ssh-keygen -l -E sha256 -f " + dir_.Write("ca.pub", ca_->PublicKeyLine()));
  // The output reads "256 SHA256:... comment (ED25519)", so field 1 is the wire-blob fingerprint
  // that the certificate listing also prints for its signer.
  std::string fp = Split(ca_fp.output, " ")[1];
  EXPECT_TRUE(Has(o, "Signing CA: ED25519 " + fp + " (using ssh-ed25519)")) << o;

  // A damaged signature is refused by OpenSSH as well.
  Certificate bad = c;
  // Flips one bit in the last of the 64 raw signature bytes. The length prefixes stay valid, so
  // the refusal comes from verification and not from a framing error.
  bad.signature.back() ^= 1;
  std::string bad_file = dir_.Write("bad-cert.pub", AuthorizedKeyLine(kEd25519Cert, bad.Marshal()));
  EXPECT_NE(RunCommand("ssh-keygen -L -f " + bad_file).status, 0);

  // The session signer signs for the certified key.
  auto sig = sc->signer->Sign("challenge");
  // Checked against the key in the certificate, which ties the signer's private key to what the
  // authority certified.
  ASSERT_TRUE(sig);
  EXPECT_TRUE(VerifySignature(c.key, "challenge", *sig));
  EXPECT_FALSE(VerifySignature(c.key, "other", *sig));
}

TEST_F(SSHCATest, SessionCertificateArguments) {
  struct Case {
    const char *peer, *session, *user, *want;
  } cases[] = {
      {"   ", "s", "u", "peerID is required"},
      {"", "s", "u", "peerID is required"},
      {"p", " \t", "u", "sessionID is required"},
      {"p", "s", "  ", "username is required (cert principal must match SSH user)"},
  };
  // Each row has one blank argument, so the message names exactly that one; tabs count as blank
  // too.
  for (const auto& c : cases) EXPECT_EQ(Message(ca_->IssueSessionCert(c.peer, c.session, c.user)), c.want);
  // Same arguments at the same fake time: the serial and the key must differ because both are
  // drawn at random, not derived from the inputs.
  auto a = ca_->IssueSessionCert("p", "s", "u");
  auto b = ca_->IssueSessionCert("p", "s", "u");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->serial, b->serial);
  EXPECT_NE(a->fingerprint, b->fingerprint);
}

TEST_F(SSHCATest, VerifyPeerCert) {
  int64_t t = clock_.Now().Unix();
  auto sc = ca_->IssueSessionCert("node-7", "s1", "root");
  ASSERT_TRUE(sc);
  auto id = ca_->VerifyPeerCert(sc->cert_line);
  ASSERT_TRUE(id) << Message(id);
  EXPECT_EQ(id->peer_id, "node-7");
  EXPECT_EQ(id->session_id, "s1");
  // The wire blob alone verifies too.
  Certificate c = Decode(sc->cert_line);
  // Marshal gives raw bytes with no key type or base64 around them, which takes the second parsing
  // attempt in VerifyPeerCert.
  EXPECT_TRUE(ca_->VerifyPeerCert(c.Marshal()));

  auto other = *NewSSHCA(clock_);
  // These edited copies still carry the signature of c, so the table passes them through SignAs;
  // otherwise the signature check would hide the error each row is after.
  Certificate host = c;
  host.type = kHostCert;
  Certificate no_principals = c;
  no_principals.valid_principals.clear();
  // With no principals listed the name is not compared, so this one must verify. Its key id splits
  // at the last hyphen into "node-7-s" and "2".
  no_principals.key_id = "gateway-node-7-s-2";
  Certificate bad_option = c;
  // The option's value is itself a wire string: a 4-byte length of 2, then "ls". The explicit size
  // 6 is needed because the literal starts with zero bytes.
  bad_option.critical_options = {{"force-command", std::string("\0\0\0\x02ls", 6)}};
  Certificate bad_id = c;
  // Nothing is left to split once the prefix is removed, so the signature verifies and only the
  // key id is refused.
  bad_id.key_id = "gateway-nodash";
  // now is the time the clock is set to before the check, and an empty want means success. For the
  // garbage row the wire parser reads "not " as a 4-byte length far beyond the 5 bytes that
  // follow, hence the short read.
  struct Case {
    const char* name;
    std::string cert;
    int64_t now;
    std::string want;
  } cases[] = {
      {"garbage", "not a key", t, "parse cert: ssh: short read"},
      {"plain key", ca_->PublicKeyLine(), t, "not an ssh certificate"},
      {"host cert", SignAs(*ca_, host), t, "not a user cert: type=2"},
      {"other authority", other->IssueSessionCert("node-7", "s1", "root")->cert_line, t,
       "cert signed by unrecognized authority"},
      {"at valid after", sc->cert_line, t, ""},
      {"before valid after", sc->cert_line, t - 1, "cert check: ssh: cert is not yet valid"},
      {"last second", sc->cert_line, t + 3599, ""},
      {"at valid before", sc->cert_line, t + 3600, "cert check: ssh: cert has expired"},
      {"no principals", SignAs(*ca_, no_principals), t, ""},
      {"critical option", SignAs(*ca_, bad_option), t,
       "cert check: ssh: unsupported critical option \"force-command\" in certificate"},
      {"key id", SignAs(*ca_, bad_id), t, "keyid format invalid: \"gateway-nodash\""},
  };
  for (const auto& k : cases) {
    // The authority's default checker reads this same clock, so moving it is enough to test both
    // ends of the validity window.
    clock_.Set(Time::FromUnix(k.now));
    EXPECT_EQ(Message(ca_->VerifyPeerCert(k.cert)), k.want) << k.name;
  }
  // CheckCert tests the dates before the signature, so the time must lie inside the window for the
  // signature error to be the one reported.
  clock_.Set(Time::FromUnix(t));
  Certificate tampered = c;
  // Not signed again on purpose: the authority's key still matches, but the old signature covers
  // the id with node-7.
  tampered.key_id = "gateway-node-8-s1";
  EXPECT_EQ(Message(ca_->VerifyPeerCert(AuthorizedKeyLine(kEd25519Cert, tampered.Marshal()))),
            "cert check: ssh: certificate signature does not verify");
}

// A certificate OpenSSH itself signs decodes field by field, and is refused
// as coming from another authority.
TEST_F(SSHCATest, DecodesOpenSSHCertificate) {
  std::string ca_key = dir_.File("other_ca");
  std::string user_key = dir_.File("user");
  ASSERT_EQ(RunCommand("ssh-keygen -q -t ed25519 -N '' -f " + ca_key).status, 0);
  ASSERT_EQ(RunCommand("ssh-keygen -q -t ed25519 -N '' -f " + user_key).status, 0);
  // -I sets the key id, -n the principals, -z the serial and -V a one-hour window, where the Z
  // suffix makes both times UTC. ssh-keygen writes the result next to the user key as
  // "user-cert.pub".
  auto signed_cert = RunCommand("ssh-keygen -q -s " + ca_key +
                                " -I gateway-node-1-s9 -n alice,bob -z 77 -O force-command=ls -O no-pty "
                                "-V 20260101000000Z:20260101010000Z " + user_key + ".pub");
  ASSERT_EQ(signed_cert.status, 0) << signed_cert.output;
  std::string line = catest::ReadAllFile(user_key + "-cert.pub");
  Certificate c = Decode(line);
  EXPECT_EQ(c.key_type, kEd25519Cert);
  EXPECT_EQ(c.type, kUserCert);
  EXPECT_EQ(c.serial, 77u);
  EXPECT_EQ(c.key_id, "gateway-node-1-s9");
  EXPECT_EQ(c.valid_principals, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(c.valid_after, static_cast<uint64_t>(Time::Date(2026, 1, 1).Unix()));
  EXPECT_EQ(c.valid_before, static_cast<uint64_t>(Time::Date(2026, 1, 1, 1).Unix()));
  ASSERT_EQ(c.critical_options.size(), 1u);
  EXPECT_EQ(c.critical_options[0].first, "force-command");
  std::vector<std::string> ext;
  for (const auto& e : c.extensions) ext.push_back(e.first);
  // -O no-pty drops permit-pty from OpenSSH's default set.
  EXPECT_EQ(ext, (std::vector<std::string>{"permit-X11-forwarding", "permit-agent-forwarding",
                                           "permit-port-forwarding", "permit-user-rc"}));
  // Verifies with the key inside the certificate, so it passes although that authority is unknown
  // to ca_.
  EXPECT_TRUE(VerifySignature(c.signature_key, c.BytesForSigning(), c.signature));
  // Re-encoding gives OpenSSH's bytes back.
  EXPECT_EQ(AuthorizedKeyLine(kEd25519Cert, c.Marshal()), Split(line, " ")[0] + " " + Split(line, " ")[1] + "\n");
  // The certificate also has a force-command option, which CheckCert would refuse, but the
  // authority is compared first.
  EXPECT_EQ(Message(ca_->VerifyPeerCert(line)), "cert signed by unrecognized authority");
}

TEST(SSHCAKeyIDTest, Parse) {
  struct Case {
    const char* id;
    bool ok;
    const char *peer, *session;
  } cases[] = {
      {"gateway-node-7-s1", true, "node-7", "s1"},
      {"gateway-a-b-c", true, "a-b", "c"},
      {"gateway-nodash", false, "", ""},
      {"gateway--s1", false, "", ""},
      {"gateway-node-", false, "", ""},
      {"node-7-s1", false, "", ""},
  };
  for (const auto& c : cases) {
    PeerCertIdentity id;
    EXPECT_EQ(ParseKeyID(c.id, &id), c.ok) << c.id;
    // A failed parse leaves id unwritten, so the parts are compared only for ids that should
    // split.
    if (c.ok) {
      EXPECT_EQ(id.peer_id, c.peer);
      EXPECT_EQ(id.session_id, c.session);
    }
  }
}

TEST(SSHCAWireTest, AuthorizedKeyForms) {
  auto ca = *NewSSHCA();
  // Trimming drops the line feed, which would otherwise stay on the blob and break the lines built
  // from it below.
  std::string b64 = Split(std::string(TrimSpace(ca->PublicKeyLine())), " ")[1];
  // Covers the bare line, one after a comment and a blank line, one with a trailing comment, and
  // one with leading options. The space inside command="a b" is quoted, so it must not end the
  // options field.
  for (std::string text : {ca->PublicKeyLine(), "# comment\n\n" + ca->PublicKeyLine(),
                           "ssh-ed25519 " + b64 + " user@host", "no-pty,command=\"a b\" ssh-ed25519 " + b64 + " c"}) {
    auto k = ParseAuthorizedKey(text);
    ASSERT_TRUE(k) << text << ": " << Message(k);
    EXPECT_EQ(k->blob, ca->public_key_blob());
    EXPECT_FALSE(k->cert);
  }
  EXPECT_EQ(Message(ParseAuthorizedKey("# only a comment\n")), "ssh: no key found");
  // One extra byte after a complete key must be an error, not silently ignored.
  EXPECT_EQ(Message(ParsePublicKey(ca->public_key_blob() + "x")), "ssh: trailing junk in public key");
  // A 4-byte length of 3 and then "xyz", 7 bytes in total: well-formed as a wire string, so the
  // algorithm name is what gets refused.
  EXPECT_EQ(Message(ParsePublicKey(std::string("\0\0\0\x03xyz", 7))), "ssh: unknown key algorithm: xyz");
}

}  // namespace
}  // namespace velnor::sshca
