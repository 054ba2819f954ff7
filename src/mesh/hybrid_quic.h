// The hybrid handshake's view of a QUIC connection: streams of the
// connection and the TLS 1.3 exporter of its session.
#pragma once

#include <memory>

#include "mesh/hybrid.h"
#include "mesh/quic.h"

namespace velnor::mesh::hybrid {

// The Connection over conn (shared: the caller keeps using conn after the
// handshake). conn must not be null.
std::unique_ptr<Connection> WrapConnection(std::shared_ptr<quic::Connection> conn);

}  // namespace velnor::mesh::hybrid
