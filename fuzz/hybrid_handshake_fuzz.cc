// Bytes a mesh peer may send on the first stream of a connection, read by
// both roles of the hybrid handshake: the framing, the key shares (X25519
// and ML-KEM-768 encapsulation key or ciphertext) and the confirmation
// tag. Nothing the peer sends may crash a side or make it pass: without the
// shared secrets no input can produce a valid tag.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mesh/hybrid.h"

namespace hy = velnor::mesh::hybrid;

namespace {

// Reads come from the fuzz input, writes are dropped.
class InputStream : public hy::Stream {
 public:
  InputStream(const uint8_t* data, size_t size) : data_(reinterpret_cast<const char*>(data), size) {}
  velnor::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;  // 0 at the end: the peer ended the stream
  }
  velnor::Status Write(std::string_view) override { return velnor::Ok(); }
  velnor::Status Close() override { return velnor::Ok(); }
  void SetDeadline(velnor::Time) override {}

 private:
  std::string data_;
  size_t pos_ = 0;
};

class InputConnection : public hy::Connection {
 public:
  InputConnection(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  velnor::Result<std::unique_ptr<hy::Stream>> AcceptStream(const velnor::Context&) override { return Make(); }
  velnor::Result<std::unique_ptr<hy::Stream>> OpenStreamSync(const velnor::Context&) override { return Make(); }
  velnor::Result<std::string> ExportKeyingMaterial(std::string_view, std::string_view, size_t n) override {
    return std::string(n, '\x42');
  }

 private:
  velnor::Result<std::unique_ptr<hy::Stream>> Make() { return std::make_unique<InputStream>(data_, size_); }
  const uint8_t* data_;
  size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool server : {true, false}) {
    InputConnection conn(data, size);
    auto r = hy::Handshake(velnor::Context(), &conn, server);
    if (r.has_value()) std::abort();  // a tag was forged
  }
  InputStream s(data, size);
  while (true) {
    auto blob = hy::ReadBlob(s);
    if (!blob) break;
    if (blob->empty() || blob->size() > hy::kMaxBlobSize) std::abort();
  }
  return 0;
}
