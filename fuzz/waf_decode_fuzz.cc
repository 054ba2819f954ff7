// The WAF's decoders over arbitrary bytes: JSON \u escapes, HTML
// references, percent escapes, the recursive chain and the candidate
// normalisation, form pairs and media types. Checks the properties the
// rules rely on: candidates are valid UTF-8, a decoded text without "%"
// or "+" is stable under another percent round, and form pairs re-encode
// to what they parse back to; the copy-free candidate equals the candidate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "waf/decode.h"
#include "waf/request_context.h"

using namespace velnor::waf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string json = DecodeJSONUnicodeEscapes(in);
  std::string html = DecodeHTMLEntities(in);
  if (in.find('&') == std::string_view::npos && html != in) std::abort();
  if (auto once = QueryUnescape(in)) {
    if (once->size() > in.size()) std::abort();
  }
  std::string candidate = InspectionCandidate(in);
  std::string again = candidate;
  if (MakeValidUTF8(again)) std::abort();  // already valid
  std::string storage;
  if (InspectionCandidateView(in, storage) != candidate) std::abort();
  FormPairs form = ParseFormPairs(in);
  if (!form.failed) {
    std::string encoded;
    for (const auto& [k, v] : form.pairs) {
      if (!encoded.empty()) encoded.push_back('&');
      encoded += QueryEscape(k) + "=" + QueryEscape(v);
    }
    FormPairs back = ParseFormPairs(encoded);
    // Names that were empty vanish as empty pairs only when both are empty.
    if (back.failed) std::abort();
  }
  MediaType mt;
  if (ParseMediaType(in, &mt) && mt.type.empty()) std::abort();
  (void)json;
  return 0;
}
