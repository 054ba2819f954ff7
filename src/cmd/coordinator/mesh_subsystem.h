// The coordinator's own mesh dialer for the start-up: mesh::RemoteSSHMeshDialer
// over the store's node operations and a mesh CA service of its own over the
// same store, its streams handed out as api::MeshConn.
#pragma once

#include <memory>

#include "cmd/coordinator/subsystems.h"
#include "mesh/dialer.h"

namespace velnor {

// The dialer over store's node operations; without options.make_ca, a mesh
// CA service of its own over store. logger must outlive it.
std::shared_ptr<mesh::RemoteSSHMeshDialer> NewStoreMeshDialer(std::shared_ptr<store::HybridStore> store,
                                                              mesh::DialerOptions options,
                                                              core::StructuredLogger& logger);

class MeshSubsystem : public MeshTransport {
 public:
  // A dialer over store (null without one). logger and metrics must
  // outlive it.
  std::shared_ptr<MeshDialer> NewDialer(const core::Config& cfg, std::shared_ptr<store::HybridStore> store,
                                        core::StructuredLogger& logger, metrics::Metrics& metrics) override;
};

}  // namespace velnor
