#include "core/mux.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace velnor::core::http {

namespace {

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    if (!(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z') && c != '-' && c != '_') return false;
  }
  return true;
}

[[noreturn]] void BadPattern(std::string_view pattern, const char* why) {
  std::fprintf(stderr, "mux: pattern \"%.*s\": %s\n", static_cast<int>(pattern.size()), pattern.data(), why);
  std::abort();
}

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
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void Mux::Handle(std::string_view pattern, Handler handler) {
  if (!handler) BadPattern(pattern, "nil handler");
  std::string_view rest = pattern;
  std::string method;
  auto blank = rest.find_first_of(" \t");
  if (blank != std::string_view::npos) {
    method = std::string(rest.substr(0, blank));
    rest = rest.substr(rest.find_first_not_of(" \t", blank));
    if (!ValidMethod(method)) BadPattern(pattern, "invalid method");
  }
  if (rest.empty() || rest.front() != '/') BadPattern(pattern, "path must begin with \"/\"");
  std::string path(rest);

  std::unique_lock lock(mu_);
  auto [it, inserted] = entries_.try_emplace(path);
  Entry& e = it->second;
  if (method.empty()) {
    if (e.any) BadPattern(pattern, "registered twice");
    e.any = std::move(handler);
    e.any_pattern = std::string(pattern);
  } else {
    if (e.by_method.contains(method)) BadPattern(pattern, "registered twice");
    e.by_method[method] = {std::move(handler), std::string(pattern)};
  }
  if (inserted && path.back() == '/') {
    subtrees_.push_back(path);
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }
}

const std::pair<Handler, std::string>* Mux::Pick(const Entry& e, std::string_view method,
                                                 std::pair<Handler, std::string>& scratch) {
  if (auto it = e.by_method.find(std::string(method)); it != e.by_method.end()) return &it->second;
  if (method == "HEAD") {
    if (auto it = e.by_method.find("GET"); it != e.by_method.end()) return &it->second;
  }
  if (e.any) {
    scratch = {e.any, e.any_pattern};
    return &scratch;
  }
  return nullptr;
}

std::pair<Handler, std::string> Mux::Lookup(std::string_view method, std::string_view path) const {
  std::shared_lock lock(mu_);
  std::pair<Handler, std::string> scratch;
  if (auto it = entries_.find(path); it != entries_.end()) {
    if (auto* p = Pick(it->second, method, scratch)) return *p;
  }
  for (const auto& s : subtrees_) {
    if (!path.starts_with(s)) continue;
    if (auto* p = Pick(entries_.find(s)->second, method, scratch)) return *p;
  }
  return {nullptr, ""};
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

  Handler handler;
  std::vector<std::string> allow;
  bool path_matched = false;
  {
    std::shared_lock lock(mu_);
    std::pair<Handler, std::string> scratch;
    auto consider = [&](const Entry& e) {
      path_matched = true;
      if (const auto* p = Pick(e, r.method, scratch)) {
        handler = p->first;
        r.pattern = p->second;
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
    if (!done && exact == entries_.end() && r.method != "CONNECT") {
      // "/tree" names the subtree "/tree/" when it has no pattern of its own.
      if (entries_.contains(r.path + "/")) {
        lock.unlock();
        Redirect(w, r, WithQuery(EscapePath(r.path + "/"), r), 301);
        return;
      }
    }
    for (size_t i = 0; !done && i < subtrees_.size(); ++i) {
      const std::string& s = subtrees_[i];
      if (s == r.path || !r.path.starts_with(s)) continue;
      done = consider(entries_.find(s)->second);
    }
  }
  if (handler) {
    handler(w, r);
    return;
  }
  if (path_matched) {
    std::sort(allow.begin(), allow.end());
    allow.erase(std::unique(allow.begin(), allow.end()), allow.end());
    std::string joined;
    for (const auto& m : allow) {
      if (!joined.empty()) joined += ", ";
      joined += m;
    }
    w.header().Set("Allow", joined);
    Error(w, "Method Not Allowed", 405);
    return;
  }
  Error(w, "404 page not found", 404);
}

Handler MuxHandler(std::shared_ptr<Mux> mux) {
  return [mux = std::move(mux)](ResponseWriter& w, Request& r) { mux->ServeHTTP(w, r); };
}

}  // namespace velnor::core::http
