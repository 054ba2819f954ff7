/*
 * Parses JSON with Boost.JSON's event parser and writes values back out. Parse feeds the events to
 * PreciseHandler, which builds a whole value; Into and PartsReader feed them to StreamHandler,
 * which passes them to the slot expecting them and builds a value only where that slot asks for
 * one. Both handlers read doubles through PreciseDouble, and the parsers share ParseOpts. Invalid
 * UTF-8 is let in by the parser and replaced when WriteValue writes strings and keys.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "base/encoding.h"
#include "base/json_stream.h"

namespace velnor::json {
namespace {

// Builds a boost::json::value like the library's own handler, but reads
// floating-point numbers from their text with from_chars so every double
// round-trips exactly.
struct PreciseHandler {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  boost::json::value_stack st;
  // Holds the text of a number that arrives in pieces, until its last event; integers drop it
  // unread, since the parser has already computed them exactly.
  std::string number;

  using ec_t = boost::json::error_code;
  using sv = boost::json::string_view;

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  // n is the number of members, and push_object folds that many keys and values off the stack into
  // one object, so the children must have been pushed before.
  bool on_object_end(std::size_t n, ec_t&) { st.push_object(n); return true; }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t n, ec_t&) { st.push_array(n); return true; }
  bool on_key_part(sv s, std::size_t, ec_t&) { st.push_chars(s); return true; }
  bool on_key(sv s, std::size_t, ec_t&) { st.push_key(s); return true; }
  bool on_string_part(sv s, std::size_t, ec_t&) { st.push_chars(s); return true; }
  bool on_string(sv s, std::size_t, ec_t&) { st.push_string(s); return true; }
  bool on_number_part(sv s, ec_t&) { number.append(s.data(), s.size()); return true; }
  bool on_int64(std::int64_t i, sv, ec_t&) { number.clear(); st.push_int64(i); return true; }
  bool on_uint64(std::uint64_t u, sv, ec_t&) { number.clear(); st.push_uint64(u); return true; }
  bool on_double(double d, sv s, ec_t& ec);
  bool on_bool(bool b, ec_t&) { st.push_bool(b); return true; }
  bool on_null(ec_t&) { st.push_null(); return true; }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

// The precise value of a double from its text, as PreciseHandler reads it;
// false when it is out of range.
bool PreciseDouble(std::string& number, double d, boost::json::string_view s, double& out) {
  // The last piece s completes the text gathered in number, which is emptied for the next one.
  // Text such as 1e400 is refused; if from_chars fails in another way, the parser's own d stands.
  number.append(s.data(), s.size());
  double exact = d;
  auto r = std::from_chars(number.data(), number.data() + number.size(), exact);
  number.clear();
  if (r.ec == std::errc::result_out_of_range) return false;
  out = r.ec == std::errc() ? exact : d;
  return true;
}

boost::json::parse_options ParseOpts() {
  boost::json::parse_options o;
  o.allow_invalid_utf8 = true;
  // Raises the library's default of 32; nesting beyond this limit is a parse error.
  o.max_depth = 10000;
  return o;
}

bool PreciseHandler::on_double(double d, sv s, ec_t& ec) {
  double exact;
  if (!PreciseDouble(number, d, s, exact)) {
    ec = boost::json::error::exponent_overflow;
    return false;
  }
  st.push_double(exact);
  return true;
}

// The parser's events delivered to slots (json_stream.h). Values that a
// slot wants whole are built on a value stack as PreciseHandler builds them.
class StreamHandler {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  using ec_t = boost::json::error_code;
  using sv = boost::json::string_view;
  using Slot = stream::Slot;
  using Scalar = stream::Scalar;

  // Must run before the parser is fed: a depth_ of 0 is what makes Next hand out the root slot.
  void Start(Slot root) {
    root_ = root;
    depth_ = 0;
    capture_ = 0;
    refused_ = false;
  }
  bool refused() const { return refused_; }

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }

  bool on_object_begin(ec_t& ec) { return Open(false, ec); }
  bool on_object_end(std::size_t n, ec_t& ec) { return Close(false, n, ec); }
  bool on_array_begin(ec_t& ec) { return Open(true, ec); }
  bool on_array_end(std::size_t n, ec_t& ec) { return Close(true, n, ec); }
  bool on_key_part(sv s, std::size_t, ec_t&) {
    if (capture_ > 0) values_.push_chars(s);
    else key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t& ec) {
    if (capture_ > 0) {
      values_.push_key(s);
      return true;
    }
    std::string_view key(s.data(), s.size());
    // A key that came in one piece is passed as a view of the parser's text, without a copy; only
    // a split one is assembled in key_.
    if (!key_.empty()) {
      key_.append(s.data(), s.size());
      key = key_;
    }
    stream::Frame& top = frames_[depth_ - 1];
    // The slot answers a key by filling pending_, which Next hands out for the value that follows.
    bool ok = top.slot.ops->key(top, key, pending_);
    key_.clear();
    return ok || Refuse(ec);
  }
  bool on_string_part(sv s, std::size_t, ec_t&) {
    if (capture_ > 0) values_.push_chars(s);
    else text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv s, std::size_t, ec_t& ec) {
    if (capture_ > 0) {
      values_.push_string(s);
      return true;
    }
    Scalar v;
    v.kind = Scalar::kString;
    v.s = std::string_view(s.data(), s.size());
    if (!text_.empty()) {
      text_.append(s.data(), s.size());
      v.s = text_;
    }
    // v.s may point into text_, so that is cleared only after the delivery; a slot that wants the
    // text later needs its own copy.
    bool ok = Deliver(v, ec);
    text_.clear();
    return ok;
  }
  bool on_number_part(sv s, ec_t&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, sv, ec_t& ec) {
    number_.clear();
    if (capture_ > 0) return values_.push_int64(i), true;
    Scalar v;
    v.kind = Scalar::kInt64;
    v.i = i;
    return Deliver(v, ec);
  }
  bool on_uint64(std::uint64_t u, sv, ec_t& ec) {
    number_.clear();
    if (capture_ > 0) return values_.push_uint64(u), true;
    Scalar v;
    v.kind = Scalar::kUint64;
    v.u = u;
    return Deliver(v, ec);
  }
  bool on_double(double d, sv s, ec_t& ec) {
    double exact;
    if (!PreciseDouble(number_, d, s, exact)) {
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    if (capture_ > 0) return values_.push_double(exact), true;
    Scalar v;
    v.kind = Scalar::kDouble;
    v.d = exact;
    return Deliver(v, ec);
  }
  bool on_bool(bool b, ec_t& ec) {
    if (capture_ > 0) return values_.push_bool(b), true;
    Scalar v;
    v.kind = Scalar::kBool;
    v.b = b;
    return Deliver(v, ec);
  }
  bool on_null(ec_t& ec) {
    if (capture_ > 0) return values_.push_null(), true;
    return Deliver(Scalar{}, ec);
  }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }

 private:
  // The slot of the value that starts now.
  Slot Next() {
    // The root slot is given out once; a further value at the top level would be skipped.
    if (depth_ == 0) return std::exchange(root_, stream::Skip());
    stream::Frame& top = frames_[depth_ - 1];
    if (top.array) return top.slot.ops->element(top.slot.obj);
    return pending_;
  }

  // An object or array starts: taken whole, or read into its slot's frame.
  bool Open(bool array, ec_t& ec) {
    // Nested containers only raise the count, so a captured [[1]] goes 1, 2, 1, 0 and is taken at
    // 0.
    if (capture_ > 0) return ++capture_, true;
    Slot s = Next();
    // The slot may ask for the whole value and names in target_ where it goes; the false says that
    // the value is not null. Otherwise a missing or failing object or array function refuses the
    // input.
    if (s.ops->capture && s.ops->capture(s.obj, false, target_)) {
      values_.reset();
      capture_ = 1;
      return true;
    }
    Slot frame;
    auto open = array ? s.ops->array : s.ops->object;
    if (!open || !open(s.obj, frame)) return Refuse(ec);
    Push(frame, array);
    return true;
  }

  bool Close(bool array, std::size_t n, ec_t& ec) {
    if (capture_ > 0) {
      // The container is folded on the stack before the count drops, so that at 0 the stack holds
      // the one finished value for Take.
      if (array) values_.push_array(n);
      else values_.push_object(n);
      return --capture_ > 0 || Take(ec);
    }
    depth_--;
    return true;
  }

  void Push(Slot frame, bool array) {
    // Frames are reused by depth, so what the last container left has to be reset here; a leftover
    // seen bit would make a key of the next object look like a duplicate.
    if (depth_ == frames_.size()) frames_.emplace_back();
    stream::Frame& f = frames_[depth_++];
    f.slot = frame;
    f.array = array;
    f.seen_bits = 0;
    f.seen_more.clear();
    f.next_field = 0;
  }

  bool Deliver(const Scalar& v, ec_t& ec) {
    Slot s = Next();
    // A scalar wanted whole is pushed alone onto a fresh stack and taken at once. The slot is told
    // whether it is null, so it can treat that case apart.
    if (s.ops->capture && s.ops->capture(s.obj, v.kind == Scalar::kNull, target_)) {
      values_.reset();
      switch (v.kind) {
        case Scalar::kNull: values_.push_null(); break;
        case Scalar::kBool: values_.push_bool(v.b); break;
        case Scalar::kInt64: values_.push_int64(v.i); break;
        case Scalar::kUint64: values_.push_uint64(v.u); break;
        case Scalar::kDouble: values_.push_double(v.d); break;
        case Scalar::kString: values_.push_string(sv(v.s.data(), v.s.size())); break;
      }
      return Take(ec);
    }
    return (s.ops->scalar && s.ops->scalar(s.obj, v)) || Refuse(ec);
  }

  bool Take(ec_t& ec) { return target_.ops->take(target_.obj, values_.release()) || Refuse(ec); }

  // The error code stops the parser, and refused_ records that a slot, not the text's syntax, was
  // the cause.
  bool Refuse(ec_t& ec) {
    refused_ = true;
    ec = boost::json::error::syntax;
    return false;
  }

  Slot root_;
  Slot pending_;
  Slot target_;
  std::vector<stream::Frame> frames_;
  size_t depth_ = 0;
  int capture_ = 0;
  bool refused_ = false;
  boost::json::value_stack values_;
  std::string key_, text_, number_;
};

}  // namespace

namespace stream {

// Returns false for an index already marked. Index 3 sets the bit 8; from 64 on the shift would be
// out of range, so those indexes go to a list searched one by one.
bool Frame::MarkSeen(size_t index) {
  if (index < 64) {
    uint64_t bit = uint64_t{1} << index;
    if (seen_bits & bit) return false;
    seen_bits |= bit;
    return true;
  }
  for (size_t i : seen_more) {
    if (i == index) return false;
  }
  seen_more.push_back(index);
  return true;
}

namespace {
bool SkipScalar(void*, const Scalar&) { return true; }
// The frame of a skipped container skips too, so its keys and elements are read and dropped at
// every level.
bool SkipContainer(void*, Slot& frame) {
  frame = Skip();
  return true;
}
bool SkipKey(Frame&, std::string_view, Slot& value) {
  value = Skip();
  return true;
}
Slot SkipElement(void*) { return Skip(); }
constexpr Ops kSkipOps{nullptr, nullptr, &SkipScalar, &SkipContainer, &SkipKey, &SkipContainer, &SkipElement};
}  // namespace

const Ops& SkipOps() { return kSkipOps; }

bool Into(std::string_view text, Slot root) {
  boost::json::basic_parser<StreamHandler> p(ParseOpts());
  p.handler().Start(root);
  boost::json::error_code ec;
  // The false tells the parser that no more text comes, so a value cut short is an error rather
  // than a pause.
  p.write_some(false, text.data(), text.size(), ec);
  if (p.handler().refused()) return false;
  // As Parse: one value read, what follows ignored.
  return (ec == boost::json::error::extra_data || !ec) && p.done();
}

struct PartsReader::Impl {
  explicit Impl(Slot root) : p(ParseOpts()) { p.handler().Start(root); }
  boost::json::basic_parser<StreamHandler> p;
  boost::json::error_code ec;
};

PartsReader::PartsReader(Slot root) : impl_(std::make_unique<Impl>(root)) {}
// Defined where Impl is complete, which the unique_ptr's deleter needs.
PartsReader::~PartsReader() = default;

// Returns true only while more text is wanted. A false can mean an error or a finished value, so
// Finish must be asked which.
bool PartsReader::Write(std::string_view part) {
  if (impl_->ec || impl_->p.done() || impl_->p.handler().refused()) return false;
  impl_->p.write_some(true, part.data(), part.size(), impl_->ec);
  return !impl_->ec && !impl_->p.done() && !impl_->p.handler().refused();
}

bool PartsReader::Finish() {
  auto& p = impl_->p;
  // A top-level number such as 12 is complete only when the text ends, since another digit could
  // follow; the empty last write says so.
  if (!impl_->ec && !p.done() && !p.handler().refused()) p.write_some(false, nullptr, 0, impl_->ec);
  if (p.handler().refused()) return false;
  return (impl_->ec == boost::json::error::extra_data || !impl_->ec) && p.done();
}

}  // namespace stream

Result<Value> Parse(std::string_view text) {
  boost::json::basic_parser<PreciseHandler> p(ParseOpts());
  p.handler().st.reset();
  boost::json::error_code ec;
  p.write_some(false, text.data(), text.size(), ec);
  if (ec == boost::json::error::extra_data || (!ec && p.done())) {
    // One value read; what follows is not ours to judge.
    if (p.done()) return p.handler().st.release();
  }
  if (!ec && !p.done()) return Fail("unexpected EOF");
  if (ec == boost::json::error::incomplete) return Fail("unexpected EOF");
  return Fail("invalid character: " + ec.message());
}

namespace detail {

std::string Base64Std(std::string_view data) { return Base64Encode(data); }
Result<std::string> UnBase64Std(std::string_view text) { return Base64Decode(text); }

void WriteValue(Writer& w, const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: w.Null(); break;
    case boost::json::kind::bool_: w.Bool(v.get_bool()); break;
    case boost::json::kind::int64: w.Int(v.get_int64()); break;
    case boost::json::kind::uint64: w.Uint(v.get_uint64()); break;
    case boost::json::kind::double_: w.Double(v.get_double()); break;
    case boost::json::kind::string: w.String(SanitizeUtf8(v.get_string())); break;
    case boost::json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) WriteValue(w, e);
      w.EndArray();
      break;
    case boost::json::kind::object: {
      // Objects of unknown shape are maps: keys come out sorted.
      const auto& obj = v.get_object();
      // Sorting pointers leaves v untouched; the order is that of the raw key bytes, before
      // SanitizeUtf8.
      std::vector<const boost::json::key_value_pair*> kvs;
      kvs.reserve(obj.size());
      for (const auto& kv : obj) kvs.push_back(&kv);
      std::sort(kvs.begin(), kvs.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      w.BeginObject();
      for (auto* kv : kvs) {
        w.Key(SanitizeUtf8(kv->key()));
        WriteValue(w, kv->value());
      }
      w.EndObject();
      break;
    }
  }
}

const char* KindName(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

Error TypeError(const Value& v, std::string_view field, std::string_view want) {
  // An empty field stands for a value outside any field, and the message leaves the field out.
  if (field.empty()) return Errorf("json: cannot unmarshal {} into value of type {}", KindName(v), want);
  return Errorf("json: cannot unmarshal {} into field \"{}\" of type {}", KindName(v), field, want);
}

// Copies well-formed sequences and puts U+FFFD for each byte that starts none, moving on by a
// single byte. E2 82 followed by 'A' thus gives two replacements and then the 'A'.
std::string SanitizeUtf8(std::string_view s) {
  // Fast path: most strings are valid.
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    // The bounds are checked first, so a sequence cut off at the end of s counts as malformed.
    auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c < 0xE0 && cont(1)) len = 2;
    else if (c >= 0xE0 && c < 0xF0 && cont(1) && cont(2)) {
      // E0 with a second byte below A0 is an overlong form, and ED with one from A0 on is a
      // surrogate.
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      if (!(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0)) len = 3;
    } else if (c >= 0xF0 && c < 0xF5 && cont(1) && cont(2) && cont(3)) {
      // F0 with a second byte below 90 is overlong again, and F4 with one from 90 on lies beyond
      // U+10FFFF.
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      if (!(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90)) len = 4;
    }
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      i++;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace detail
}  // namespace velnor::json
