// JSON output with the encoding rules the mesh's programs expect: HTML-safe
// string escapes, invalid UTF-8 as U+FFFD, shortest round-trip floats
// ("1e+21" style outside [1e-6, 1e21)), compact form. Boost.JSON's serializer
// does none of this; its parser is used only for input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::json {

// Appends s as a quoted JSON string.
void AppendQuoted(std::string& out, std::string_view s);
// Appends the shortest form of v; false (nothing appended) for NaN and
// infinities, which JSON cannot carry.
bool AppendDouble(std::string& out, double v);
bool AppendFloat(std::string& out, float v);
// Same as AppendDouble into buf (room for 32 bytes); returns the end, or
// nullptr (nothing written) for NaN and infinities.
char* WriteDouble(char* buf, double v);

// A streaming writer that places commas and colons. Not thread-safe.
class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}

  void BeginObject() { Sep(); out_->push_back('{'); first_.push_back(true); }
  void EndObject() { out_->push_back('}'); first_.pop_back(); }
  void BeginArray() { Sep(); out_->push_back('['); first_.push_back(true); }
  void EndArray() { out_->push_back(']'); first_.pop_back(); }
  // An object key; the next value belongs to it.
  void Key(std::string_view key) {
    Sep();
    AppendQuoted(*out_, key);
    out_->push_back(':');
    after_key_ = true;
  }
  void String(std::string_view s) { Sep(); AppendQuoted(*out_, s); }
  void Int(int64_t v);
  void Uint(uint64_t v);
  // NaN and infinities mark the writer failed and write null in their place.
  void Double(double v);
  void Float(float v);
  void Bool(bool v) { Sep(); out_->append(v ? "true" : "false"); }
  void Null() { Sep(); out_->append("null"); }
  // A value that is already valid compact JSON.
  void Raw(std::string_view json) { Sep(); out_->append(json); }

  // False after a value that JSON cannot carry was written.
  bool ok() const { return ok_; }
  void Fail() { ok_ = false; }
  std::string* out() { return out_; }

 private:
  void Sep() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_.empty()) {
      if (first_.back()) first_.back() = false;
      else out_->push_back(',');
    }
  }

  std::string* out_;
  std::vector<bool> first_;
  bool after_key_ = false;
  bool ok_ = true;
};

}  // namespace velnor::json
