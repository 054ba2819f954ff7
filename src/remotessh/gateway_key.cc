#include "remotessh/gateway_key.h"

#include <algorithm>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "core/crypto.h"
#include "meshca/keywrap.h"
#include "remotessh/policy.h"
#include "sshca/wire.h"
#include "types/node.h"

namespace velnor::remotessh {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using BIOPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

class Ed25519Signer final : public Signer {
 public:
  Ed25519Signer(PKey key, std::string blob) : key_(std::move(key)), blob_(std::move(blob)) {}
  const std::string& public_key_blob() const override { return blob_; }
  Result<std::string> Sign(std::string_view data) const override {
    MDCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string sig(64, '\0');
    size_t n = sig.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
      return Fail(Error("sign: " + core::TakeOpenSSLErrors()));
    }
    sshca::WireWriter w;
    w.String(sshca::kEd25519);
    w.String(std::string_view(sig).substr(0, n));
    return w.Take();
  }

 private:
  PKey key_;
  std::string blob_;
};

}  // namespace

Result<std::shared_ptr<const Signer>> parseRemoteSSHPrivateKey(std::string_view pem) {
  if (pem.find("-----BEGIN PRIVATE KEY-----") == std::string_view::npos) {
    return Fail("ssh: unsupported private key format");
  }
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return Fail("ssh: out of memory");
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) {
    core::TakeOpenSSLErrors();
    return Fail("ssh: malformed private key");
  }
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return Fail("ssh: unsupported key type");
  std::string pub(32, '\0');
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &n) != 1 || n != 32) {
    core::TakeOpenSSLErrors();
    return Fail("ssh: malformed private key");
  }
  return std::shared_ptr<const Signer>(std::make_shared<Ed25519Signer>(std::move(key), sshca::Ed25519PublicKeyBlob(pub)));
}

std::string remoteSSHPublicKeyLine(const Signer& signer) {
  sshca::WireReader r(signer.public_key_blob());
  std::string_view type;
  if (!r.String(&type)) return "";
  return std::string(TrimSpace(sshca::AuthorizedKeyLine(type, signer.public_key_blob())));
}

std::string remoteSSHGatewayKeyFingerprint(std::string_view line) {
  line = TrimSpace(line);
  if (line.empty()) return "";
  auto key = sshca::ParseAuthorizedKey(line);
  if (!key) return "";
  return "SHA256:" + Base64RawEncode(core::SHA256(key->blob));
}

Result<GeneratedGatewayKey> generateRemoteSSHGatewaySigner() {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return Fail(Error("generate gateway key: " + core::TakeOpenSSLErrors()));
  }
  PKey key(raw, EVP_PKEY_free);
  BIOPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(Error("marshal gateway key: " + core::TakeOpenSSLErrors()));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<size_t>(len));
  auto signer = parseRemoteSSHPrivateKey(pem);
  if (!signer) return Fail(Wrap(signer.error(), "parse generated gateway key"));
  std::string line = remoteSSHPublicKeyLine(**signer);
  return GeneratedGatewayKey{*std::move(signer), std::move(line), std::move(pem)};
}

Result<std::string> encryptRemoteSSHGatewayPrivateKey(Store* store, std::string_view pem) {
  if (store == nullptr || TrimSpace(pem).empty()) return std::string(pem);
  std::string kek = store->KeyEncryptionKey();
  if (!TrimSpace(kek).empty()) {
    auto v3 = meshca::EncryptCAKeyV3(pem, kek);
    if (v3) return v3;
    // An unusable key-encryption key falls back to the API token below.
  }
  std::string token = store->APIToken();
  if (!TrimSpace(token).empty()) return meshca::EncryptCAKey(pem, token);
  return Fail("remote ssh gateway key encryption material is unavailable");
}

namespace {

// What an operator can do about a stored gateway key that does not open.
constexpr std::string_view kGatewayKeyRemedy =
    "or delete the remote_ssh_gateway_key row of the side store's config table to make a new gateway key, which "
    "every node must then acknowledge";

}  // namespace

