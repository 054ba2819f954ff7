// The seams between the browser SSH gateway and the mesh: the byte stream
// to a node's SSH service that the coordinator's mesh dialer opens, and the
// dialer itself.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "types/node.h"

namespace velnor::remotessh {

// A connected bidirectional stream with deadlines. One thread may read
// while another writes; Close may come from any thread, at any time, more
// than once.
class MeshConn {
 public:
  virtual ~MeshConn() = default;
  // Up to n bytes; 0 once the peer ended its direction. An error after
  // Close, a reset, or a passed deadline.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // All of data.
  virtual Status Write(std::string_view data) = 0;
  // Ends both directions; later calls do nothing.
  virtual Status Close() = 0;
  // A zero time removes the deadline of both directions.
  virtual void SetDeadline(Time t) = 0;
};

// Opens a stream to service_id on node in the address family ("auto",
// "ipv4" or "ipv6"); ctx bounds the dial.
using RemoteSSHPeerDialer = std::function<Result<std::unique_ptr<MeshConn>>(
    const Context& ctx, const types::Node& node, std::string_view service_id, std::string_view family)>;

}  // namespace velnor::remotessh
