/*
 * Builds the bytes that open a mesh service stream and reads the relay's answer to them. Sending
 * is plain string building, while receiving pulls bytes through the caller's read function, with
 * ReadForwardReply relying on ReadFull for its first three bytes.
 */
#include "mesh/wire.h"

#include "base/json_writer.h"
#include "base/strings.h"
#include "core/crypto.h"

namespace velnor::mesh::wire {

std::string ServiceHeader(std::string_view service_id) {
  std::string out(1, static_cast<char>(kServiceHeaderVersion));
  out += core::SHA256(TrimSpace(service_id)).substr(0, 16);
  return out;
}

Status ReadFull(const ReadFn& read, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    VELNOR_ASSIGN_OR_RETURN(size_t k, read(buf + got, n - got));
    if (k == 0) return Fail(Error(got == 0 ? "EOF" : "unexpected EOF"));
    got += k;
  }
  return Ok();
}

std::string ForwardRequest(std::string_view target_id) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("target_id");
  w.String(target_id);
  w.Key("type");
  w.String("FORWARD");
  w.EndObject();
  out.push_back('\n');
  return out;
}

Result<ForwardReply> ReadForwardReply(const ReadFn& read) {
  char head[3];
  // Exactly three bytes are taken first, so after "ok\n" the service bytes that follow stay in the
  // stream.
  VELNOR_RETURN_IF_ERROR(ReadFull(read, head, sizeof(head)));
  ForwardReply reply;
  if (std::string_view(head, 3) == "ok\n") {
    reply.ok = true;
    return reply;
  }
  std::string text(head, 3);
  char chunk[256];
  while (text.size() < kForwardReplyLimit) {
    // The head counts toward the limit: a long refusal reads 3, then at most 256, then at most 253
    // bytes, 512 in all.
    VELNOR_ASSIGN_OR_RETURN(size_t k, read(chunk, std::min(sizeof(chunk), kForwardReplyLimit - text.size())));
    if (k == 0) break;
    text.append(chunk, k);
  }
  reply.refusal = std::string(TrimSpace(text));
  // A stream the relay never spliced must not pass for a connected one.
  if (reply.refusal.empty()) reply.refusal = "empty forward reply";
  return reply;
}

}  // namespace velnor::mesh::wire
