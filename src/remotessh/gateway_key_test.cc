#include "remotessh/gateway_key.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "remotessh/policy.h"
#include "remotessh/testing.h"
#include "sshca/wire.h"

namespace velnor::remotessh {
namespace {

const std::string kKEK = Base64Encode(std::string(32, 'k'));
const Time kNow = Time::Date(2026, 3, 1);

remoteSSHGatewayKeyConfig Stored(MemoryStore& s) {
  remoteSSHGatewayKeyConfig rec;
  EXPECT_TRUE(json::Decode(s.config.at(std::string(kRemoteSSHGatewayKeyConfigKey)), rec));
  return rec;
}

std::string RunOut(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(GatewayKeyTest, WrappingAcrossStarts) {
  // First start with only an API token: "enc:v2:"; a restart reuses it.
  MemoryStore store;
  auto first = loadOrCreateRemoteSSHGatewaySigner(&store, kNow);
  ASSERT_TRUE(first) << first.error().message();
  auto rec = Stored(store);
  EXPECT_TRUE(rec.private_key_pem.starts_with("enc:v2:"));
  EXPECT_EQ(rec.public_key_line, first->public_key_line);
  EXPECT_EQ(rec.fingerprint, remoteSSHGatewayKeyFingerprint(first->public_key_line));
  EXPECT_EQ(rec.created_at, kNow);
  auto again = loadOrCreateRemoteSSHGatewaySigner(&store, kNow.Add(Duration::Hours(1)));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key_line, first->public_key_line);
  EXPECT_EQ(store.writes, 1);

  // That record read with only a key-encryption key is passed on unopened,
  // does not parse, and a new "enc:v3:" key replaces it.
  store.api_token = "";
  store.kek = kKEK;
  auto replaced = loadOrCreateRemoteSSHGatewaySigner(&store, kNow);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_NE(replaced->public_key_line, first->public_key_line);
  std::string v3 = Stored(store).private_key_pem;
  EXPECT_TRUE(v3.starts_with("enc:v3:"));

  // The key-encryption key removed or changed: no gateway, the record
  // untouched, and the error names the gateway key and what restores it.
  store.api_token = "test-api-token";
  for (std::string kek : {std::string(), Base64Encode(std::string(32, 'x'))}) {
    store.kek = kek;
    auto refused = loadOrCreateRemoteSSHGatewaySigner(&store, kNow);
    ASSERT_FALSE(refused) << kek;
    std::string text = refused.error().message();
    EXPECT_NE(text.find("remote SSH gateway key"), std::string::npos) << text;
    EXPECT_NE(text.find("restart with the --ca-kek it was stored with"), std::string::npos) << text;
    EXPECT_EQ(text.find("mesh CA"), std::string::npos) << text;
    EXPECT_EQ(text.find("migrate-meshca"), std::string::npos) << text;
    EXPECT_EQ(Stored(store).private_key_pem, v3);
  }

  // Neither wrapping material on a first start.
  MemoryStore bare;
  bare.api_token = "";
  auto none = loadOrCreateRemoteSSHGatewaySigner(&bare, kNow);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "remote ssh gateway key encryption material is unavailable");

  // An unusable key-encryption key falls back to the API token.
  MemoryStore bad;
  bad.kek = "not-base64-of-32";
  ASSERT_TRUE(loadOrCreateRemoteSSHGatewaySigner(&bad, kNow));
  EXPECT_TRUE(Stored(bad).private_key_pem.starts_with("enc:v2:"));

  // A key wrapped with the API token, read under another token.
  MemoryStore moved;
  ASSERT_TRUE(loadOrCreateRemoteSSHGatewaySigner(&moved, kNow));
  moved.api_token = "another-api-token";
  auto other_token = loadOrCreateRemoteSSHGatewaySigner(&moved, kNow);
  ASSERT_FALSE(other_token);
  EXPECT_TRUE(other_token.error().message().starts_with("open the remote SSH gateway key: "))
      << other_token.error().message();
  EXPECT_NE(other_token.error().message().find("restart with the --api-token it was stored with"), std::string::npos);

