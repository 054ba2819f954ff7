// The agent protocol's wiring: the enrolment transaction and its device
// flow twin, and the function values of the enrolment and heartbeat
// handlers, bound to the one store, the certificate authorities, the
// trust-health registry and the metric set (see Handler::InitPeers).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/enroll.h"
#include "api/agent_services.h"
#include "api/node_store.h"
#include "auth/auth_key.h"
#include "auth/callbacks.h"
#include "auth/logger.h"
#include "meshca/service.h"
#include "store/hybrid_store.h"

namespace velnor::api {

// The store's auth keys as the authentication code reaches them.
class StoreAuthKeys : public auth::AuthKeyMinter {
 public:
  explicit StoreAuthKeys(std::shared_ptr<store::HybridStore> store) : store_(std::move(store)) {}
  Status ConsumeAuthKey(std::string_view key, std::string_view consumer_id) override;
  Result<types::MintedAuthKey> MintAuthKey(std::string_view purpose, Duration lifetime, std::string_view created_by,
                                           std::string_view created_via) override;
  Result<types::MintedAuthKey> ValidateAuthKey(std::string_view key) override;

 private:
  std::shared_ptr<store::HybridStore> store_;
};

// The callbacks behind "/v1/enroll" and the device flow. Stateless apart
// from its collaborators; safe for concurrent enrolments.
class EnrollmentTransaction {
 public:
  struct Deps {
    std::shared_ptr<NodeStore> nodes;
    std::shared_ptr<AgentCredentials> credentials;
    std::shared_ptr<AgentNodeOps> node_ops;
    std::function<std::shared_ptr<meshca::MeshCAService>()> mesh_ca;  // read at each call; may give null
    std::shared_ptr<auth::Logger> logger;                          // the log adapter; may be null
    core::StructuredLogger* process_log = nullptr;                   // the device flow's lines; may be null
    const Clock* clock = &SystemClock();
    // The node-token secret source (tests replace it).
    std::function<Result<std::string>()> random_token;
  };
  explicit EnrollmentTransaction(Deps deps);

  // Creates the node with its exit role, node token ("system:enroll"),
  // counted setup-key use and consumed auth key in one commit, then its
  // groups, exit route and certificate; a group failure after the commit
  // is logged ("enroll_auto_group_failed") and the enrolment stands, so no
  // committed key is spent on a node that is gone. Refusals carry agent::ErrEnrollRefused, the
  // auth-key refusals their kind, a key another node holds
  // types::ErrE2EPublicKeyInUse; a store or random-source failure none.
  Result<agent::EnrollResult> Enroll(std::string_view name, std::string_view e2e_public_key, std::string_view os,
                                     std::string_view env, std::string_view kind, std::string_view setup_key_id,
                                     bool exit_node, std::string_view auth_key);
  // The device flow's enrolment: always a "peer", no exit role, no setup
  // key, token created by "system:device-auth", auth_key ("": none)
  // consumed in the same commit.
  Result<auth::EnrollResult> DeviceEnroll(std::string_view name, std::string_view e2e_public_key, std::string_view os,
                                          std::string_view env, std::string_view auth_key);

  // The commit's part of both enrolments.
  Result<types::Node> Commit(std::string_view name, std::string_view e2e_public_key, std::string_view os,
                             std::string_view env, std::string_view kind, bool exit_node, std::string_view setup_key_id,
                             std::string_view auth_key, std::string_view created_by, std::string& secret);

 private:
  struct Certs {
    std::string ca, ca_prev, cert, key;
  };
  Certs Certify(const types::Node& node, bool device);
  Deps d_;
};

}  // namespace velnor::api