Result<std::string> decryptRemoteSSHGatewayPrivateKey(Store* store, std::string_view stored) {
  if (store == nullptr || TrimSpace(stored).empty()) return std::string(stored);
  std::string kek = store->KeyEncryptionKey();
  std::string token = store->APIToken();
  const bool v3 = stored.starts_with(meshca::kWrapPrefixV3);
  if (v3 && TrimSpace(kek).empty() && !TrimSpace(token).empty()) {
    return Fail(Errorf("the remote SSH gateway key is wrapped with a key-encryption key (enc:v3:) and no --ca-kek "
                       "is set: restart with the --ca-kek it was stored with, {}",
                       kGatewayKeyRemedy));
  }
  Result<std::string> pem = std::string(stored);
  if (v3 && !TrimSpace(kek).empty()) {
    pem = meshca::DecryptCAKeyV3(stored, kek);
  } else if (!TrimSpace(token).empty()) {
    pem = meshca::DecryptCAKey(stored, token);
  }
  if (!pem) {
    return Fail(Errorf("open the remote SSH gateway key: {}: restart with the {} it was stored with, {}",
                       pem.error().message(), v3 ? "--ca-kek" : "--api-token", kGatewayKeyRemedy));
  }
  return pem;
}

Status persistRemoteSSHGatewaySigner(Store* store, std::string_view pem, std::string_view line, Time created) {
  if (store == nullptr) return Ok();
  VELNOR_ASSIGN_OR_RETURN(std::string wrapped, encryptRemoteSSHGatewayPrivateKey(store, pem));
  remoteSSHGatewayKeyConfig rec;
  rec.private_key_pem = std::move(wrapped);
  rec.public_key_line = std::string(TrimSpace(line));
  rec.fingerprint = remoteSSHGatewayKeyFingerprint(rec.public_key_line);
  rec.created_at = created.UTC();
  VELNOR_ASSIGN_OR_RETURN(std::string text, json::Encode(rec));
  if (auto st = store->SetConfig(kRemoteSSHGatewayKeyConfigKey, text); !st) {
    return Fail(Wrap(st.error(), "persist gateway key"));
  }
  return Ok();
}

namespace {

// The stored record, when there is one that decodes; the store's outage.
Result<std::optional<remoteSSHGatewayKeyConfig>> readGatewayKeyRecordOrError(Store* store) {
  if (store == nullptr) return std::optional<remoteSSHGatewayKeyConfig>();
  VELNOR_ASSIGN_OR_RETURN(auto raw, store->GetConfig(kRemoteSSHGatewayKeyConfigKey));
  if (!raw || TrimSpace(*raw).empty()) return std::optional<remoteSSHGatewayKeyConfig>();
  remoteSSHGatewayKeyConfig rec;
  if (!json::Decode(*raw, rec)) return std::optional<remoteSSHGatewayKeyConfig>();
  return std::optional<remoteSSHGatewayKeyConfig>(std::move(rec));
}

}  // namespace

Result<LoadedGatewayKey> loadOrCreateRemoteSSHGatewaySigner(Store* store, Time now) {
  // A record that cannot be read is not replaced: a new key would make
  // every node acknowledge again.
  VELNOR_ASSIGN_OR_RETURN(auto rec, readGatewayKeyRecordOrError(store));
  if (rec && !TrimSpace(rec->private_key_pem).empty()) {
    VELNOR_ASSIGN_OR_RETURN(std::string pem, decryptRemoteSSHGatewayPrivateKey(store, rec->private_key_pem));
    if (auto signer = parseRemoteSSHPrivateKey(pem)) {
      std::string line = remoteSSHPublicKeyLine(**signer);
      return LoadedGatewayKey{*std::move(signer), std::move(line)};
    }
    // Not a key: a new one replaces the record.
  }
  VELNOR_ASSIGN_OR_RETURN(auto gen, generateRemoteSSHGatewaySigner());
  VELNOR_RETURN_IF_ERROR(persistRemoteSSHGatewaySigner(store, gen.private_key_pem, gen.public_key_line, now.UTC()));
  return LoadedGatewayKey{std::move(gen.signer), std::move(gen.public_key_line)};
}

