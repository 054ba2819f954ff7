// JSON forms of records through field tables.
//
// Each record declares its JSON form once, next to its definition:
//
//   struct Peer { std::string id; json::List<std::string> endpoints; Time seen; };
//   VELNOR_JSON(Peer,
//       F("id", &Peer::id),
//       F("endpoints", &Peer::endpoints, kOmitEmpty),
//       F("last_seen", &Peer::seen));
//
// and Encode/Decode walk that table. Output follows json_writer.h. Decoding
// follows one set of rules everywhere: keys match exactly first, then without
// regard to ASCII case; unknown keys are ignored unless strict; null leaves a
// plain field as it was and resets optionals, lists and maps; one value is
// read and trailing bytes are ignored.
//
// Member types understood: std::string, bool, integers, double, float, Time
// (RFC 3339 text), Duration (integer nanoseconds), List<T>, std::vector<T>,
// Map<V>, std::map<std::string, V>, std::optional<T> and Boxed<T> (alike),
// RawMessage, Value (any JSON), Bytes (base64), records with a field table,
// and types with members `void WriteJson(Writer&) const` / `Status
// ReadJson(const Value&)`.
#pragma once

#include <concepts>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "base/boxed.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/time.h"

namespace velnor::json {

using Value = boost::json::value;

// A list that remembers whether it was ever set: a never-set empty list is
// written as null, a set empty list (List::Empty(), decoded [], or assigned
// from a vector) as [].
template <typename T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List() = default;
  List(const std::vector<T>& v) : std::vector<T>(v), set_(true) {}
  List(std::vector<T>&& v) : std::vector<T>(std::move(v)), set_(true) {}
  static List Empty() {
    List l;
    l.set_ = true;
    return l;
  }
  bool IsNull() const { return !set_ && this->empty(); }
  void SetNull() {
    this->clear();
    set_ = false;
  }
  void MarkSet() { set_ = true; }

 private:
  bool set_ = false;
};

// A string-keyed map with the same never-set rule as List.
template <typename V>
class Map : public std::map<std::string, V, std::less<>> {
 public:
  using Base = std::map<std::string, V, std::less<>>;
  using Base::Base;
  Map() = default;
  static Map Empty() {
    Map m;
    m.set_ = true;
    return m;
  }
  bool IsNull() const { return !set_ && this->empty(); }
  void SetNull() {
    this->clear();
    set_ = false;
  }
  void MarkSet() { set_ = true; }

 private:
  bool set_ = false;
};

// Already-encoded JSON kept as text; empty means null.
struct RawMessage {
  std::string text;
  bool operator==(const RawMessage&) const = default;
};

// A byte string written as standard base64.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

enum FieldFlags : unsigned {
  kNoFlags = 0,
  kOmitEmpty = 1u << 0,    // left out when empty
  kNeverWritten = 1u << 1, // exists only in memory and rows: never encoded or decoded
  kInline = 1u << 2,       // the member's own fields appear in this object
  kReadOnly = 1u << 3,     // written, ignored when decoding
};

template <typename C, typename M>
struct Field {
  std::string_view key;
  M C::*member;
  unsigned flags;
};

template <typename C, typename M>
constexpr Field<C, M> F(std::string_view key, M C::*member, unsigned flags = kNoFlags) {
  return Field<C, M>{key, member, flags};
}
template <typename C, typename M>
constexpr Field<C, M> Inline(M C::*member) {
  return Field<C, M>{"", member, kInline};
}
template <typename... Fs>
constexpr std::tuple<Fs...> Fields(Fs... fs) {
  return std::tuple<Fs...>{fs...};
}

template <typename T>
struct Tag {};

struct DecodeOptions {
  bool disallow_unknown_fields = false;
};

}  // namespace velnor::json

