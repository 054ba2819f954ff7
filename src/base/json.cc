#include "base/json.h"

#include <algorithm>
#include <charconv>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "base/encoding.h"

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
  std::string number;

  using ec_t = boost::json::error_code;
  using sv = boost::json::string_view;

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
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
  bool on_double(double d, sv s, ec_t& ec) {
    number.append(s.data(), s.size());
    double exact = d;
    auto r = std::from_chars(number.data(), number.data() + number.size(), exact);
    number.clear();
    if (r.ec == std::errc::result_out_of_range) {
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    st.push_double(r.ec == std::errc() ? exact : d);
    return true;
  }
  bool on_bool(bool b, ec_t&) { st.push_bool(b); return true; }
  bool on_null(ec_t&) { st.push_null(); return true; }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

boost::json::parse_options ParseOpts() {
  boost::json::parse_options o;
  o.allow_invalid_utf8 = true;
  o.max_depth = 10000;
  return o;
}

}  // namespace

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
  if (field.empty()) return Errorf("json: cannot unmarshal {} into value of type {}", KindName(v), want);
  return Errorf("json: cannot unmarshal {} into field \"{}\" of type {}", KindName(v), field, want);
}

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
    auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c < 0xE0 && cont(1)) len = 2;
    else if (c >= 0xE0 && c < 0xF0 && cont(1) && cont(2)) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      if (!(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0)) len = 3;
    } else if (c >= 0xF0 && c < 0xF5 && cont(1) && cont(2) && cont(3)) {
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