void deriveRemoteSSHGatewayKeyAhead(Store* store) {
  if (store == nullptr) return;
  std::string kek = store->KeyEncryptionKey();
  if (TrimSpace(kek).empty()) return;
  auto rec = readGatewayKeyRecordOrError(store);
  if (!rec) return;
  if (!*rec || TrimSpace((*rec)->private_key_pem).empty()) return meshca::DeriveV3Ahead(kek, "");
  if ((*rec)->private_key_pem.starts_with(meshca::kWrapPrefixV3)) meshca::DeriveV3Ahead(kek, (*rec)->private_key_pem);
}

std::optional<types::RemoteSSHGatewayKeyStatus> remoteSSHGatewayKeyStatus(Store* store, Time now) {
  auto st = readRemoteSSHGatewayKeyStatus(store, now);
  return st ? std::move(*st) : std::nullopt;
}

Result<std::optional<types::RemoteSSHGatewayKeyStatus>> readRemoteSSHGatewayKeyStatus(Store* store, Time now) {
  using Out = std::optional<types::RemoteSSHGatewayKeyStatus>;
  VELNOR_ASSIGN_OR_RETURN(auto rec, readGatewayKeyRecordOrError(store));
  if (!rec) return Out();
  std::string line(TrimSpace(rec->public_key_line));
  if (line.empty() && !TrimSpace(rec->private_key_pem).empty()) {
    if (auto pem = decryptRemoteSSHGatewayPrivateKey(store, rec->private_key_pem)) {
      if (auto signer = parseRemoteSSHPrivateKey(*pem)) line = remoteSSHPublicKeyLine(**signer);
    }
  }
  if (line.empty()) return Out();
  types::RemoteSSHGatewayKeyStatus st;
  st.public_key = line;
  st.fingerprint = remoteSSHGatewayKeyFingerprint(line);
  st.created_at = rec->created_at;
  st.rotation_required = loadRemoteSSHPolicyConfig(store).gateway_key_rotation_required;
  populateRemoteSSHGatewayKeyAcknowledgements(store, st, now);
  return Out(std::move(st));
}

void populateRemoteSSHGatewayKeyAcknowledgements(Store* store, types::RemoteSSHGatewayKeyStatus& status, Time now) {
  std::string_view fp = TrimSpace(status.fingerprint);
  if (store == nullptr || fp.empty()) return;
  auto policy = loadRemoteSSHPolicyConfig(store);
  auto nodes = store->ListNodes();
  if (!nodes) return;
  for (const auto& n : *nodes) {
    std::string kind = types::NormalizeNodeKind(n.kind);
    if (kind != "core" && kind != "peer") continue;
    if (!remoteSSHNodeEnabledByPolicy(policy, n.id)) continue;
    if (n.last_seen.IsZero() || now.Sub(n.last_seen) > kRemoteSSHGatewayKeyAckOnlineTTL) continue;
    if (!n.stats || !n.stats->capabilities || !n.stats->capabilities->supports_remote_ssh) continue;
    const auto& caps = *n.stats->capabilities;
    bool acked = std::any_of(caps.remote_ssh_gateway_key_fingerprints.begin(),
                             caps.remote_ssh_gateway_key_fingerprints.end(),
                             [&](const std::string& f) { return TrimSpace(f) == fp; });
    if (acked) {
      status.acknowledged_node_ids.push_back(n.id);
    } else if (caps.remote_ssh_enabled) {
      status.pending_node_ids.push_back(n.id);
    } else {
      status.unsupported_node_ids.push_back(n.id);
    }
  }
  std::sort(status.acknowledged_node_ids.begin(), status.acknowledged_node_ids.end());
  std::sort(status.pending_node_ids.begin(), status.pending_node_ids.end());
  std::sort(status.unsupported_node_ids.begin(), status.unsupported_node_ids.end());
}

}  // namespace velnor::remotessh
