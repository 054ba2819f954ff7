/*
 * Matches requests to handlers by method and path. Handle checks a pattern and files it either
 * under its exact path or in a list of wildcard patterns; a path ending in a slash is also listed
 * as a subtree. ServeHTTP first redirects paths that need cleaning, then tries the exact path, the
 * wildcards, a redirect to the slash form and the subtrees from longest to shortest, and answers
 * 405 or 404 if nothing serves the request. One reader-writer lock guards the tables, and handlers
 * run after it is released.
 */
#include "core/mux.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace velnor::core::http {

namespace {

// Only letters, '-' and '_' pass, so "M-SEARCH" is accepted while a method with a digit is not.
bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    if (!(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z') && c != '-' && c != '_') return false;
  }
  return true;
}

[[noreturn]] void BadPattern(std::string_view pattern, const char* why) {
  // The length is passed along because a string_view need not end in a zero byte.
  std::fprintf(stderr, "mux: pattern \"%.*s\": %s\n", static_cast<int>(pattern.size()), pattern.data(), why);
  std::abort();
}

// The query is added as it was received; only the path part goes through EscapePath, which would
// turn the '?' into %3F.
std::string WithQuery(std::string path, const Request& r) {
  if (!r.raw_query.empty()) {
    path.push_back('?');
    path += r.raw_query;
  }
  return path;
}

}  // namespace

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    // '%' is not on the list, so the input must be an unescaped path: "%20" would come out as
    // "%2520". '?' and '#' are escaped too and can't end the path early.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high half of the byte comes first: a blank is 0x20, giving digits 2 and 0 and so
      // "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