// Declares the field table of Type; use at namespace scope in Type's namespace.
// A template, with Type renamed to its parameter inside, so that a source
// pays for a table only when it encodes or decodes that record: parsing
// every table of every included header cost most of many compiles.
#define VELNOR_JSON(Type, ...)                                               \
  template <::std::same_as<Type> VelnorJsonSelf>                             \
  [[maybe_unused]] auto VelnorJsonFields(::velnor::json::Tag<VelnorJsonSelf>) { \
    using Type = VelnorJsonSelf;                                             \
    using ::velnor::json::F;                                                 \
    using ::velnor::json::Inline;                                            \
    using ::velnor::json::kOmitEmpty;                                        \
    using ::velnor::json::kNeverWritten;                                     \
    using ::velnor::json::kReadOnly;                                         \
    return ::velnor::json::Fields(__VA_ARGS__);                              \
  }

// VELNOR_JSON_SHARED declares the table as VELNOR_JSON does, and the
// record's encoder and decoder as plain functions defined once by
// VELNOR_JSON_DEFINE(Type) in one source of the record's area. For records
// that many areas encode: a large record's codec was much of the compile of
// each source that used it, and every such source paid for it again.
#define VELNOR_JSON_SHARED(Type, ...)                                         \
  VELNOR_JSON(Type, __VA_ARGS__)                                             \
  void VelnorJsonWrite(::velnor::json::Tag<Type>, ::velnor::json::Writer& w, const Type& v); \
  ::velnor::Status VelnorJsonRead(::velnor::json::Tag<Type>, const ::velnor::json::Value& v, Type& out, \
                                  const ::velnor::json::DecodeOptions& opt, ::std::string_view field);

// Defines what VELNOR_JSON_SHARED declared; use in Type's namespace.
#define VELNOR_JSON_DEFINE(Type)                                              \
  void VelnorJsonWrite(::velnor::json::Tag<Type>, ::velnor::json::Writer& w, const Type& v) { \
    ::velnor::json::detail::WriteRecord(w, v);                                \
  }                                                                          \
  ::velnor::Status VelnorJsonRead(::velnor::json::Tag<Type>, const ::velnor::json::Value& v, Type& out, \
                                  const ::velnor::json::DecodeOptions& opt, ::std::string_view field) { \
    return ::velnor::json::detail::ReadRecord(v, out, opt, field);            \
  }

namespace velnor::json {

template <typename T>
concept Record = requires { VelnorJsonFields(Tag<T>{}); };

// A record whose codec is compiled once (VELNOR_JSON_SHARED). The tag keeps
// a record derived from a shared one from taking its base's codec.
template <typename T>
concept SharedRecord = Record<T> && requires(Writer& w, const T& v, T& m, const Value& jv, const DecodeOptions& o) {
  VelnorJsonWrite(Tag<T>{}, w, v);
  { VelnorJsonRead(Tag<T>{}, jv, m, o, std::string_view()) } -> std::same_as<Status>;
};

template <typename T>
concept CustomJson = requires(const T& t, T& m, Writer& w, const Value& v) {
  t.WriteJson(w);
  { m.ReadJson(v) } -> std::same_as<Status>;
};

namespace detail {
template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T> struct IsOptional<Boxed<T>> : std::true_type {};
template <typename T> struct IsList : std::false_type {};
template <typename T> struct IsList<List<T>> : std::true_type {};
template <typename T> struct IsVector : std::false_type {};
template <typename T, typename A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T> struct IsMap : std::false_type {};
template <typename V> struct IsMap<Map<V>> : std::true_type {};
template <typename V, typename C> struct IsMap<std::map<std::string, V, C>> : std::true_type {};
template <typename T> inline constexpr bool kIsInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

std::string Base64Std(std::string_view data);
Result<std::string> UnBase64Std(std::string_view text);
// Writes a parsed value with sorted object keys and the output number forms.
void WriteValue(Writer& w, const Value& v);
// "string", "number", "object", ... for messages.
const char* KindName(const Value& v);
Error TypeError(const Value& v, std::string_view field, std::string_view want);
std::string SanitizeUtf8(std::string_view s);
}  // namespace detail

// ------------------------------------------------------------------ empty

template <typename T>
class SharedList;
namespace detail {
template <typename T> struct IsSharedList : std::false_type {};
template <typename T> struct IsSharedList<SharedList<T>> : std::true_type {};
}  // namespace detail

template <typename T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (detail::kIsInteger<T> || std::is_floating_point_v<T>) return v == 0;
  else if constexpr (std::is_same_v<T, Duration>) return v.count() == 0;
  else if constexpr (detail::IsOptional<T>::value) return !v.has_value();
  else if constexpr (detail::IsList<T>::value || detail::IsVector<T>::value || detail::IsMap<T>::value ||
                     detail::IsSharedList<T>::value)
    return v.empty();
  else if constexpr (std::is_same_v<T, RawMessage>) return v.text.empty();
  else if constexpr (std::is_same_v<T, Bytes>) return v.data.empty();
  else if constexpr (std::is_same_v<T, Value>) return v.is_null();
  else return false;  // records and times are never empty
}

