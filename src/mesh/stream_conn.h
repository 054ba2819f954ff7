// One QUIC stream presented as an ordinary network connection: read,
// write, half-close, addresses and per-direction deadlines. This is what a
// mesh service stream hands to its user (the SSH client of the gateway).
//
// Thread safety: one thread may read while another writes; deadline
// changes take effect on operations already waiting.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "mesh/quic.h"

namespace velnor::mesh {

class StreamConn {
 public:
  // local and remote: the UDP addresses of a direct connection; absent for
  // a relayed stream. stream may be null (every operation then fails,
  // Close does nothing).
  StreamConn(std::unique_ptr<quic::Stream> stream, std::optional<std::string> local,
             std::optional<std::string> remote)
      : stream_(std::move(stream)), local_(std::move(local)), remote_(std::move(remote)) {}

  // From the receiving direction; 0 once the peer ended its direction.
  Result<size_t> Read(char* buf, size_t n);
  // All of data to the sending direction.
  Status Write(std::string_view data);
  // Closes only the sending direction: the peer reads end of stream while
  // this side can still read. Nothing when there is no stream.
  Status Close();

  const std::optional<std::string>& LocalAddr() const { return local_; }
  const std::optional<std::string>& RemoteAddr() const { return remote_; }

  // A zero Time removes a deadline; a passed one fails that direction's
  // operations with quic::ErrTimeout until a new one is set.
  void SetDeadline(Time t);
  void SetReadDeadline(Time t);
  void SetWriteDeadline(Time t);

  quic::Stream* stream() const { return stream_.get(); }

 private:
  std::unique_ptr<quic::Stream> stream_;
  std::optional<std::string> local_, remote_;
};

}  // namespace velnor::mesh