bool IsWildcard(std::string_view seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

// The segments of an absolute path: "/a/b" gives {"a", "b"}, "/a/" gives
// {"a", ""}.
std::vector<std::string_view> Segments(std::string_view path) {
  // The segments are views into the caller's text, which must outlive them. The path must not be
  // empty, since its first character is dropped unchecked; "/" gives one empty segment.
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

void Mux::Handle(std::string_view pattern, Handler handler) {
  if (!handler) BadPattern(pattern, "nil handler");
  std::string_view rest = pattern;
  std::string method;
  auto blank = rest.find_first_of(" \t");
  if (blank != std::string_view::npos) {
    method = std::string(rest.substr(0, blank));
    rest = rest.substr(rest.find_first_not_of(" \t", blank));
    // A pattern that starts with a blank, such as " /x", gives an empty method and is rejected
    // here.
    if (!ValidMethod(method)) BadPattern(pattern, "invalid method");
  }
  if (rest.empty() || rest.front() != '/') BadPattern(pattern, "path must begin with \"/\"");
  std::string path(rest);

  std::vector<std::string> segments;
  bool wildcard = false;
  for (std::string_view seg : Segments(path)) {
    if (seg.find_first_of("{}") != std::string_view::npos) {
      // The first brace after the opening one must be the segment's last character. "{id}" passes
      // (3 == 3), while "{a}{b}" (2 against 5), "x{id}" and "{}" fail.
      if (!IsWildcard(seg) || seg.find_first_of("{}", 1) != seg.size() - 1) BadPattern(pattern, "bad wildcard");
      wildcard = true;
    }
    segments.emplace_back(seg);
  }
  if (wildcard && path.back() == '/') BadPattern(pattern, "a wildcard pattern cannot name a subtree");

  std::unique_lock lock(mu_);
  Entry* e = nullptr;
  bool inserted = false;
  if (wildcard) {
    for (auto& w : wildcards_) {
      // Names count in this comparison: "/a/{x}" and "/a/{y}" are separate entries.
      if (w->segments == segments) e = &w->entry;
    }
    if (e == nullptr) {
      // Each entry has its own allocation, so its address holds when the vector grows. ServeHTTP
      // needs that, as it uses the entry after releasing the lock.
      wildcards_.push_back(std::make_unique<WildcardEntry>(WildcardEntry{std::move(segments), {}}));
      e = &wildcards_.back()->entry;
    }
  } else {
    auto [it, fresh] = entries_.try_emplace(path);
    e = &it->second;
    inserted = fresh;
  }
  if (method.empty()) {
    if (e->any.first) BadPattern(pattern, "registered twice");
    e->any = {std::move(handler), std::string(pattern)};
  } else {
    if (e->by_method.contains(method)) BadPattern(pattern, "registered twice");
    e->by_method[method] = {std::move(handler), std::string(pattern)};
  }
  // Only a path's first pattern lists the subtree; a second method for the same path must not list
  // it again.
  if (inserted && path.back() == '/') {
    subtrees_.push_back(path);
    // Longest first, so "/a/b/" is tried before "/a/". Two different paths of equal length can't
    // both begin the same request path, so their order doesn't matter.
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }
}

// A handler for the exact method wins, then GET's for a HEAD request, then the one registered
// without a method. The result points into e, so e must stay in place while it is used.
const Mux::Route* Mux::Pick(const Entry& e, std::string_view method) {
  if (!e.by_method.empty()) {
    if (auto it = e.by_method.find(method); it != e.by_method.end()) return &it->second;
    if (method == "HEAD") {
      if (auto it = e.by_method.find("GET"); it != e.by_method.end()) return &it->second;
    }
  }
  if (e.any.first) return &e.any;
  return nullptr;
}

// The caller must hold mu_, and the result points into the table.
const Mux::WildcardEntry* Mux::FindWildcard(std::string_view path) const {
  // A CONNECT target is not cleaned and may not be a path at all.
  if (wildcards_.empty() || !path.starts_with('/')) return nullptr;
  std::vector<std::string_view> segs = Segments(path);
  const WildcardEntry* best = nullptr;
  for (const auto& w : wildcards_) {
    if (w->segments.size() != segs.size()) continue;
    bool match = true;
    for (size_t i = 0; match && i < segs.size(); ++i) {
      // A wildcard needs a non-empty segment, so "/v1/" doesn't match "/v1/{id}".
      match = IsWildcard(w->segments[i]) ? !segs[i].empty() : w->segments[i] == segs[i];
    }
    if (!match) continue;
    if (best != nullptr) {
      // The first segment where one is literal and the other is not decides.
      for (size_t i = 0; i < segs.size(); ++i) {
        // For "/a/b", "/a/{x}" beats "/{y}/b" because the first segment already decides. If no
        // segment differs in kind, the pattern registered first stays.
        bool lw = IsWildcard(w->segments[i]), lb = IsWildcard(best->segments[i]);
        if (lw == lb) continue;
        if (!lw) best = w.get();
        break;
      }
    } else {
      best = w.get();
    }
  }
  return best;
}

namespace {

void SetPathValues(Request& r, const std::vector<std::string>& segments) {
  std::vector<std::string_view> segs = Segments(r.path);
  for (size_t i = 0; i < segments.size() && i < segs.size(); ++i) {
    if (IsWildcard(segments[i])) {
      // Cuts off the braces, so "{id}" is stored under "id". The value is copied because segs only
      // views r.path.
      r.path_values[segments[i].substr(1, segments[i].size() - 2)] = std::string(segs[i]);
    }
  }
}

}  // namespace

std::pair<Handler, std::string> Mux::Lookup(std::string_view method, std::string_view path) const {
  std::shared_lock lock(mu_);
  if (auto it = entries_.find(path); it != entries_.end()) {
    // The pair is copied while the lock is held, so the caller can keep it. If this entry lacks
    // the method, the search goes on to the wildcards, which ServeHTTP doesn't do for a path with
    // an exact entry.
    if (auto* p = Pick(it->second, method)) return *p;
  }
  if (const WildcardEntry* w = FindWildcard(path)) {
    if (auto* p = Pick(w->entry, method)) return *p;
  }
  for (const auto& s : subtrees_) {
    if (!path.starts_with(s)) continue;
    // find can't miss, because Handle lists a subtree only after adding its path to entries_.
    if (auto* p = Pick(entries_.find(s)->second, method)) return *p;
  }
  return {nullptr, ""};
}

std::vector<std::string> Mux::Patterns() const {
  std::vector<std::string> out;
  auto add = [&](const Entry& e) {
    if (e.any.first) out.push_back(e.any.second);
    for (const auto& [method, route] : e.by_method) out.push_back(route.second);
  };
  std::shared_lock lock(mu_);
  for (const auto& [path, e] : entries_) add(e);
  for (const auto& w : wildcards_) add(w->entry);
  std::sort(out.begin(), out.end());
  return out;
}

void Mux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.request_uri == "*") {
    w.header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  if (r.method != "CONNECT") {
    std::string clean = CleanPath(r.path);
    if (clean != r.path) {
      Redirect(w, r, WithQuery(EscapePath(clean), r), 301);
      return;
    }
  }

  const Route* route = nullptr;
  const WildcardEntry* wildcard = nullptr;
  std::vector<std::string> allow;
  // Tells 405 from 404: some pattern fits the path, even if none takes the method.
  bool path_matched = false;
  {
    std::shared_lock lock(mu_);
    // Returns true once a route is found, which ends the search. Otherwise it collects the entry's
    // methods for the Allow header, with HEAD added to GET because Pick serves it that way.
    auto consider = [&](const Entry& e) {
      path_matched = true;
      if (const Route* p = Pick(e, r.method)) {
        route = p;
        return true;
      }
      for (const auto& [m, unused] : e.by_method) {
        allow.push_back(m);
        if (m == "GET") allow.push_back("HEAD");
      }
      return false;
    };
    auto exact = entries_.find(r.path);
    bool done = exact != entries_.end() && consider(exact->second);
    if (!done && exact == entries_.end()) {
      wildcard = FindWildcard(r.path);
      done = wildcard != nullptr && consider(wildcard->entry);
      // Cleared so that a subtree route found later doesn't get path values from a wildcard that
      // didn't serve the request.
      if (!done) wildcard = nullptr;
    }
    if (!done && exact == entries_.end() && !path_matched && r.method != "CONNECT") {
      // "/tree" names the subtree "/tree/" when it has no pattern of its own.
      std::string tree = r.path + "/";
      if (entries_.contains(tree)) {
        // Released first, so that writing to the client doesn't hold up Handle.
        lock.unlock();
        Redirect(w, r, WithQuery(EscapePath(tree), r), 301);
        return;
      }
    }
    for (size_t i = 0; !done && i < subtrees_.size(); ++i) {
      const std::string& s = subtrees_[i];
      // A subtree equal to the path was already considered as the exact entry; a second look would
      // only repeat its methods.
      if (s == r.path || !r.path.starts_with(s)) continue;
      done = consider(entries_.find(s)->second);
    }
  }
  // The lock is gone here, but route and wildcard still point into the tables. Code that removes
  // or replaces entries would break this.
  if (route != nullptr) {
    // The pattern and path values are set before the handler runs, so it can read them.
    r.pattern = route->second;
    if (wildcard != nullptr) SetPathValues(r, wildcard->segments);
    route->first(w, r);
    return;
  }
  if (path_matched) {
    std::sort(allow.begin(), allow.end());
    // unique only drops equal neighbours, hence the sort. With both GET and HEAD registered the
    // list holds HEAD twice and comes out as "GET, HEAD".
    allow.erase(std::unique(allow.begin(), allow.end()), allow.end());
    std::string joined;
    for (const auto& m : allow) {
      if (!joined.empty()) joined += ", ";
      joined += m;
    }
    // Set before Error sends the response, or the header would come too late.
    w.header().Set("Allow", joined);
    Error(w, "Method Not Allowed", 405);
    return;
  }
  Error(w, "404 page not found", 404);
}

Handler MuxHandler(std::shared_ptr<Mux> mux) {
  // The closure shares ownership, so the mux lives at least as long as the handler.
  return [mux = std::move(mux)](ResponseWriter& w, Request& r) { mux->ServeHTTP(w, r); };
}

}  // namespace velnor::core::http