// ----------------------------------------------------------------- encode

template <typename T>
void Write(Writer& w, const T& v);

template <Record T>
void WriteFields(Writer& w, const T& v);

template <typename C, typename M>
void WriteField(Writer& w, const C& obj, const Field<C, M>& f, bool plain_key) {
  if (f.flags & kNeverWritten) return;
  const M& m = obj.*f.member;
  if (f.flags & kInline) {
    if constexpr (Record<M>) WriteFields(w, m);
    return;
  }
  if ((f.flags & kOmitEmpty) && IsEmptyValue(m)) return;
  if (plain_key) w.PlainKey(f.key);
  else w.Key(f.key);
  Write(w, m);
}

template <Record T>
void WriteFields(Writer& w, const T& v) {
  static const auto fields = VelnorJsonFields(Tag<T>{});
  // Checked once per record rather than at every write.
  static const bool plain_keys = std::apply([](const auto&... f) { return (IsPlain(f.key) && ...); }, fields);
  std::apply([&](const auto&... f) { (WriteField(w, v, f, plain_keys), ...); }, fields);
}

namespace detail {
template <Record T>
void WriteRecord(Writer& w, const T& v) {
  w.BeginObject();
  WriteFields(w, v);
  w.EndObject();
}
}  // namespace detail

template <typename T>
void Write(Writer& w, const T& v) {
  if constexpr (CustomJson<T>) {
    v.WriteJson(w);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, const char*>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (detail::kIsInteger<T>) {
    if constexpr (std::is_signed_v<T>) w.Int(static_cast<int64_t>(v));
    else w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Duration>) {
    w.Int(v.count());
  } else if constexpr (std::is_same_v<T, Time>) {
    char buf[Time::kRFC3339NanoMax + 2];
    if (char* end = v.AppendRFC3339Nano(buf + 1)) {
      buf[0] = '"';
      *end++ = '"';
      w.Raw(std::string_view(buf, static_cast<size_t>(end - buf)));
    } else {
      // Years outside 0..9999 have no RFC 3339 form.
      w.Fail();
      w.Null();
    }
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) Write(w, *v);
    else w.Null();
  } else if constexpr (detail::IsSharedList<T>::value) {
    Write(w, v.get());
  } else if constexpr (detail::IsList<T>::value || detail::IsVector<T>::value) {
    if constexpr (detail::IsList<T>::value) {
      if (v.IsNull()) {
        w.Null();
        return;
      }
    }
    w.BeginArray();
    for (const auto& e : v) Write(w, e);
    w.EndArray();
  } else if constexpr (detail::IsMap<T>::value) {
    if constexpr (requires { v.IsNull(); }) {
      if (v.IsNull()) {
        w.Null();
        return;
      }
    }
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Write(w, e);
    }
    w.EndObject();
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    if (v.text.empty()) w.Null();
    else w.Raw(v.text);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.String(detail::Base64Std(v.data));
  } else if constexpr (std::is_same_v<T, Value>) {
    detail::WriteValue(w, v);
  } else if constexpr (SharedRecord<T>) {
    VelnorJsonWrite(Tag<T>{}, w, v);
  } else if constexpr (Record<T>) {
    detail::WriteRecord(w, v);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// Compact JSON of v; fails for values JSON cannot carry (NaN, infinities,
// times outside years 0 to 9999).
template <typename T>
Result<std::string> Encode(const T& v) {
  std::string out;
  Writer w(&out);
  Write(w, v);
  if (!w.ok()) return Fail("json: unsupported value");
  return out;
}

// ----------------------------------------------------------------- decode

// Parses the first JSON value of text; trailing bytes are ignored. Numbers
// are read exactly (shortest round trip); invalid UTF-8 in strings is kept
// and replaced when decoded into a field.
Result<Value> Parse(std::string_view text);

template <typename T>
Status Read(const Value& v, T& out, const DecodeOptions& opt, std::string_view field);

template <Record T>
bool ReadKey(T& obj, std::string_view key, const Value& v, const DecodeOptions& opt, bool fold, Status& st);

template <typename C, typename M>
bool ReadFieldKey(C& obj, const Field<C, M>& f, std::string_view key, const Value& v, const DecodeOptions& opt,
                  bool fold, Status& st) {
  if (f.flags & kNeverWritten) return false;
  if (f.flags & kInline) {
    if constexpr (Record<M>) return ReadKey(obj.*f.member, key, v, opt, fold, st);
    return false;
  }
  if (fold ? !EqualFoldAscii(f.key, key) : f.key != key) return false;
  if (f.flags & kReadOnly) return true;
  st = Read(v, obj.*f.member, opt, f.key);
  return true;
}

template <Record T>
bool ReadKey(T& obj, std::string_view key, const Value& v, const DecodeOptions& opt, bool fold, Status& st) {
  static const auto fields = VelnorJsonFields(Tag<T>{});
  bool found = false;
  std::apply([&](const auto&... f) { ((found || (found = ReadFieldKey(obj, f, key, v, opt, fold, st))), ...); },
             fields);
  return found;
}

namespace detail {
// A non-null value into a record.
template <Record T>
Status ReadRecord(const Value& v, T& out, const DecodeOptions& opt, std::string_view field) {
  if (!v.is_object()) return Fail(TypeError(v, field, "object"));
  for (const auto& kv : v.get_object()) {
    std::string_view key = kv.key();
    Status st = Ok();
    bool found = ReadKey(out, key, kv.value(), opt, false, st) || ReadKey(out, key, kv.value(), opt, true, st);
    if (!st) return st;
    if (!found && opt.disallow_unknown_fields) {
      return Fail("json: unknown field \"" + std::string(key) + "\"");
    }
  }
  return Ok();
}
}  // namespace detail

template <typename T>
Status Read(const Value& v, T& out, const DecodeOptions& opt, std::string_view field) {
  if constexpr (detail::IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return Ok();
    }
    if (!out) out.emplace();
    return Read(v, *out, opt, field);
  } else if constexpr (detail::IsSharedList<T>::value) {
    typename T::Plain list;
    VELNOR_RETURN_IF_ERROR(Read(v, list, opt, field));
    out = T(std::move(list));
    return Ok();
  } else if constexpr (detail::IsList<T>::value || detail::IsVector<T>::value) {
    if (v.is_null()) {
      if constexpr (detail::IsList<T>::value) out.SetNull();
      else out.clear();
      return Ok();
    }
    if (!v.is_array()) return Fail(detail::TypeError(v, field, "array"));
    const auto& arr = v.get_array();
    T fresh;
    if constexpr (detail::IsList<T>::value) fresh.MarkSet();
    fresh.resize(arr.size());
    for (size_t i = 0; i < arr.size(); i++) {
      VELNOR_RETURN_IF_ERROR(Read(arr[i], fresh[i], opt, field));
    }
    out = std::move(fresh);
    return Ok();
  } else if constexpr (detail::IsMap<T>::value) {
    if (v.is_null()) {
      if constexpr (requires { out.SetNull(); }) out.SetNull();
      else out.clear();
      return Ok();
    }
    if (!v.is_object()) return Fail(detail::TypeError(v, field, "object"));
    if constexpr (requires { out.MarkSet(); }) out.MarkSet();
    for (const auto& kv : v.get_object()) {
      auto& slot = out[detail::SanitizeUtf8(kv.key())];
      VELNOR_RETURN_IF_ERROR(Read(kv.value(), slot, opt, field));
    }
    return Ok();
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return Ok();
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    std::string text;
    Writer w(&text);
    detail::WriteValue(w, v);
    out.text = std::move(text);
    return Ok();
  } else {
    if (v.is_null()) return Ok();  // null leaves plain values as they were
    if constexpr (CustomJson<T>) {
      return out.ReadJson(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return Fail(detail::TypeError(v, field, "string"));
      out = detail::SanitizeUtf8(v.get_string());
      return Ok();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) return Fail(detail::TypeError(v, field, "bool"));
      out = v.get_bool();
      return Ok();
    } else if constexpr (detail::kIsInteger<T> || std::is_same_v<T, Duration>) {
      using I = std::conditional_t<std::is_same_v<T, Duration>, int64_t, T>;
      I r{};
      bool ok = false;
      if (v.is_int64()) {
        int64_t x = v.get_int64();
        if constexpr (std::is_signed_v<I>) ok = x >= std::numeric_limits<I>::min() && x <= std::numeric_limits<I>::max();
        else ok = x >= 0 && static_cast<uint64_t>(x) <= std::numeric_limits<I>::max();
        r = static_cast<I>(x);
      } else if (v.is_uint64()) {
        uint64_t x = v.get_uint64();
        ok = x <= static_cast<uint64_t>(std::numeric_limits<I>::max());
        r = static_cast<I>(x);
      } else if (!v.is_double()) {
        return Fail(detail::TypeError(v, field, "integer"));
      }
      if (!ok) return Fail(detail::TypeError(v, field, "integer"));
      if constexpr (std::is_same_v<T, Duration>) out = Duration::Nanoseconds(r);
      else out = r;
      return Ok();
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return Fail(detail::TypeError(v, field, "number"));
      out = static_cast<T>(v.to_number<double>());
      return Ok();
    } else if constexpr (std::is_same_v<T, Time>) {
      if (!v.is_string()) return Fail(detail::TypeError(v, field, "time"));
      auto t = ParseRFC3339(std::string_view(v.get_string()));
      if (!t) return Fail(t.error());
      out = *t;
      return Ok();
    } else if constexpr (std::is_same_v<T, Bytes>) {
      if (!v.is_string()) return Fail(detail::TypeError(v, field, "string"));
      auto b = detail::UnBase64Std(std::string_view(v.get_string()));
      if (!b) return Fail(b.error());
      out.data = std::move(*b);
      return Ok();
    } else if constexpr (SharedRecord<T>) {
      return VelnorJsonRead(Tag<T>{}, v, out, opt, field);
    } else if constexpr (Record<T>) {
      return detail::ReadRecord(v, out, opt, field);
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form");
    }
  }
}

