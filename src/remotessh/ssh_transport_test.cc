// The transport's refusals before any key is in use, against a scripted
// server: what each bad version line, key exchange or packet gives.
#include "remotessh/ssh_transport.h"

#include <gtest/gtest.h>

#include "remotessh/gateway_key.h"
#include "remotessh/test_scripted_conn.h"

namespace velnor::remotessh {
namespace {

using testing::PlainSSHPacket;
using testing::ScriptedConn;

std::string ServerKexInit(const std::string& kex, const std::string& ciphers = "aes128-gcm@openssh.com") {
  return testing::ServerSSHKexInit(kex, "ssh-ed25519", ciphers);
}

std::string ECDHReply(const std::string& key_blob, const std::string& signature) {
  std::string q(32, '\0');
  q[0] = 9;  // X25519's base point: a valid public value
  return PlainSSHPacket(SSHPacket(31).String(key_blob).String(q).String(signature).bytes());
}

TEST(SSHTransportTest, RefusalsBeforeKeysAreInUse) {
  auto gen = generateRemoteSSHGatewaySigner();
  ASSERT_TRUE(gen) << gen.error().message();
  auto host = sshca::ParsePublicKey(gen->signer->public_key_blob());
  ASSERT_TRUE(host) << host.error().message();
  auto other = generateRemoteSSHGatewaySigner();
  ASSERT_TRUE(other);
  const std::string hello = "SSH-2.0-OpenSSH_9.2\r\n";
  const std::string plain_kex = ServerKexInit("curve25519-sha256");
  const std::string bad_signature = SSHPacket().String("ssh-ed25519").String(std::string(64, 's')).bytes();
  struct Case {
    const char* name;
    std::string script;
    std::string error;
    sshca::PublicKey key;
  } cases[] = {
      {"an older protocol", "SSH-1.5-old\r\n", "ssh: server speaks another protocol: \"SSH-1.5-old\"", *host},
      {"no common cipher, after a banner line", "welcome\r\n" + hello + ServerKexInit("curve25519-sha256", "aes128-ctr"),
       "ssh: no common cipher; the server offers aes128-ctr", *host},
      {"no common key exchange", hello + ServerKexInit("diffie-hellman-group14-sha1"),
       "ssh: no common key exchange; the server offers diffie-hellman-group14-sha1", *host},
      {"an ignored message in a strict exchange",
       hello + ServerKexInit("curve25519-sha256,kex-strict-s-v00@openssh.com") + PlainSSHPacket(SSHPacket(2).String("").bytes()),
       "ssh: strict key exchange: unexpected message 2", *host},
      {"another host key, after an ignored message",
       hello + plain_kex + PlainSSHPacket(SSHPacket(2).String("").bytes()) +
           ECDHReply(other->signer->public_key_blob(), bad_signature),
       "ssh: handshake failed: peer SSH host key mismatch", *host},
      {"a signature that does not verify", hello + plain_kex + ECDHReply(host->blob, bad_signature),
       "ssh: handshake failed: the host key's signature does not verify", *host},
      {"an oversized packet", hello + std::string("\x00\x10\x00\x00", 4), "ssh: bad packet length 1048576", *host},
      {"a disconnect", hello + PlainSSHPacket(SSHPacket(1).U32(11).String("go away").String("").bytes()),
       "ssh: disconnect: go away (reason 11)", *host},
      {"the server ends the stream", hello, "ssh: connection closed by the server", *host},
      {"a host key type without a supported algorithm", hello, "ssh: unsupported host key type ssh-dss",
       sshca::PublicKey{"ssh-dss", "x", std::nullopt}},
  };
  for (const auto& c : cases) {
    std::string written;
    auto t = SSHTransport::Connect(std::make_unique<ScriptedConn>(c.script, &written), c.key);
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().message(), c.error) << c.name;
  }

  // What the client announces: its version, the strict form, and for an
  // RSA host key only SHA-2 signatures.
  std::string written;
  auto t = SSHTransport::Connect(std::make_unique<ScriptedConn>(hello, &written),
                                 sshca::PublicKey{"ssh-rsa", "x", std::nullopt});
  ASSERT_FALSE(t);
  EXPECT_TRUE(written.starts_with("SSH-2.0-VelnorGateway\r\n")) << written;
  EXPECT_NE(written.find("curve25519-sha256,curve25519-sha256@libssh.org,kex-strict-c-v00@openssh.com"),
            std::string::npos);
  EXPECT_NE(written.find("rsa-sha2-512,rsa-sha2-256"), std::string::npos);
  EXPECT_EQ(written.find("ssh-rsa,"), std::string::npos);
}

}  // namespace
}  // namespace velnor::remotessh
