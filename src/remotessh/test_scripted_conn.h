// A scripted SSH server for tests and fuzz targets: a stream that answers
// with fixed bytes (then the end of the stream) and keeps what was
// written, and the framing of an unencrypted packet.
#pragma once

#include <algorithm>
#include <string>

#include "remotessh/conn.h"
#include "remotessh/ssh_transport.h"

namespace velnor::remotessh::testing {

class ScriptedConn : public MeshConn {
 public:
  explicit ScriptedConn(std::string script, std::string* written = nullptr)
      : script_(std::move(script)), written_(written) {}
  Result<size_t> Read(char* buf, size_t n) override {
    n = std::min(n, script_.size() - at_);
    std::copy_n(script_.data() + at_, n, buf);
    at_ += n;
    return n;
  }
  Status Write(std::string_view data) override {
    if (written_ != nullptr) written_->append(data);
    return Ok();
  }
  Status Close() override { return Ok(); }
  void SetDeadline(Time) override {}

 private:
  std::string script_;
  size_t at_ = 0;
  std::string* written_;
};

// An unencrypted packet of payload: padded to 8 bytes with at least 4.
inline std::string PlainSSHPacket(const std::string& payload) {
  size_t pad = 8 - (5 + payload.size()) % 8;
  if (pad < 4) pad += 8;
  return SSHPacket().String(std::string(1, static_cast<char>(pad)) + payload + std::string(pad, '\0')).bytes();
}

// A server KEXINIT offering curve25519-sha256 (with kex, when given), the
// host key algorithms and the ciphers.
inline std::string ServerSSHKexInit(const std::string& kex, const std::string& host_algorithms,
                                    const std::string& ciphers) {
  SSHPacket p(20);
  p.Raw(std::string(16, 'c')).NameList(kex).NameList(host_algorithms).NameList(ciphers).NameList(ciphers);
  for (const char* l : {"hmac-sha2-256", "hmac-sha2-256", "none", "none", "", ""}) p.NameList(l);
  p.Bool(false).U32(0);
  return PlainSSHPacket(p.bytes());
}

}  // namespace velnor::remotessh::testing