// Decodes a parsed value into out (fields absent from the JSON keep their
// values).
template <typename T>
Status FromValue(const Value& v, T& out, const DecodeOptions& opt = {}) {
  return Read(v, out, opt, "");
}

// Parses the first JSON value of text and decodes it into out.
template <typename T>
Status Decode(std::string_view text, T& out, const DecodeOptions& opt = {}) {
  VELNOR_ASSIGN_OR_RETURN(Value v, Parse(text));
  return FromValue(v, out, opt);
}

// Writes any encodable value through a writer (for hand-built objects).
template <typename T>
void WriteMember(Writer& w, std::string_view key, const T& v) {
  w.Key(key);
  Write(w, v);
}

// A read-only list that copies share: a record copied many times with the
// same list (a rule's group ids in every firewall rule it yields) holds one
// vector instead of one each. Written and read as List.
template <typename T>
class SharedList {
 public:
  using Plain = List<T>;
  SharedList() = default;
  SharedList(List<T> l) : list_(std::make_shared<const List<T>>(std::move(l))) {}
  SharedList(std::vector<T> v) : SharedList(List<T>(std::move(v))) {}

  const List<T>& get() const {
    static const List<T> kNone;
    return list_ ? *list_ : kNone;
  }
  auto begin() const { return get().begin(); }
  auto end() const { return get().end(); }
  size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  const T& operator[](size_t i) const { return get()[i]; }
  bool operator==(const SharedList& o) const { return get() == o.get(); }

 private:
  std::shared_ptr<const List<T>> list_;
};

}  // namespace velnor::json
