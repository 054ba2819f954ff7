/*
 * Adapts SSH keys to the Signer interface that the gateway logs in with. One adapter forwards to a
 * session key; the other shows a certificate as its public key while the signature comes from the
 * wrapped signer. wrapCertSignerOrLog decides whether a certificate line can be used. When it
 * can't, the plain signer is returned and login goes on without the certificate, so the result is
 * null only when the signer passed in was null.
 */
#include "base/strings.h"
#include "remotessh/gateway.h"
#include "sshca/sshca.h"

namespace velnor::remotessh {
namespace {

// Offers a certificate, signs with the certified key's signer.
class CertSigner final : public Signer {
 public:
  CertSigner(std::string cert_blob, std::shared_ptr<const Signer> inner)
      : blob_(std::move(cert_blob)), inner_(std::move(inner)) {}
  const std::string& public_key_blob() const override { return blob_; }
  Result<std::string> Sign(std::string_view data) const override { return inner_->Sign(data); }

 private:
  std::string blob_;
  std::shared_ptr<const Signer> inner_;
};

class SessionKeySigner final : public Signer {
 public:
  explicit SessionKeySigner(std::shared_ptr<const sshca::SessionSigner> s) : s_(std::move(s)) {}
  const std::string& public_key_blob() const override { return s_->public_key_blob(); }
  Result<std::string> Sign(std::string_view data) const override { return s_->Sign(data); }

 private:
  std::shared_ptr<const sshca::SessionSigner> s_;
};

}  // namespace

std::shared_ptr<const Signer> sessionKeySigner(std::shared_ptr<const sshca::SessionSigner> key) {
  return std::make_shared<SessionKeySigner>(std::move(key));
}

std::shared_ptr<const Signer> wrapCertSignerOrLog(std::string_view certLine, std::shared_ptr<const Signer> signer,
                                                  std::string_view sessionID, core::StructuredLogger* logger) {
  if (!signer) return nullptr;
  certLine = TrimSpace(certLine);
  // No certificate is a normal case, so the plain signer goes back without a warning.
  if (certLine.empty()) return signer;
  auto key = sshca::ParseAuthorizedKey(certLine);
  if (!key) {
    if (logger != nullptr) {
      logger->Warn("remote_ssh_cert_parse_failed",
                   {{"session_id", sessionID},
                    {"error", key.error()},
                    {"hint", "falling back to plain signer; SSH may fail if the agent only accepts certs"}});
    }
    return signer;
  }
  if (!key->cert) {
    if (logger != nullptr) logger->Warn("remote_ssh_cert_unexpected_type", {{"session_id", sessionID}, {"pub_type", key->type}});
    return signer;
  }
  // The server checks the signature against the key inside the certificate. A signer holding
  // another key would produce signatures that can't verify, so the pair is refused here and the
  // plain key is offered instead.
  if (key->cert->key != signer->public_key_blob()) {
    if (logger != nullptr) {
      logger->Warn("remote_ssh_cert_signer_failed",
                   {{"session_id", sessionID}, {"error", "ssh: signer and cert have different public key"}});
    }
    return signer;
  }
  return std::make_shared<CertSigner>(key->blob, std::move(signer));
}

}  // namespace velnor::remotessh
