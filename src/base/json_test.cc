/*
 * Exercises the JSON codec from both ends: records described by VELNOR_JSON tables go through
 * Encode and Decode, while AppendQuoted, AppendDouble, AppendFloat and Writer are called directly
 * for exact output text. Several tests work by comparison, sending one document through two record
 * types or two decoders and then matching the success flags, the error messages and the re-encoded
 * text. Comparing re-encoded text hides whatever a field's flags leave out, so such members need
 * checks of their own. Decoding merges into the object it is given, so loops over documents build
 * fresh targets for each pass.
 */
#include "base/json.h"
#include "base/json_stream.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velnor::json {
namespace {

struct Inner {
  std::string name;
  // Left out of the output at zero: Inner{"in", 0} is written as {"name":"in"}.
  int64_t count = 0;
};
VELNOR_JSON(Inner, F("name", &Inner::name), F("count", &Inner::count, kOmitEmpty))

struct Base {
  std::string id;
};
VELNOR_JSON(Base, F("id", &Base::id))

struct Outer {
  // Spliced in by Inline, so its id sits among Outer's own keys and no "base" key appears in the
  // text.
  Base base;
  std::string text;
  bool flag = false;
  double ratio = 0;
  uint64_t big = 0;
  Time at;
  // Travels as an integer count of nanoseconds: two seconds is written as 2000000000, and the
  // string "5s" is refused.
  Duration wait;
  // A List keeps null apart from empty: a default one is written as null, List::Empty() as [].
  List<std::string> tags;
  List<std::string> omitted_tags;
  // A vector has no null state, so an untouched one is written as [] where tags gives null.
  std::vector<int> always;
  Map<int64_t> counts;
  std::optional<Inner> inner;
  std::optional<std::string> maybe;
  // Neither written nor read: a document holding "secret":"no" leaves this empty.
  std::string secret;
  // Holds JSON text. Decoding stores it with object keys sorted, so {"b":1,"a":[true]} becomes
  // {"a":[true],"b":1}.
  RawMessage raw;
  Value any;
  // Raw bytes in memory, base64 in the document: "hi" is written as "aGk=".
  Bytes blob;
};
// The order of entries is the order of keys in the output, and the expected strings in
// EncodeFollowsTheTable depend on it.
VELNOR_JSON(Outer,
            Inline(&Outer::base),
            F("text", &Outer::text),
            F("flag", &Outer::flag, kOmitEmpty),
            F("ratio", &Outer::ratio),
            F("big", &Outer::big),
            F("at", &Outer::at),
            F("wait", &Outer::wait),
            F("tags", &Outer::tags),
            F("omitted_tags", &Outer::omitted_tags, kOmitEmpty),
            F("always", &Outer::always),
            F("counts", &Outer::counts),
            F("inner", &Outer::inner, kOmitEmpty),
            F("maybe", &Outer::maybe),
            F("secret", &Outer::secret, kNeverWritten),
            F("raw", &Outer::raw, kOmitEmpty),
            F("any", &Outer::any, kOmitEmpty),
            F("blob", &Outer::blob, kOmitEmpty))

// The same table as Inner, with its codec compiled out of line.
struct SharedInner {
  // Member names, keys and flags must stay equal to Inner's, because the test compares output and
  // error messages of the two records literally.
  std::string name;
  int64_t count = 0;
};
VELNOR_JSON_SHARED(SharedInner, F("name", &SharedInner::name), F("count", &SharedInner::count, kOmitEmpty))
VELNOR_JSON_DEFINE(SharedInner)

template <typename T>
struct Holder {
  // Puts T in each position the comparison covers: optional, list element, map value and direct
  // member.
  std::optional<T> one;
  List<T> many;
  Map<T> by_name;
  T plain;
};
using PlainHolder = Holder<Inner>;
using SharedHolder = Holder<SharedInner>;
VELNOR_JSON(PlainHolder, F("one", &PlainHolder::one), F("many", &PlainHolder::many),
            F("by_name", &PlainHolder::by_name, kOmitEmpty), F("plain", &PlainHolder::plain))
VELNOR_JSON(SharedHolder, F("one", &SharedHolder::one), F("many", &SharedHolder::many),
            F("by_name", &SharedHolder::by_name, kOmitEmpty), F("plain", &SharedHolder::plain))

static_assert(SharedRecord<SharedInner> && !SharedRecord<Inner>);

TEST(JsonFieldsTest, SharedRecordsReadAndWriteAsPlainOnes) {
  const char* inputs[] = {
      R"({"one":{"name":"a","count":2},"many":[{"NAME":"b"}],"by_name":{"x":{"count":3}},"plain":{"name":"p"}})",
      R"({"one":null,"many":null,"by_name":null,"plain":null})",
      R"({"one":{"name":"a","extra":1}})",
      R"({"many":[{"name":1}]})",
      R"({"plain":"text"})",
      R"({"by_name":{"x":[]}})",
  };
  for (const char* in : inputs) {
    // The third input carries the unknown key "extra", so both settings of disallow_unknown_fields
    // have to give matching results.
    for (bool strict : {false, true}) {
      // Built anew for each pass, since a null or a missing key would otherwise leave values from
      // the previous input in place.
      PlainHolder plain;
      SharedHolder shared;
      DecodeOptions opt{.disallow_unknown_fields = strict};
      Status a = Decode(in, plain, opt);
      Status b = Decode(in, shared, opt);
      // Must stop the test on a mismatch: the branch below looks only at a, yet goes on to read
      // b's error.
      ASSERT_EQ(a.has_value(), b.has_value()) << in;
      if (!a) {
        EXPECT_EQ(a.error().message(), b.error().message()) << in;
        continue;
      }
      auto ea = Encode(plain);
      auto eb = Encode(shared);
      ASSERT_TRUE(ea && eb) << in;
      EXPECT_EQ(*ea, *eb) << in;
    }
  }
}

struct ListForms {
  // The control: shared has the same element type and flags, so its text must match this member's
  // for equal input.
  List<std::string> plain;
  SharedList<std::string> shared;
  SharedList<std::string> omitted;
};
VELNOR_JSON(ListForms, F("plain", &ListForms::plain), F("shared", &ListForms::shared),
            F("omitted", &ListForms::omitted, kOmitEmpty))

// A shared list reads and writes as a plain one (null, [], values, type
// errors), is omitted when empty, and its copies hold one vector.
TEST(JsonFieldsTest, SharedListsReadAndWriteAsPlainOnes) {
  struct Case {
    const char* in;
    const char* out;  // "" when the decode fails
  } cases[] = {
      {R"({"plain":["a","b"],"shared":["a","b"],"omitted":["c"]})",
       R"({"plain":["a","b"],"shared":["a","b"],"omitted":["c"]})"},
      {R"({"plain":[],"shared":[],"omitted":[]})", R"({"plain":[],"shared":[]})"},
      {R"({"plain":null,"shared":null})", R"({"plain":null,"shared":null})"},
      {R"({"shared":[1]})", ""},
  };
  for (const auto& c : cases) {
    ListForms f;
    Status st = Decode(c.in, f);
    EXPECT_EQ(st.has_value(), *c.out != 0) << c.in;
    if (!st) {
      // The message has to name the field at fault, here for {"shared":[1]}, where a number stands
      // in place of a string.
      EXPECT_NE(st.error().message().find("shared"), std::string::npos) << st.error().message();
      continue;
    }
    EXPECT_EQ(*Encode(f), c.out) << c.in;
  }
  SharedList<std::string> one(std::vector<std::string>{"team-a"});
  SharedList<std::string> copy = one;
  // Compares addresses, because comparing contents would also pass if the copy had duplicated the
  // vector.
  EXPECT_EQ(&one.get(), &copy.get());
  EXPECT_EQ(copy.size(), 1u);
}

TEST(JsonWriterTest, StringEscapes) {
  struct Case { std::string in; const char* want; };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\rbs\\", R"("tab\tnl\ncr\rbs\\")"},
      {"\b\f", R"("\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad\xFFutf8", R"("bad\ufffdutf8")"},
      {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "\"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {std::string("nul\0", 4), R"("nul\u0000")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Every byte that needs an escape is found wherever it sits in a long
// string (strings are scanned sixteen bytes at a time), and keys follow the
// same rules as values.
TEST(JsonWriterTest, EscapesFoundAtEveryPosition) {
  // Two entries come out unchanged but for different reasons. 0x7f counts as plain, while the two
  // bytes of C3 A9 stop the plain run and are then accepted as valid UTF-8.
  const std::string specials[] = {"\"", "\\", "<", ">", "&", "\n", std::string(1, '\x1f'), "\x7f",
                                  "\xC3\xA9", "\xFF", "\xE2\x80\xA8"};
  for (const auto& special : specials) {
    std::string want_special;
    AppendQuoted(want_special, special);
    // Drops the surrounding quotes, leaving the escaped form to be spliced between the filler
    // characters.
    want_special = want_special.substr(1, want_special.size() - 2);
    // Reaches both scanning paths of PlainRun. With a one-byte special the string has 41 bytes, so
    // the SSE2 loop takes offsets 0 to 31 in two blocks and the bytewise loop takes the remaining
    // nine.
    for (size_t at = 0; at < 40; at++) {
      std::string in = std::string(at, 'a') + special + std::string(40 - at, 'b');
      std::string out;
      AppendQuoted(out, in);
      EXPECT_EQ(out, "\"" + std::string(at, 'a') + want_special + std::string(40 - at, 'b') + "\"")
          << "special " << want_special << " at " << at;
      // Plain means that the bytes can be copied with no further look. Valid non-ASCII text fails
      // this even though it is written unchanged.
      EXPECT_EQ(IsPlain(in), special == "\x7f");
      std::string doc;
      Writer w(&doc);
      w.BeginObject();
      w.Key(in);
      w.Int(1);
      // Takes the PlainKey path, which must itself write the comma that Int left pending through
      // comma_.
      w.Key("plain");
      w.String(in);
      w.EndObject();
      EXPECT_EQ(doc, "{" + out + ":1,\"plain\":" + out + "}");
    }
  }
}

TEST(JsonWriterTest, FloatForms) {
  struct Case { double v; const char* want; };
  // Magnitudes from 1e-6 up to but not including 1e21 use fixed form, others scientific. to_chars
  // pads the exponent to two digits, so "1e-07" is trimmed to "1e-7", while "5e-324" has three
  // digits and stays. In the padded branch 1.2345678901234567e19 has 17 digits and exponent 19,
  // hence 20 places and three zeros. 2^53 already has 16 digits for 16 places and gets none.
  const Case cases[] = {
      {0, "0"}, {1, "1"}, {-1.5, "-1.5"}, {0.1, "0.1"}, {1e-6, "0.000001"}, {1e-7, "1e-7"},
      {123456789, "123456789"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"}, {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"}, {0.30000000000000004, "0.30000000000000004"}, {1234567.0, "1234567"},
      {-0.0, "-0"},
      // Past 2^53 the shortest digits that read back are padded with zeros,
      // not replaced by the binary value's exact digits.
      {1.2345678901234567e19, "12345678901234567000"}, {-1.2345678901234567e19, "-12345678901234567000"},
      {72057594037927936.0 /* 2^56 */, "72057594037927940"}, {9007199254740992.0 /* 2^53 */, "9007199254740992"},
      {9.999999999999999e20, "999999999999999900000"}, {1e17, "100000000000000000"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendDouble(out, c.v));
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  EXPECT_FALSE(AppendDouble(out, std::nan("")));
  EXPECT_FALSE(AppendDouble(out, std::numeric_limits<double>::infinity()));
  // A refused value must leave the buffer untouched: WriteFloating returns nullptr before anything
  // is appended.
  EXPECT_TRUE(out.empty());
  std::string f;
  // The digits are the shortest that identify the float. Widened to double first, 0.1f would print
  // as 0.10000000149011612.
  ASSERT_TRUE(AppendFloat(f, 0.1f));
  EXPECT_EQ(f, "0.1");
  f.clear();
  // Above 2^24, where floats switch to zero padding: eight digits with exponent 10 fill 11 places,
  // so three zeros follow.
  ASSERT_TRUE(AppendFloat(f, 1.2345678e10f));
  EXPECT_EQ(f, "12345678000");
  f.clear();
  ASSERT_TRUE(AppendFloat(f, -0.0f));
  EXPECT_EQ(f, "-0");
}

TEST(JsonFieldsTest, EncodeFollowsTheTable) {
  Outer o;
  o.base.id = "node-1";
  o.text = "<x>";
  // Too large for a double to hold exactly, so the expected digits show that integers do not pass
  // through floating point.
  o.big = UINT64_MAX;
  // The fraction is written without trailing zeros: 600000000 nanoseconds become ".6".
  o.at = Time::Date(2026, 1, 2, 3, 4, 5, 600000000);
  o.wait = Duration::Seconds(2);
  o.secret = "hidden";
  auto got = Encode(o);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            R"({"id":"node-1","text":"\u003cx\u003e","ratio":0,"big":18446744073709551615,)"
            R"("at":"2026-01-02T03:04:05.6Z","wait":2000000000,"tags":null,"always":[],"counts":null,"maybe":null})");

  o.tags = List<std::string>::Empty();
  o.omitted_tags = List<std::string>::Empty();  // empty still omitted
  // Inserted in reverse so that the expected "a" before "b" proves the output is sorted by key.
  o.counts["b"] = 2;
  o.counts["a"] = 1;
  o.inner = Inner{"in", 0};
  // An engaged optional holding an empty string is written as "", not as null.
  o.maybe = "";
  o.flag = true;
  o.raw.text = R"({"k":[1,2]})";
  o.blob.data = "hi";
  got = Encode(o);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            R"({"id":"node-1","text":"\u003cx\u003e","flag":true,"ratio":0,"big":18446744073709551615,)"
            R"("at":"2026-01-02T03:04:05.6Z","wait":2000000000,"tags":[],"always":[],"counts":{"a":1,"b":2},)"
            R"("inner":{"name":"in"},"maybe":"","raw":{"k":[1,2]},"blob":"aGk="})");

  // JSON has no NaN. Writer::Double puts null in the text and clears ok_, and Encode has to report
  // failure.
  o.ratio = std::nan("");
  EXPECT_FALSE(Encode(o));
}

TEST(JsonFieldsTest, DecodeRules) {
  Outer o;
  // Values set beforehand show what decoding does to existing content: null keeps text, null
  // resets maybe, and [] replaces the old tags.
  o.text = "keep";
  o.maybe = "set";
  o.tags = List<std::string>{"old"};
  // "ID", "Text" and "NAME" differ from the table in case and must still match. The bytes after
  // the closing brace are ignored, as is the unknown key in the default mode.
  const char* in = R"({"ID":"n-2","Text":null,"ratio":2.5,"big":18446744073709551615,"at":"2026-01-02T03:04:05+01:00",)"
                   R"("wait":5,"tags":[],"maybe":null,"unknown":{"x":1},"inner":{"NAME":"z","count":3},)"
                   R"("counts":{"k":7},"raw":{"b":1,"a":[true]},"any":{"z":1,"a":"b"},"secret":"no","blob":"aGk="} trailing)";
  ASSERT_TRUE(Decode(in, o));
  EXPECT_EQ(o.base.id, "n-2");
  EXPECT_EQ(o.text, "keep");  // null leaves plain fields alone
  EXPECT_EQ(o.ratio, 2.5);
  EXPECT_EQ(o.big, UINT64_MAX);
  // The offset from the document is kept, not converted to UTC.
  EXPECT_EQ(o.at.FormatRFC3339(), "2026-01-02T03:04:05+01:00");
  EXPECT_EQ(o.wait, Duration::Nanoseconds(5));
  EXPECT_TRUE(o.tags.empty());
  EXPECT_FALSE(o.tags.IsNull());
  EXPECT_FALSE(o.maybe.has_value());  // null resets optionals
  ASSERT_TRUE(o.inner);
  EXPECT_EQ(o.inner->name, "z");
  EXPECT_EQ(o.inner->count, 3);
  EXPECT_EQ(o.counts.at("k"), 7);
  EXPECT_EQ(o.raw.text, R"({"a":[true],"b":1})");
  EXPECT_EQ(o.secret, "");
  EXPECT_EQ(o.blob.data, "hi");
  auto again = Encode(o.any);
  EXPECT_EQ(*again, R"({"a":"b","z":1})");

  DecodeOptions strict;
  strict.disallow_unknown_fields = true;
  Outer s;
  // The inlined "id" counts as known under strict decoding, so "nope" is the key reported.
  auto st = Decode(R"({"id":"x","nope":1})", s, strict);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: unknown field \"nope\"");
}

TEST(JsonFieldsTest, DecodeErrors) {
  // Mixes wrong types, numbers out of range for the field, an unparsable time, truncated documents
  // and empty input.
  const char* bad[] = {
      R"({"text":5})", R"({"big":-1})", R"({"big":1.5})", R"({"wait":"5s"})", R"({"at":"yesterday"})",
      R"({"tags":"x"})", R"({"inner":[]})", R"({"text":"unterminated)", "", R"([1,2)", R"({"big":1e400})",
  };
  for (const char* in : bad) {
    Outer o;
    EXPECT_FALSE(Decode(in, o)) << in;
  }
  Inner i;
  // One past INT64_MAX. The same digits with a minus sign are INT64_MIN and must be accepted, so
  // the range check depends on the sign.
  EXPECT_FALSE(Decode(R"({"count":9223372036854775808})", i));
  ASSERT_TRUE(Decode(R"({"count":-9223372036854775808})", i));
  EXPECT_EQ(i.count, INT64_MIN);
}

TEST(JsonFieldsTest, DoublesRoundTripExactly) {
  // Includes the smallest normal and the largest finite double, besides values that need up to 17
  // digits.
  for (double v : {0.1, 1.0 / 3, 2.2250738585072014e-308, 1.7976931348623157e308, 12.345678901234567, 4.35,
                   0.30000000000000004}) {
    Outer o;
    o.ratio = v;
    auto text = Encode(o);
    ASSERT_TRUE(text);
    Outer back;
    ASSERT_TRUE(Decode(*text, back));
    // Exact equality is intended, since the written digits must read back to the same double.
    EXPECT_EQ(back.ratio, v);
  }
}

TEST(JsonFieldsTest, InvalidUtf8IsReplacedOnDecode) {
  Inner i;
  // The literal is split after \xFF because a hex escape takes every hex digit that follows, and
  // 'b' is one.
  ASSERT_TRUE(Decode("{\"name\":\"a\xFF" "b\"}", i));
  EXPECT_EQ(i.name, "a\xEF\xBF\xBD" "b");
}

// A type with its own JSON form, read from a tree of its value alone.
struct Kind {
  // Keeps the name of the kind of value read, so that the re-encoded text reveals what ReadJson
  // was given.
  std::string seen;
  void WriteJson(Writer& w) const { w.String(seen); }
  Status ReadJson(const Value& v) {
    // Gives the type an error of its own, which both decoders must report in the same words.
    if (v.is_array()) return Fail("no arrays");
    seen = detail::KindName(v);
    return Ok();
  }
};

struct Wrapper {
  Outer outer;
  Kind kind;
  std::optional<Kind> maybe_kind;
  std::optional<Value> maybe_any;
  std::map<std::string, Inner> inners;
  std::vector<List<int>> nested;
  std::string shown;
  float f = 0;
  // The cases probe its range: 255 is accepted, 256 and -1 are errors.
  uint8_t small = 0;
};
VELNOR_JSON(Wrapper,
            F("outer", &Wrapper::outer),
            F("kind", &Wrapper::kind),
            F("maybe_kind", &Wrapper::maybe_kind),
            F("maybe_any", &Wrapper::maybe_any),
            F("inners", &Wrapper::inners),
            F("nested", &Wrapper::nested),
            F("shown", &Wrapper::shown, kReadOnly),
            F("f", &Wrapper::f),
            F("small", &Wrapper::small))

// The one-pass decoder gives what Decode gives (the same value, or the
// same error) for every document; one_pass says it decided alone, so the
// comparison is not with itself.
struct OptionalInners {
  std::optional<Inner> kept;
  std::optional<Inner> omitted;
};
VELNOR_JSON(OptionalInners, F("kept", &OptionalInners::kept), F("omitted", &OptionalInners::omitted, kOmitEmpty))
struct BoxedInners {
  // Without kOmitEmpty an empty box is written as null; the omitted member below leaves its key
  // out instead.
  Boxed<Inner> kept;
  Boxed<Inner> omitted;
};
VELNOR_JSON(BoxedInners, F("kept", &BoxedInners::kept), F("omitted", &BoxedInners::omitted, kOmitEmpty))

// A boxed member is an optional one in every JSON form, through either
// decoder, and its copies are copies of the value.
TEST(JsonFieldsTest, BoxedMembersAreOptionalOnes) {
  // The last input repeats "kept" with different members inside, so the result depends on how
  // repeated keys are resolved, and all three decodes must agree on it.
  const char* inputs[] = {
      R"({"kept":{"name":"a","count":2},"omitted":{"name":"b"}})",
      R"({"kept":null,"omitted":null})",
      R"({})",
      R"({"KEPT":{"NAME":"c"}})",
      R"({"kept":{"name":1}})",
      R"({"kept":[]})",
      R"({"kept":{"name":"a"},"kept":{"count":3}})",
  };
  for (const char* in : inputs) {
    OptionalInners plain;
    BoxedInners boxed, one_pass;
    Status a = Decode(in, plain);
    Status b = Decode(in, boxed);
    Status c = stream::DecodeOnePass(in, one_pass);
    ASSERT_EQ(a.has_value(), b.has_value()) << in;
    ASSERT_EQ(a.has_value(), c.has_value()) << in;
    if (!a) {
      EXPECT_EQ(a.error().message(), b.error().message()) << in;
      EXPECT_EQ(a.error().message(), c.error().message()) << in;
      continue;
    }
    EXPECT_EQ(*Encode(plain), *Encode(boxed)) << in;
    EXPECT_EQ(*Encode(plain), *Encode(one_pass)) << in;
  }
  BoxedInners one;
  one.kept = Inner{"x", 1};
  BoxedInners copy = one;
  // Changes the copy only; the original must still read "x", which a shared pointee would break.
  copy.kept->name = "y";
  EXPECT_EQ(one.kept->name, "x");
  EXPECT_FALSE(copy.omitted);
  copy = BoxedInners{};
  EXPECT_FALSE(copy.kept);
  EXPECT_TRUE(one.kept);
  // An empty member costs one pointer in its record, where std::optional<Inner> reserves room for
  // a whole Inner.
  static_assert(sizeof(Boxed<Inner>) == sizeof(void*));
}

TEST(JsonOnePassTest, SameResultAsDecode) {
  struct Case {
    std::string in;
    // The result expected from Into and from PartsReader::Finish, not whether the document is
    // valid: repeated keys give false here although Decode accepts them.
    bool one_pass;
  };
  // Keys can also collide after repair: \xFF and \xFE are both replaced by U+FFFD, so that counts
  // object holds the same key twice and is expected to give false.
  const Case cases[] = {
      {R"({"outer":{"id":"a","text":"t","flag":true,"ratio":0.1,"big":18446744073709551615,)"
       R"("at":"2026-01-02T03:04:05.5+01:00","wait":1500,"tags":["x","y"],"omitted_tags":[],"always":[1,2],)"
       R"("counts":{"b":2,"a":1},"inner":{"name":"n","count":3},"maybe":"m","raw":{"z":1,"a":[1,2.5,"s"]},)"
       R"("any":[null,true,{"k":"v"}],"blob":"aGk="},"kind":{"x":[1]},"maybe_kind":7,"maybe_any":{"b":[]},)"
       R"("inners":{"i":{"name":"q"}},"nested":[[1],[],null,[2,3]],"f":0.1,"small":255})",
       true},
      {"null", true},
      {"{}", true},
      {R"({"outer":null,"kind":null,"maybe_kind":null,"maybe_any":null,"inners":null,"nested":null})", true},
      {R"({"outer":{"text":null,"tags":null,"counts":null,"inner":null,"maybe":null,"raw":null,"any":null,)"
       R"("blob":null,"at":null,"always":null}})",
       true},
      {R"({"OUTER":{"TEXT":"u","Inner":{"NAME":"q"},"ID":"i"},"Small":1})", true},
      {R"({"zzz":{"a":[1,{"b":null}],"c":"d"},"outer":{"secret":"s","text":"x"},"shown":"ignored"})", true},
      {R"({"outer":{"text":"a\"b\\\u00e9\n\ud83d\ude00","counts":{"k\u00e9y":1}}})", true},
      {"{\"outer\":{\"text\":\"a\xFF\",\"counts\":{\"\xFE\":1}}}", true},
      {R"({"outer":{"ratio":1.2345678901234567e19,"wait":-5},"f":5})", true},
      {R"({"outer":{"raw":5,"any":"str"},"maybe_any":null})", true},
      {R"({"outer":{"text":"a"}} trailing bytes)", true},
      {R"({"small":0,"outer":{"inner":{"count":-9223372036854775808}}})", true},
      // A key met twice, by itself or folded: a tree keeps the last of two
      // equal keys and merges folded ones, which Decode then decides.
      {R"({"outer":{"Text":"fold","text":"exact"}})", false},
      {R"({"outer":{"text":"a","text":"b"}})", false},
      {R"({"outer":{"counts":{"a":1,"a":2}}})", false},
      {"{\"outer\":{\"counts\":{\"\xFF\":1,\"\xFE\":2}}}", false},
      {R"({"outer":{"inner":{"name":"a"},"inner":{"count":2}}})", false},
      {R"({"inners":{"i":{"name":"a"},"i":{"count":2}}})", false},
      {R"({"outer":{"id":"a"},"Outer":{"text":"b"}})", false},
      // Errors.
      {R"({"outer":{"text":1}})", false},
      {R"({"outer":{"flag":"yes"}})", false},
      {R"({"outer":{"big":-1}})", false},
      {R"({"outer":{"big":1.5}})", false},
      {R"({"outer":{"at":"nope"}})", false},
      {R"({"outer":{"tags":"x"}})", false},
      {R"({"outer":{"counts":[]}})", false},
      {R"({"outer":{"inner":[]}})", false},
      {R"({"outer":{"blob":"%%%"}})", false},
      {R"({"outer":{"ratio":1e999}})", false},
      {R"({"outer":{"inner":{"count":9223372036854775808}}})", false},
      {R"({"small":256})", false},
      {R"({"small":-1})", false},
      {R"({"kind":[1]})", false},
      {R"({"nested":[[1],["x"]]})", false},
      {R"({"outer":{"text":"a")", false},
      {R"({"outer":})", false},
      {R"({"nested":[1,]})", false},
      {"", false},
      {"[1]", false},
      {R"("s")", false},
      {"1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Wrapper want;
    // Decode is the reference that the one-pass result is measured against, for the value as well
    // as the error message.
    Status want_st = Decode(c.in, want);
    Wrapper got;
    Status got_st = stream::DecodeOnePass(c.in, got);
    ASSERT_EQ(want_st.has_value(), got_st.has_value());
    if (!want_st) {
      EXPECT_EQ(got_st.error().message(), want_st.error().message());
    } else {
      EXPECT_EQ(*Encode(got), *Encode(want));
      EXPECT_EQ(got.outer.tags.IsNull(), want.outer.tags.IsNull());
      // The encoded text cannot show this difference, because kOmitEmpty drops a null list and an
      // empty one alike.
      EXPECT_EQ(got.outer.omitted_tags.IsNull(), want.outer.omitted_tags.IsNull());
      EXPECT_EQ(got.shown, want.shown);
    }
    Wrapper alone;
    // Calls Into directly because the status from DecodeOnePass does not tell whether the single
    // pass was enough.
    EXPECT_EQ(stream::Into(c.in, stream::Slot{&alone, stream::OpsOf<Wrapper>()}), c.one_pass);
    // The same document in parts, cut anywhere (inside keys, strings,
    // numbers and escapes too), reads as it does whole.
    for (size_t cut : {size_t{1}, size_t{3}, size_t{7}}) {
      Wrapper parted;
      stream::PartsReader reader(stream::Slot{&parted, stream::OpsOf<Wrapper>()});
      // substr shortens the last part when fewer than cut bytes remain. For the empty document the
      // loop body never runs, and Finish alone must answer false.
      for (size_t at = 0; at < c.in.size(); at += cut) {
        // A refused part ends the feeding early; Finish is still called and must then return
        // false.
        if (!reader.Write(std::string_view(c.in).substr(at, cut))) break;
      }
      ASSERT_EQ(reader.Finish(), c.one_pass) << "parts of " << cut;
      // When the single pass did not decide, parted and alone may be partly filled, so their
      // contents are not compared.
      if (c.one_pass) {
        EXPECT_EQ(*Encode(parted), *Encode(alone)) << "parts of " << cut;
      }
    }
  }
}

}  // namespace
}  // namespace velnor::json
