// JSON output with the encoding rules the mesh's programs expect: HTML-safe
// string escapes, invalid UTF-8 as U+FFFD, shortest round-trip floats
// ("1e+21" style outside [1e-6, 1e21)), compact form. Boost.JSON's serializer
// does none of this; its parser is used only for input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// True when no byte of s needs an escape: quoted, s is written as it is.
bool IsPlain(std::string_view s);

// A streaming writer that places commas and colons. Not thread-safe.
class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  // An object key; the next value belongs to it.
  void Key(std::string_view key);
  // Key for a key known to be plain (IsPlain): a field table's names.
  void PlainKey(std::string_view key);
  void String(std::string_view s) {
    Sep();
    AppendQuoted(*out_, s);
  }
  void Int(int64_t v);
  void Uint(uint64_t v);
  // NaN and infinities mark the writer failed and write null in their place.
  void Double(double v);
  void Float(float v);
  void Bool(bool v) {
    Sep();
    out_->append(v ? "true" : "false");
  }
  void Null() {
    Sep();
    out_->append("null");
  }
  // A value that is already valid compact JSON.
  void Raw(std::string_view json) {
    Sep();
    out_->append(json);
  }

  // False after a value that JSON cannot carry was written.
  bool ok() const { return ok_; }
  void Fail() { ok_ = false; }
  std::string* out() { return out_; }

 private:
  // A comma goes before every value of an object or array but its first,
  // and never between a key and its value.
  void Sep() {
    if (comma_) out_->push_back(',');
    comma_ = depth_ > 0;
  }
  void Open(char c) {
    Sep();
    out_->push_back(c);
    depth_++;
    comma_ = false;
  }
  void Close(char c) {
    out_->push_back(c);
    depth_--;
    comma_ = depth_ > 0;
  }
  // Int and Uint: the comma and the digits in one append.
  template <typename Integer>
  void Integral(Integer v);

  std::string* out_;
  int depth_ = 0;
  bool comma_ = false;
  bool ok_ = true;
};

}  // namespace velnor::json