  // A broken record is replaced.
  MemoryStore broken;
  broken.config[std::string(kRemoteSSHGatewayKeyConfigKey)] = "{";
  ASSERT_TRUE(loadOrCreateRemoteSSHGatewaySigner(&broken, kNow));
  EXPECT_TRUE(Stored(broken).private_key_pem.starts_with("enc:v2:"));
}

TEST(GatewayKeyTest, FingerprintAndSignatureMatchOpenSSH) {
  auto gen = generateRemoteSSHGatewaySigner();
  ASSERT_TRUE(gen) << gen.error().message();
  EXPECT_TRUE(gen->private_key_pem.starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_TRUE(gen->public_key_line.starts_with("ssh-ed25519 "));
  auto dir = std::filesystem::temp_directory_path() / ("rssh-fp-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "k.pub") << gen->public_key_line << "\n";
  std::string out = RunOut("ssh-keygen -l -E sha256 -f " + (dir / "k.pub").string());
  std::filesystem::remove_all(dir);
  std::string fp = remoteSSHGatewayKeyFingerprint("  " + gen->public_key_line + "\n");
  ASSERT_FALSE(fp.empty());
  EXPECT_NE(out.find(" " + fp + " "), std::string::npos) << out << " vs " << fp;
  EXPECT_EQ(remoteSSHGatewayKeyFingerprint("ssh-ed25519 !!!"), "");

  auto sig = gen->signer->Sign("data");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(sshca::VerifySignature(gen->signer->public_key_blob(), "data", *sig));
  EXPECT_FALSE(parseRemoteSSHPrivateKey("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
}

types::Node AckNode(std::string id, std::string kind, Duration ago, bool supports, bool enabled,
                    std::vector<std::string> fps) {
  types::Node n;
  n.id = std::move(id);
  n.kind = std::move(kind);
  n.last_seen = kNow.Add(Duration::Nanoseconds(-ago.count()));
  types::NodeStats stats;
  types::AgentCapabilities caps;
  caps.supports_remote_ssh = supports;
  caps.remote_ssh_enabled = enabled;
  caps.remote_ssh_gateway_key_fingerprints = std::move(fps);
  stats.capabilities = caps;
  n.stats = stats;
  return n;
}

TEST(GatewayKeyTest, AcknowledgementLists) {
  MemoryStore store;
  auto key = loadOrCreateRemoteSSHGatewaySigner(&store, kNow);
  ASSERT_TRUE(key);
  std::string fp = remoteSSHGatewayKeyFingerprint(key->public_key_line);
  std::string lower = fp;
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));
  const auto s120 = Duration::Seconds(120), s121 = Duration::Seconds(121);
  store.nodes = {
      AckNode("n-ack", "peer", s120, true, true, {"SHA256:old", "  " + fp + " "}),
      AckNode("n-late", "peer", s121, true, true, {fp}),
      AckNode("n-pending", "core", Duration(), true, true, {"SHA256:old"}),
      AckNode("n-case", "peer", Duration(), true, true, {lower}),
      AckNode("n-off", "peer", Duration(), true, false, {}),
      AckNode("n-none", "peer", Duration(), false, true, {fp}),
      AckNode("n-platform", "platform", Duration(), true, true, {fp}),
      AckNode("n-disabled", "peer", Duration(), true, true, {fp}),
  };
  auto policy = defaultRemoteSSHPolicy();
  policy.disabled_node_ids = std::vector<std::string>{"n-disabled"};
  policy.gateway_key_rotation_required = true;
  ASSERT_TRUE(saveRemoteSSHPolicyConfig(&store, policy));
  auto st = remoteSSHGatewayKeyStatus(&store, kNow);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->public_key, key->public_key_line);
  EXPECT_EQ(st->fingerprint, fp);
  EXPECT_EQ(st->created_at, kNow);
  EXPECT_TRUE(st->rotation_required);
  EXPECT_EQ(st->acknowledged_node_ids, (std::vector<std::string>{"n-ack"}));
  EXPECT_EQ(st->pending_node_ids, (std::vector<std::string>{"n-case", "n-pending"}));
  EXPECT_EQ(st->unsupported_node_ids, (std::vector<std::string>{"n-off"}));

  MemoryStore empty;
  EXPECT_FALSE(remoteSSHGatewayKeyStatus(&empty, kNow));
  EXPECT_FALSE(remoteSSHGatewayKeyStatus(nullptr, kNow));
}

}  // namespace
}  // namespace velnor::remotessh
