// The request multiplexer: a route table of path patterns.
//
// A pattern is "[METHOD ]PATH". A PATH ending in "/" names a subtree (it
// matches every path below it); any other PATH matches only itself. A
// segment written "{name}" is a wildcard: it matches exactly one non-empty
// segment, whose value the handler finds in r.path_values[name]. An exact
// pattern beats a wildcard one, a wildcard one beats every subtree, and of
// two wildcard patterns the one with the earlier literal segment wins; of
// two subtrees the longer wins. A request for a subtree's root without its
// slash ("/v1/nodes" for "/v1/nodes/") is redirected with 301 unless that
// exact path has its own pattern. Request paths that are not clean ("//a",
// "/a/../b") are redirected with 301 to their clean form. With a METHOD only
// that method is served ("GET" also serves "HEAD"); a path whose patterns
// all name other methods gets 405 with an "Allow" header. Unmatched paths get
// 404 "404 page not found".
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"

namespace velnor::core::http {

class Mux {
 public:
  Mux() = default;
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Registers handler under pattern. An empty, malformed or already
  // registered pattern is a programming error and aborts. Safe to call
  // while requests are served.
  void Handle(std::string_view pattern, Handler handler);

  // Dispatches r to the matching handler, setting r.pattern. Thread-safe.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // The handler and pattern that would serve method and path, without
  // redirects; {nullptr, ""} when none.
  std::pair<Handler, std::string> Lookup(std::string_view method, std::string_view path) const;

  // Every registered pattern, sorted (for tools that walk the table).
  std::vector<std::string> Patterns() const;

 private:
  // A handler and the pattern it was registered under. Routes are never
  // removed or replaced, so pointers to them stay valid once the lock is
  // released.
  using Route = std::pair<Handler, std::string>;
  struct Entry {
    Route any;
    std::map<std::string, Route, std::less<>> by_method;
  };
  struct WildcardEntry {
    std::vector<std::string> segments;  // "{name}" for a wildcard
    Entry entry;
  };
  // The route of e for method, or nullptr.
  static const Route* Pick(const Entry& e, std::string_view method);
  // The most specific wildcard entry matching path, or nullptr.
  const WildcardEntry* FindWildcard(std::string_view path) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::vector<std::unique_ptr<WildcardEntry>> wildcards_;
  // Subtree paths, longest first.
  std::vector<std::string> subtrees_;
};

// A handler that dispatches through mux (which must outlive it).
Handler MuxHandler(std::shared_ptr<Mux> mux);

// Path escaping for Location headers: keeps unreserved characters and the
// sub-delimiters that may appear in a path, escapes the rest.
std::string EscapePath(std::string_view path);

}  // namespace velnor::core::http
