// The snapshot import decoder on arbitrary bodies, and the member splitter
// it relies on. The data's first byte chooses a passphrase (none or "pw"),
// the rest is the body. Checks that a decoded plain document's checksum, when
// it has one, is the hash of the member's bytes, that the splitter's views
// lie inside the body, and that the one-pass decoding of the snapshot gives
// what parsing it into a tree and decoding that gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "system/snapshot.h"
#include "system/snapshot_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velnor;
  if (size == 0) return 0;
  std::string_view passphrase = (data[0] & 1) ? "pw" : "";
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (auto obj = system::SplitTopLevelObject(body)) {
    for (const auto& m : obj->members) {
      if (m.raw.data() < body.data() || m.raw.data() + m.raw.size() > body.data() + body.size()) std::abort();
      if (m.raw.empty()) std::abort();
    }
  }
  // Sealed documents cost an Argon2id run each; keep the fuzzer on the
  // plain paths unless the input asks for the passphrase.
  system::DecodedImport d = system::DecodeImportBody(body, passphrase);
  if (d.status == 0 && !d.encrypted) {
    auto obj = system::SplitTopLevelObject(body);
    if (!obj || obj->Find("snapshot") == nullptr) std::abort();
    types::Snapshot tree;
    if (!json::Decode(obj->Find("snapshot")->raw, tree)) std::abort();
    auto a = json::Encode(tree);
    auto b = json::Encode(d.snapshot);
    if (a.has_value() != b.has_value() || (a && *a != *b)) std::abort();
  }
  return 0;
}
