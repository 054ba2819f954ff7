// One-pass decoding: the parser's events go straight into the records,
// without a parsed tree in between.
//
// It follows the rules of json.h's Read with default options exactly: a
// document it accepts gives the value Decode would give. What it cannot
// decide alone (any error, a key or map entry met twice, which a parsed
// tree would merge or drop) makes DecodeOnePass decode the document again
// through Decode, so errors and edge cases come out as Decode has them.
//
// A type with its own JSON form (`ReadJson(const Value&)`) is read from a
// tree built for its value alone, unless it declares
// `static const json::stream::Ops& StreamOps()` to be read directly.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"

namespace velnor::json::stream {

// A value without parts.
struct Scalar {
  enum Kind : uint8_t { kNull, kBool, kInt64, kUint64, kDouble, kString };
  Kind kind = kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string_view s;
};

struct Ops;

// Where the next value goes: an object and the operations of its type.
struct Slot {
  void* obj = nullptr;
  const Ops* ops = nullptr;
};

// An object or array being read.
struct Frame {
  Slot slot;
  bool array = false;
  // Fields of a record already read, by their position in its table.
  uint64_t seen_bits = 0;
  std::vector<size_t> seen_more;
  // The field after the last one read: where the next key is looked for
  // first, since documents come in table order.
  size_t next_field = 0;

  // False when field `index` was read before in this object.
  bool MarkSeen(size_t index);
};

// The operations of one type. A null member refuses that kind of value.
struct Ops {
  // True when the value arriving at obj is wanted whole: it is then built
  // as a Value and given to target's `take`.
  bool (*capture)(void* obj, bool null, Slot& target);
  bool (*take)(void* obj, Value&& v);
  bool (*scalar)(void* obj, const Scalar& v);
  // An object (array) starts at obj: frame is where its keys (elements) go.
  bool (*object)(void* obj, Slot& frame);
  bool (*key)(Frame& f, std::string_view key, Slot& value);
  bool (*array)(void* obj, Slot& frame);
  Slot (*element)(void* obj);
};

// Ignores a value and everything in it.
const Ops& SkipOps();
inline Slot Skip() { return Slot{nullptr, &SkipOps()}; }

// Parses the first JSON value of text (as Parse does) straight into root.
// False when the document or a value is refused; root is then partly
// written.
bool Into(std::string_view text, Slot root);

// Into for a document that arrives in parts, in order (read straight out
// of its store, without a copy of the whole text).
class PartsReader {
 public:
  explicit PartsReader(Slot root);
  ~PartsReader();
  PartsReader(const PartsReader&) = delete;
  PartsReader& operator=(const PartsReader&) = delete;

  // Reads the next part; false once the document or a value was refused
  // or the first value is complete (what follows it is ignored, as Into
  // ignores it). A part need not outlive the call.
  bool Write(std::string_view part);
  // Into's answer for the parts written.
  bool Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <typename T>
const Ops* OpsOf();

// ------------------------------------------------------------- records

template <Record T>
bool FindSlot(T& obj, std::string_view key, bool fold, Slot& out, size_t& index);

template <typename C, typename M>
bool FindFieldSlot(C& obj, const Field<C, M>& f, std::string_view key, bool fold, Slot& out, size_t& index) {
  if (f.flags & kNeverWritten) return false;
  if (f.flags & kInline) {
    if constexpr (Record<M>) return FindSlot(obj.*f.member, key, fold, out, index);
    return false;
  }
  if (fold ? !EqualFoldAscii(f.key, key) : f.key != key) {
    index++;
    return false;
  }
  out = (f.flags & kReadOnly) ? Skip() : Slot{&(obj.*f.member), OpsOf<M>()};
  return true;
}

// The slot of key among obj's fields; index counts the fields passed.
template <Record T>
bool FindSlot(T& obj, std::string_view key, bool fold, Slot& out, size_t& index) {
  static const auto fields = VelnorJsonFields(Tag<T>{});
  bool found = false;
  std::apply([&](const auto&... f) { ((found || (found = FindFieldSlot(obj, f, key, fold, out, index))), ...); },
             fields);
  return found;
}

namespace impl {

// A record's fields as FindSlot walks them (inline records' fields in
// their place, fields never written left out), each with where it sits in
// the record, built once per record type.
template <Record T>
class FieldIndex {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  static const FieldIndex& Get() {
    static const FieldIndex index;
    return index;
  }

