// What the handler fuzz targets share: a request body over a string, a
// response writer that keeps only the status, and the fuzz data cut into
// fields at NUL bytes.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"

namespace velnor::fuzz {

class StringBody : public core::http::Body {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  size_t Read(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

class StatusRecorder : public core::http::ResponseWriter {
 public:
  core::http::Header& header() override { return h_; }
  void WriteHeader(int status) override {
    if (code == 0) code = status;
  }
  size_t Write(std::string_view d) override {
    if (code == 0) code = 200;
    return d.size();
  }
  void Flush() override {}
  std::shared_ptr<core::http::ResponseStream> Detach() override { return nullptr; }
  int code = 0;

 private:
  core::http::Header h_;
};

// The first n fields of in, cut at NUL bytes (the last takes the rest;
// missing ones are empty).
inline std::vector<std::string> Fields(std::string_view in, size_t n) {
  std::vector<std::string> out;
  while (out.size() + 1 < n) {
    size_t z = in.find('\0');
    if (z == std::string_view::npos) break;
    out.emplace_back(in.substr(0, z));
    in.remove_prefix(z + 1);
  }
  out.emplace_back(in);
  out.resize(n);
  return out;
}

}  // namespace velnor::fuzz
