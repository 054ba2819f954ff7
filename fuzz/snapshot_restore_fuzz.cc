// The start-up restore of the state snapshot on any stored row (damaged,
// truncated, newer or hand-edited). Whatever the restore accepts becomes
// the memory state; the snapshot then taken of that state must be
// writable, and the written document must restore again to the same bytes.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/log.h"
#include "store/hybrid_store.h"
#include "store/snapshot.h"

namespace {

class NullSink : public velnor::core::LogSink {
 public:
  void Write(std::string_view) override {}
};

velnor::store::HybridStore& Store() {
  // Kept for the process's life: the fuzzer never returns.
  static const auto* store = [] {
    char dir[] = "/tmp/velnor_snapshot_fuzz_XXXXXX";
    if (mkdtemp(dir) == nullptr) __builtin_trap();
    static NullSink sink;
    velnor::store::HybridStoreConfig c;
    c.sqlite_path = std::string(dir) + "/store.db";
    c.logger = std::make_shared<velnor::core::Logger>("fuzz", &sink);
    auto s = velnor::store::NewHybridStore(std::move(c));
    if (!s) __builtin_trap();
    return new std::shared_ptr<velnor::store::HybridStore>(std::move(*s));
  }();
  return **store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velnor::store;
  HybridStore& store = Store();
  auto snap = DecodeStoredSnapshot(store, std::string_view(reinterpret_cast<const char*>(data), size));
  if (!snap) return 0;
  StoreSnapshot taken;
  {
    std::unique_lock lock(store.mu());
    LoadSnapshotLocked(store, *snap);
    taken = SnapshotLocked(store, velnor::Context::Background());
  }
  auto written = EncodeSnapshotForStorage(store, taken);
  if (!written) __builtin_trap();  // an accepted document must be writable
  auto again = DecodeStoredSnapshot(store, *written);
  if (!again) __builtin_trap();  // and must restore after the next start
  auto rewritten = EncodeSnapshotForStorage(store, *again);
  if (!rewritten || *rewritten != *written) __builtin_trap();
  return 0;
}