  // FindSlot's position of key (an exact match first, then without regard
  // to case), or kNone. With every key once in the table, the search
  // starts at hint: fields left out when empty are passed over.
  size_t Find(std::string_view key, size_t hint) const {
    const size_t n = entries_.size();
    const size_t from = unique_ && hint < n ? hint : 0;
    for (size_t i = from; i < n; i++) {
      if (entries_[i].key == key) return i;
    }
    for (size_t i = 0; i < from; i++) {
      if (entries_[i].key == key) return i;
    }
    for (size_t i = 0; i < entries_.size(); i++) {
      if (EqualFoldAscii(entries_[i].key, key)) return i;
    }
    return kNone;
  }

  Slot SlotOf(T& obj, size_t i) const {
    const Entry& e = entries_[i];
    if (e.read_only) return Skip();
    return Slot{reinterpret_cast<char*>(&obj) + e.offset, e.ops};
  }

 private:
  struct Entry {
    std::string_view key;
    size_t offset;
    const Ops* ops;
    bool read_only;
  };

  FieldIndex() {
    static const T proto{};
    Add(proto, 0);
    unique_ = true;
    for (size_t i = 0; i < entries_.size(); i++) {
      for (size_t j = 0; j < i; j++) unique_ = unique_ && entries_[j].key != entries_[i].key;
    }
  }

  template <Record C>
  void Add(const C& proto, size_t base) {
    static const auto fields = VelnorJsonFields(Tag<C>{});
    std::apply([&](const auto&... f) { (AddField(proto, base, f), ...); }, fields);
  }

  template <typename C, typename M>
  void AddField(const C& proto, size_t base, const Field<C, M>& f) {
    if (f.flags & kNeverWritten) return;
    const size_t offset = base + static_cast<size_t>(reinterpret_cast<const char*>(&(proto.*f.member)) -
                                                     reinterpret_cast<const char*>(&proto));
    if (f.flags & kInline) {
      if constexpr (Record<M>) Add(proto.*f.member, offset);
      return;
    }
    entries_.push_back(Entry{f.key, offset, OpsOf<M>(), (f.flags & kReadOnly) != 0});
  }

  std::vector<Entry> entries_;
  // With a key in the table twice the hint could skip the first.
  bool unique_ = false;
};

}  // namespace impl

// A key of a record: exact match first, then without regard to case;
// unknown keys are ignored, a field met twice refuses. As FindSlot, through
// the record's index.
template <Record T>
bool RecordKey(Frame& f, T& obj, std::string_view key, Slot& value) {
  const auto& index = impl::FieldIndex<T>::Get();
  size_t i = index.Find(key, f.next_field);
  if (i == index.kNone) {
    value = Skip();
    return true;
  }
  f.next_field = i + 1;
  value = index.SlotOf(obj, i);
  return f.MarkSeen(i);
}

// ------------------------------------------------------------- per type

namespace impl {

template <typename T>
bool Scalar(void* p, const stream::Scalar& v) {
  T& out = *static_cast<T*>(p);
  if (v.kind == Scalar::kNull) return true;  // null leaves plain values as they were
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.kind != Scalar::kString) return false;
    out = detail::SanitizeUtf8(v.s);
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.kind != Scalar::kBool) return false;
    out = v.b;
    return true;
  } else if constexpr (detail::kIsInteger<T> || std::is_same_v<T, Duration>) {
    using I = std::conditional_t<std::is_same_v<T, Duration>, int64_t, T>;
    I r{};
    if (v.kind == Scalar::kInt64) {
      int64_t x = v.i;
      if constexpr (std::is_signed_v<I>) {
        if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max()) return false;
      } else {
        if (x < 0 || static_cast<uint64_t>(x) > std::numeric_limits<I>::max()) return false;
      }
      r = static_cast<I>(x);
    } else if (v.kind == Scalar::kUint64) {
      if (v.u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return false;
      r = static_cast<I>(v.u);
    } else {
      return false;
    }
    if constexpr (std::is_same_v<T, Duration>) out = Duration::Nanoseconds(r);
    else out = r;
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    double d;
    if (v.kind == Scalar::kInt64) d = static_cast<double>(v.i);
    else if (v.kind == Scalar::kUint64) d = static_cast<double>(v.u);
    else if (v.kind == Scalar::kDouble) d = v.d;
    else return false;
    out = static_cast<T>(d);
    return true;
  } else if constexpr (std::is_same_v<T, Time>) {
    if (v.kind != Scalar::kString) return false;
    auto t = ParseRFC3339(v.s);
    if (!t) return false;
    out = *t;
    return true;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (v.kind != Scalar::kString) return false;
    auto b = detail::UnBase64Std(v.s);
    if (!b) return false;
    out.data = std::move(*b);
    return true;
  } else {
    return false;  // records
  }
}

