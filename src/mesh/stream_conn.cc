/*
 * Passes calls on to the QUIC stream it owns and settles what a null stream means: Read and Write
 * fail with quic::ErrStreamClosed, Close succeeds, and the deadline setters do nothing.
 */
#include "mesh/stream_conn.h"

namespace velnor::mesh {

Result<size_t> StreamConn::Read(char* buf, size_t n) {
  if (!stream_) return Fail(quic::ErrStreamClosed);
  return stream_->Read(buf, n);
}

Status StreamConn::Write(std::string_view data) {
  if (!stream_) return Fail(quic::ErrStreamClosed);
  return stream_->Write(data);
}

Status StreamConn::Close() {
  if (!stream_) return Ok();
  return stream_->Close();
}

void StreamConn::SetDeadline(Time t) {
  if (stream_) stream_->SetDeadline(t);
}
void StreamConn::SetReadDeadline(Time t) {
  if (stream_) stream_->SetReadDeadline(t);
}
void StreamConn::SetWriteDeadline(Time t) {
  if (stream_) stream_->SetWriteDeadline(t);
}

}  // namespace velnor::mesh
