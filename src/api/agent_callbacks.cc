// The function values the API object hands the enrolment and heartbeat
// handlers: exposure settings, the trust-health checks of a heartbeat and
// the certificate authorities' counters.
#include "api/handler.h"
#include "meshca/ca_records.h"
#include "store/parts/nodes_ops.h"

namespace velnor::api {

namespace {

std::shared_ptr<meshca::CARecords> Records(const std::shared_ptr<store::HybridStore>& s) {
  return s ? std::dynamic_pointer_cast<meshca::CARecords>(s->hooks().ca) : nullptr;
}

}  // namespace

std::optional<types::PeerExposureAgentConfig> Handler::exposureConfigForNode(std::string_view node_id) const {
  if (!store_) return std::nullopt;
  auto node = store::GetNode(*store_, node_id);
  if (!node || !*node) return std::nullopt;
  return exposureConfigFor(**node);
}

types::PeerExposureAgentConfig Handler::exposureConfigFor(const types::Node& node) const {
  types::PeerExposureAgentConfig c;
  c.mode = types::NormalizePeerExposureMode(node.exposure_mode);
  if (c.mode.empty()) c.mode = "normal";
  const Clock* clock = services_.clock != nullptr ? services_.clock : &SystemClock();
  c.updated_at = clock->Now().UTC();
  return c;
}

void Handler::observeHeartbeatRoutes(std::string_view node_id, const types::NodeStats* stats) const {
  if (stats == nullptr || !trust_health_) return;
  auto record = [this](const types::MonitoringEvent& e) { recordEvent(e); };
  for (const auto& route : stats->mesh_routes) trust_health_->ObserveMeshRoute(node_id, route.path, route.peer_id, record);
}

// The id of the key this process loaded, not the stored one: between a
// rotation and the restart that loads its key, agents must not pin the old
// key under the new id.
int64_t Handler::sshcaRotationID() const { return sshca_.rotation_id; }

int64_t Handler::currentCARotationSeq() const {
  auto r = Records(store_);
  return r ? r->GetMeshCARotationSeq(*store_) : 0;
}

bool Handler::trustRemediationActive() const {
  auto r = Records(store_);
  return r && r->IsTrustRemediationActive(*store_);
}

}  // namespace velnor::api