template <typename T>
bool RecordObject(void* p, Slot& frame) {
  frame = Slot{p, OpsOf<T>()};
  return true;
}

template <typename T>
bool RecordKeyOp(Frame& f, std::string_view key, Slot& value) {
  return RecordKey(f, *static_cast<T*>(f.slot.obj), key, value);
}

// Lists and vectors: each array replaces the list.
template <typename T>
bool ListScalar(void* p, const stream::Scalar& v) {
  if (v.kind != Scalar::kNull) return false;
  T& out = *static_cast<T*>(p);
  if constexpr (detail::IsList<T>::value) out.SetNull();
  else out.clear();
  return true;
}

template <typename T>
bool ListArray(void* p, Slot& frame) {
  T& out = *static_cast<T*>(p);
  out.clear();
  if constexpr (detail::IsList<T>::value) out.MarkSet();
  frame = Slot{p, OpsOf<T>()};
  return true;
}

template <typename T>
Slot ListElement(void* p) {
  T& out = *static_cast<T*>(p);
  static_assert(!std::is_same_v<typename T::value_type, bool>, "no element address in a vector<bool>");
  // The element before is complete: only one element is open at a time.
  out.emplace_back();
  return Slot{&out.back(), OpsOf<typename T::value_type>()};
}

// Maps: an object adds its entries; an entry met twice refuses.
template <typename T>
bool MapScalar(void* p, const stream::Scalar& v) {
  if (v.kind != Scalar::kNull) return false;
  T& out = *static_cast<T*>(p);
  if constexpr (requires { out.SetNull(); }) out.SetNull();
  else out.clear();
  return true;
}

template <typename T>
bool MapObject(void* p, Slot& frame) {
  T& out = *static_cast<T*>(p);
  if constexpr (requires { out.MarkSet(); }) out.MarkSet();
  frame = Slot{p, OpsOf<T>()};
  return true;
}

template <typename T>
bool MapKey(Frame& f, std::string_view key, Slot& value) {
  T& out = *static_cast<T*>(f.slot.obj);
  size_t before = out.size();
  // Stored maps come in key order, so the end is the right hint.
  auto it = out.try_emplace(out.end(), detail::SanitizeUtf8(key));
  if (out.size() == before) return false;
  value = Slot{&it->second, OpsOf<typename T::mapped_type>()};
  return true;
}

// Optionals: null resets; any other value is read into the held value.
template <typename T>
typename T::value_type& Held(void* p) {
  T& out = *static_cast<T*>(p);
  if (!out) out.emplace();
  return *out;
}

template <typename T>
bool OptionalCapture(void* p, bool null, Slot& target) {
  if (null) return false;
  const Ops* inner = OpsOf<typename T::value_type>();
  if (!inner->capture) return false;
  return inner->capture(&Held<T>(p), false, target);
}

