/*
 * Checks the stream-opening formats byte for byte. Script plays the far end of a stream: it hands
 * ReadForwardReply a fixed text in small or large pieces, then ends or fails, and its position
 * shows how much was consumed.
 */
#include "mesh/wire.h"

#include <gtest/gtest.h>

#include "core/crypto.h"

namespace velnor::mesh::wire {
namespace {

// Reads from a fixed text in pieces of at most `piece` bytes, then ends or
// fails.
struct Script {
  std::string data;
  size_t piece = 1 << 20;
  // Takes effect once data is used up: "refused, then" is delivered whole before the error, and
  // the reply still fails.
  bool fail_at_end = false;
  size_t pos = 0;
  // The function points at this Script, so the Script must outlive it; in return the test can read
  // pos afterwards.
  ReadFn Fn() {
    return [this](char* buf, size_t n) -> Result<size_t> {
      if (pos == data.size()) {
        if (fail_at_end) return Fail("connection reset");
        return size_t{0};
      }
      size_t k = std::min({n, piece, data.size() - pos});
      data.copy(buf, k, pos);
      pos += k;
      return k;
    };
  }
};

TEST(WireTest, ForwardReplies) {
  std::string long_refusal = "x" + std::string(2000, 'y');
  struct Case {
    std::string reply;
    size_t piece;
    bool fail_at_end;
    bool ok;
    std::string refusal_or_error;
  } cases[] = {
      {"ok\n", 1 << 20, false, true, ""},
      {"ok\nservice bytes", 1, false, true, ""},
      {"target not found\n", 1 << 20, false, false, "target not found"},
      {"  target disconnected  \n", 3, false, false, "target disconnected"},
      {long_refusal, 1 << 20, false, false, long_refusal.substr(0, 512)},
      {"   ", 1 << 20, false, false, "empty forward reply"},  // never a success
      {"ok ", 1 << 20, false, false, "ok"},
      {"ok", 1 << 20, false, false, "error: unexpected EOF"},
      {"", 1 << 20, false, false, "error: EOF"},
      {"refused, then", 1 << 20, true, false, "error: connection reset"},
  };
  for (const auto& c : cases) {
    Script s{c.reply, c.piece, c.fail_at_end};
    auto r = ReadForwardReply(s.Fn());
    // The prefix marks an expected failure and is seven characters long, hence substr(7) for the
    // bare message.
    if (c.refusal_or_error.starts_with("error: ")) {
      ASSERT_FALSE(r.has_value()) << c.reply;
      EXPECT_EQ(r.error().message(), c.refusal_or_error.substr(7));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.reply << ": " << r.error().message();
    EXPECT_EQ(r->ok, c.ok) << c.reply;
    EXPECT_EQ(r->refusal, c.refusal_or_error) << c.reply;
  }
  // A reply never reads past its limit: the bytes after 512 stay unread.
  Script s{long_refusal};
  // The text has 2001 bytes, so a missing limit would show in pos.
  ASSERT_TRUE(ReadForwardReply(s.Fn()).has_value());
  EXPECT_EQ(s.pos, kForwardReplyLimit);
}

TEST(WireTest, RequestAndHeaderBytes) {
  EXPECT_EQ(ForwardRequest("node-7"), "{\"target_id\":\"node-7\",\"type\":\"FORWARD\"}\n");
  EXPECT_EQ(ForwardRequest("a<b>&\"c"), "{\"target_id\":\"a\\u003cb\\u003e\\u0026\\\"c\",\"type\":\"FORWARD\"}\n");
  std::string h = ServiceHeader("  velnor.remote-ssh:node-7 ");
  // Asserted first, since the checks below index into the header.
  ASSERT_EQ(h.size(), kServiceHeaderSize);
  EXPECT_EQ(h[0], '\x01');
  // Hashing the bare id shows that the surrounding spaces were dropped before the digest.
  EXPECT_EQ(h.substr(1), core::SHA256("velnor.remote-ssh:node-7").substr(0, 16));
}

}  // namespace
}  // namespace velnor::mesh::wire
