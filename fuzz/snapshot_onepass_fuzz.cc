// The start-up's one-pass reading of a stored snapshot beside parsing it
// into a tree and decoding that: on any document both accept or both
// refuse, with the same error, and what they accept encodes to the same
// bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_stream.h"
#include "store/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velnor::store::StoreSnapshot;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  StoreSnapshot tree;
  auto tree_st = velnor::json::Decode(text, tree);
  StoreSnapshot one;
  auto one_st = velnor::json::stream::DecodeOnePass(text, one);
  if (tree_st.has_value() != one_st.has_value()) __builtin_trap();
  if (!tree_st) {
    if (tree_st.error().message() != one_st.error().message()) __builtin_trap();
    return 0;
  }
  auto a = velnor::json::Encode(tree);
  auto b = velnor::json::Encode(one);
  if (a.has_value() != b.has_value() || (a && *a != *b)) __builtin_trap();
  return 0;
}
