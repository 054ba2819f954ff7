// A stream to a service of a node through the mesh: one QUIC stream, on a
// direct connection to the node or spliced through a relay, after the
// node accepted the service. This is what the coordinator's mesh dialer
// hands to remote SSH.
//
// Thread safety: one thread may read while another writes; a deadline
// change takes effect on operations already waiting.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace velnor::api {

// "i/o timeout": a MeshConn deadline passed. Compare with Is().
extern const Error ErrMeshConnTimeout;

class MeshConn {
 public:
  // Ends both directions of the stream.
  virtual ~MeshConn() = default;

  // Up to n bytes into buf; 0 once the node ended its direction and all
  // was read. Errors: ErrMeshConnTimeout, the node's reset of the stream,
  // the end of the connection.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // All of data, waiting for buffer space. Errors: ErrMeshConnTimeout (a
  // part may have been sent), a write after Close, the node's stop, the
  // end of the connection.
  virtual Status Write(std::string_view data) = 0;
  // Ends only the sending direction after what was written: the node reads
  // end of stream while this side goes on reading. A second call does
  // nothing.
  virtual Status Close() = 0;

  // The zero Time removes a deadline; once one passed, that direction's
  // waiting and later operations fail with ErrMeshConnTimeout until a new
  // one is set.
  virtual void SetDeadline(Time t) = 0;
  virtual void SetReadDeadline(Time t) = 0;
  virtual void SetWriteDeadline(Time t) = 0;

  // The UDP addresses ("host:port", "[v6]:port") of a direct connection;
  // nullopt for a stream through a relay.
  virtual std::optional<std::string> LocalAddr() const = 0;
  virtual std::optional<std::string> RemoteAddr() const = 0;
};

}  // namespace velnor::api
