// The client side of the SSH transport (RFC 4253) over a mesh stream, as
// the browser SSH gateway needs it: curve25519-sha256 key exchange in the
// strict form (kex-strict-c-v00@openssh.com, against prefix truncation),
// AES-GCM packets (aes256-gcm@openssh.com, aes128-gcm@openssh.com), the
// server's host key compared byte for byte with the key the node reported
// and its signature over the exchange checked (Ed25519, ECDSA, RSA with
// SHA-2), and the key re-exchanges the server starts.
//
// One thread receives; any thread may send. A re-exchange runs on the
// receiving thread and holds sends back until the new keys are in use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "remotessh/conn.h"
#include "sshca/wire.h"

namespace velnor::remotessh {

// Message numbers of the protocols above the transport (RFC 4252, 4254).
enum SSHMessage : uint8_t {
  kSSHServiceRequest = 5,
  kSSHServiceAccept = 6,
  kSSHExtInfo = 7,
  kSSHUserauthRequest = 50,
  kSSHUserauthFailure = 51,
  kSSHUserauthSuccess = 52,
  kSSHUserauthBanner = 53,
  kSSHGlobalRequest = 80,
  kSSHRequestFailure = 82,
  kSSHChannelOpen = 90,
  kSSHChannelOpenConfirmation = 91,
  kSSHChannelOpenFailure = 92,
  kSSHChannelWindowAdjust = 93,
  kSSHChannelData = 94,
  kSSHChannelExtendedData = 95,
  kSSHChannelEOF = 96,
  kSSHChannelClose = 97,
  kSSHChannelRequest = 98,
  kSSHChannelSuccess = 99,
  kSSHChannelFailure = 100,
};

// An SSH message under construction (RFC 4251 encodings): its message
// number first, or bare fields (what is signed, a signature blob).
class SSHPacket {
 public:
  SSHPacket() = default;
  explicit SSHPacket(uint8_t type) { out_.push_back(static_cast<char>(type)); }
  SSHPacket& Byte(uint8_t v);
  SSHPacket& Bool(bool v) { return Byte(v ? 1 : 0); }
  SSHPacket& U32(uint32_t v);
  SSHPacket& String(std::string_view s);
  // The text of a name-list, written as a string.
  SSHPacket& NameList(std::string_view names) { return String(names); }
  // An unsigned big-endian number as an mpint.
  SSHPacket& Mpint(std::string_view unsigned_be);
  SSHPacket& Raw(std::string_view bytes);
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
};

// Reads an SSH message's fields; every read fails (false) past the end.
class SSHReader : public sshca::WireReader {
 public:
  explicit SSHReader(std::string_view data) : sshca::WireReader(data) {}
  bool Byte(uint8_t* v);
  bool Bool(bool* v);
};

class SSHTransport {
 public:
  ~SSHTransport();
  // The version exchange and the first key exchange over conn, whose
  // server must present exactly host_key and prove it holds the key. The
  // transport owns conn and closes it when it ends. Errors: "ssh: ..."
  // texts; a different host key gives "ssh: handshake failed: peer SSH host
  // key mismatch".
  static Result<std::unique_ptr<SSHTransport>> Connect(std::unique_ptr<MeshConn> conn,
                                                       const sshca::PublicKey& host_key);

  // Sends one message (its payload, message number first). Safe from any
  // thread; waits while a key re-exchange runs.
  Status Send(std::string_view payload) EXCLUDES(send_mu_);
  // The next message above the transport: transport messages (ignore,
  // debug, unimplemented) are consumed, a re-exchange the server starts is
  // run, a disconnect fails with "ssh: disconnect: <reason>". One thread.
  Result<std::string> Receive() EXCLUDES(send_mu_);
  // The exchange hash of the first key exchange.
  const std::string& session_id() const { return session_id_; }
  // The stream's deadline (a zero time: none).
  void SetDeadline(Time t) { conn_->SetDeadline(t); }
  // Closes the stream: a Receive or Send in progress fails. Any thread.
  void Close();

 private:
  struct Keys;
  struct Direction;
  explicit SSHTransport(std::unique_ptr<MeshConn> conn, sshca::PublicKey host_key);

  Status ExchangeVersions();
  // The key exchange after the server's KEXINIT payload server_init;
  // ours is sent first unless it already was. Runs with send_mu_ held.
  Status KeyExchange(std::string server_init) REQUIRES(send_mu_);
  Status SendPacketLocked(std::string_view payload) REQUIRES(send_mu_);
  // The next packet's payload, transport messages included.
  Result<std::string> ReadPacket();
  Result<std::string> ReadPacketDuringKex();
  Status Fill(size_t n);

  std::unique_ptr<MeshConn> conn_;
  const sshca::PublicKey host_key_;
  std::string client_version_, server_version_;
  std::string session_id_;
  bool strict_ = false;
  bool first_kex_done_ = false;

  // Receiving side: the receiving thread's alone.
  std::string in_;
  size_t in_pos_ = 0;
  std::unique_ptr<Direction> recv_;

  Mutex send_mu_;
  std::unique_ptr<Direction> send_ GUARDED_BY(send_mu_);
  // Our KEXINIT payload when we sent one for the exchange under way.
  std::string client_init_ GUARDED_BY(send_mu_);
};

}  // namespace velnor::remotessh
