// The URL of database dbname on the server of url: the benchmarks' own
// throwaway databases sit beside the test server's, with its options.
#pragma once

#include <string>
#include <string_view>

namespace velnor::bench {

inline std::string DatabaseURLBeside(std::string_view url, std::string_view dbname) {
  size_t slash = url.rfind('/');
  size_t q = url.find('?', slash);
  std::string out(url.substr(0, slash + 1));
  out += dbname;
  if (q != std::string_view::npos) out += url.substr(q);
  return out;
}

}  // namespace velnor::bench
