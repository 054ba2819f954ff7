/*
 * Adapts a QUIC connection and its streams to the Connection and Stream interfaces by passing each
 * call on. The wrapper shares the connection with its caller, while a wrapped stream belongs to
 * its QuicStream alone.
 */
#include "mesh/hybrid_quic.h"

namespace velnor::mesh::hybrid {

namespace {

class QuicStream : public Stream {
 public:
  explicit QuicStream(std::unique_ptr<quic::Stream> s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override { return s_->Read(buf, n); }
  Status Write(std::string_view data) override { return s_->Write(data); }
  Status Close() override { return s_->Close(); }
  void SetDeadline(Time t) override { s_->SetDeadline(t); }

 private:
  std::unique_ptr<quic::Stream> s_;
};

class QuicWrapper : public Connection {
 public:
  explicit QuicWrapper(std::shared_ptr<quic::Connection> c) : c_(std::move(c)) {}

  Result<std::unique_ptr<Stream>> AcceptStream(const Context& ctx) override { return Wrap(c_->AcceptStream(ctx)); }
  Result<std::unique_ptr<Stream>> OpenStreamSync(const Context& ctx) override { return Wrap(c_->OpenStream(ctx)); }
  Result<std::string> ExportKeyingMaterial(std::string_view label, std::string_view context, size_t n) override {
    return c_->ExportKeyingMaterial(label, context, n);
  }

 private:
  static Result<std::unique_ptr<Stream>> Wrap(Result<std::unique_ptr<quic::Stream>> s) {
    if (!s) return Fail(s.error());
    // A null stream stays null so that Handshake can report "stream is nil". Wrapped in a
    // QuicStream it would pass that test and be dereferenced at the first call.
    if (!*s) return std::unique_ptr<Stream>();
    return std::unique_ptr<Stream>(new QuicStream(std::move(*s)));
  }
  std::shared_ptr<quic::Connection> c_;
};

}  // namespace

std::unique_ptr<Connection> WrapConnection(std::shared_ptr<quic::Connection> conn) {
  return std::make_unique<QuicWrapper>(std::move(conn));
}

}  // namespace velnor::mesh::hybrid