template <typename T>
bool OptionalScalar(void* p, const stream::Scalar& v) {
  if (v.kind == Scalar::kNull) {
    static_cast<T*>(p)->reset();
    return true;
  }
  const Ops* inner = OpsOf<typename T::value_type>();
  return inner->scalar && inner->scalar(&Held<T>(p), v);
}

template <typename T>
bool OptionalObject(void* p, Slot& frame) {
  const Ops* inner = OpsOf<typename T::value_type>();
  return inner->object && inner->object(&Held<T>(p), frame);
}

template <typename T>
bool OptionalArray(void* p, Slot& frame) {
  const Ops* inner = OpsOf<typename T::value_type>();
  return inner->array && inner->array(&Held<T>(p), frame);
}

// Values taken whole: Value, RawMessage and types with their own form.
template <typename T>
bool CaptureAll(void* p, bool, Slot& target) {
  target = Slot{p, OpsOf<T>()};
  return true;
}

template <typename T>
bool CaptureNonNull(void* p, bool null, Slot& target) {
  if (null) return false;  // null leaves the value as it was
  target = Slot{p, OpsOf<T>()};
  return true;
}

template <typename T>
bool Take(void* p, Value&& v) {
  T& out = *static_cast<T*>(p);
  if constexpr (std::is_same_v<T, Value>) {
    out = std::move(v);
    return true;
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    std::string text;
    Writer w(&text);
    detail::WriteValue(w, v);
    out.text = std::move(text);
    return true;
  } else {
    return out.ReadJson(v).has_value();
  }
}

inline bool NullOnly(void*, const stream::Scalar& v) { return v.kind == Scalar::kNull; }

template <typename T>
constexpr Ops MakeOps() {
  if constexpr (requires { T::StreamOps(); }) {
    return Ops{};  // unused: OpsOf returns the type's own
  } else if constexpr (detail::IsOptional<T>::value) {
    return Ops{&OptionalCapture<T>, nullptr, &OptionalScalar<T>, &OptionalObject<T>, nullptr, &OptionalArray<T>,
               nullptr};
  } else if constexpr (detail::IsList<T>::value || detail::IsVector<T>::value) {
    return Ops{nullptr, nullptr, &ListScalar<T>, nullptr, nullptr, &ListArray<T>, &ListElement<T>};
  } else if constexpr (detail::IsMap<T>::value) {
    return Ops{nullptr, nullptr, &MapScalar<T>, &MapObject<T>, &MapKey<T>, nullptr, nullptr};
  } else if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, RawMessage>) {
    return Ops{&CaptureAll<T>, &Take<T>, nullptr, nullptr, nullptr, nullptr, nullptr};
  } else if constexpr (CustomJson<T>) {
    return Ops{&CaptureNonNull<T>, &Take<T>, &NullOnly, nullptr, nullptr, nullptr, nullptr};
  } else if constexpr (Record<T>) {
    return Ops{nullptr, nullptr, &Scalar<T>, &RecordObject<T>, &RecordKeyOp<T>, nullptr, nullptr};
  } else {
    return Ops{nullptr, nullptr, &Scalar<T>, nullptr, nullptr, nullptr, nullptr};
  }
}

template <typename T>
inline constexpr Ops kOps = MakeOps<T>();

}  // namespace impl

template <typename T>
const Ops* OpsOf() {
  if constexpr (requires { T::StreamOps(); }) {
    return &T::StreamOps();
  } else {
    return &impl::kOps<T>;
  }
}

// Decodes text into out, which must be freshly made (T{}); the result is
// Decode's, in one pass unless the document needs Decode's own rules.
template <typename T>
Status DecodeOnePass(std::string_view text, T& out) {
  if (Into(text, Slot{&out, OpsOf<T>()})) return Ok();
  out = T{};
  return Decode(text, out);
}

}  // namespace velnor::json::stream
