/*
 * Checks the decoders against hand-written tables, against Python's html and urllib modules, and
 * against each other. The oracle tests build strings with RandomTexts, send them through Python
 * and compare the answers by index. Texts travel as hex, one per line, so that newlines and
 * invalid bytes survive the trip. These tests need python3 and a writable /tmp.
 */
#include "waf/decode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "base/encoding.h"

namespace velnor::waf {
namespace {

TEST(Decode, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      // Two percent rounds; four-fold encoding stops after three rounds.
      {"%2527", "'"},
      {"%25252527", "%27"},
      // A bad escape stops percent decoding altogether.
      {"%zz%27", "%zz%27"},
      {"a+b%20c", "a b c"},
      // Entities and JSON escapes of a script tag.
      {"&lt;script&gt;alert(1)&lt;/script&gt;", "<script>alert(1)</script>"},
      {"\\u003cscript\\u003e", "<script>"},
      {"\\u003Cb\\u003E", "<b>"},
      {"\\ud800", "\xef\xbf\xbd"},
      {"\\u00", "\\u00"},
      // Entities produced by a percent round are decoded too.
      {"%26lt%3Bb%26gt%3B", "<b>"},
      {"%5Cu003cx", "<x"},
      // Doubly encoded traversal.
      {"%252e%252e%252f", "../"},
      {"&#x2e;&#46;/", "../"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeURLRecursive(c.in), c.want) << c.in;
}

TEST(Decode, HTMLReferences) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Rows sit on the edges of the rules: 1114112 is 0x110000, the first number past U+10FFFF, and
  // the twenty-digit one would overflow 64 bits if it were not capped. "&amp" and "&LT" show names
  // without ";".
  const Case cases[] = {
      {"&amp;", "&"},          {"&amp", "&"},             {"&ampx;", "&x;"},
      {"&notit;", "\xc2\xacit;"}, {"&notin;", "\xe2\x88\x89"}, {"&#0;", "\xef\xbf\xbd"},
      {"&#x80;", "\xe2\x82\xac"}, {"&#xD800;", "\xef\xbf\xbd"}, {"&#1114112;", "\xef\xbf\xbd"},
      {"&#99999999999999999999;", "\xef\xbf\xbd"}, {"&#x1;", ""}, {"&#;", "&#;"},
      {"&#x;", "&#x;"},       {"&unknown;", "&unknown;"}, {"& amp;", "& amp;"},
      {"&&lt;", "&<"},        {"&LT", "<"},              {"&#65", "A"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeHTMLEntities(c.in), c.want) << c.in;
}

TEST(Decode, ValidUTF8AndBestFit) {
  struct Case {
    std::string in;
    std::string want;
  };
  // An invalid sequence is replaced byte by byte, so C0 AF gives two U+FFFD and a truncated E2 82
  // gives two as well. The row with a zero byte passes its length, because a plain literal would
  // end at that byte.
  const Case cases[] = {
      {"<script>\xff</script>", "<script>\xef\xbf\xbd</script>"},
      {"a\xc3\xa9z", "a\xc3\xa9z"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      // 0xAD becomes "-" before the text is made valid.
      {"-d\xad", "-d-"},
      {"%ADd allow_url_include", "-d allow_url_include"},
  };
  for (const Case& c : cases) EXPECT_EQ(InspectionCandidate(c.in), c.want) << c.in;
}

TEST(Decode, FormPairs) {
  // The empty pair is skipped silently, while "b=%zz" and "c;d=2" are dropped and set failed. The
  // pairs after them still arrive, "f" has an empty value, and the repeated name "a" is kept twice
  // in order.
  FormPairs f = ParseFormPairs("a=1&&b=%zz&c;d=2&e=x+y&f&a=3");
  EXPECT_TRUE(f.failed);
  std::vector<std::pair<std::string, std::string>> want = {{"a", "1"}, {"e", "x y"}, {"f", ""}, {"a", "3"}};
  EXPECT_EQ(f.pairs, want);
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "k=v&";
  EXPECT_TRUE(ParseFormPairs(many).failed);  // 10001 pairs
  EXPECT_TRUE(ParseFormPairs(many).pairs.empty());
  // Dropping the last "&" removes the empty pair behind it, which leaves exactly the maximum of
  // 10000.
  many.pop_back();
  EXPECT_EQ(ParseFormPairs(many).pairs.size(), 10000u);
  EXPECT_EQ(QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
}

// Runs python3 over inputs (one hex line each) with script, which prints
// one hex line per input.
std::vector<std::string> Python(const std::string& script, const std::vector<std::string>& inputs) {
  // mkstemp writes the final name into this buffer, so it has to be a writable array and not a
  // pointer to a literal.
  char in_path[] = "/tmp/waf-oracle-in-XXXXXX";
  int fd = mkstemp(in_path);
  // EXPECT is used because the ASSERT macros work only in functions that return void.
  EXPECT_GE(fd, 0);
  close(fd);
  {
    // The inner scope closes the stream, and so flushes it, before Python opens the file.
    std::ofstream out(in_path);
    for (const std::string& s : inputs) out << HexEncode(s) << "\n";
  }
  // The shell receives the script inside single quotes, so a script must not contain a single
  // quote itself.
  std::string cmd = "python3 -c '" + script + "' <" + std::string(in_path);
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::vector<std::string> lines;
  char buf[1 << 16];
  std::string acc;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) acc.append(buf, n);
  // Reading runs to the end of the output first; closing earlier could make Python fail on a
  // broken pipe. A non-zero status means that the script failed.
  EXPECT_EQ(pclose(p), 0);
  std::remove(in_path);
  std::istringstream is(acc);
  std::string line;
  while (std::getline(is, line)) {
    auto d = HexDecode(line);
    // A line that is not hex keeps its place as a marker, so the later answers still line up with
    // their inputs.
    lines.push_back(d ? *d : "<bad hex>");
  }
  return lines;
}

std::vector<std::string> RandomTexts(const std::vector<std::string>& atoms, int count, size_t max_atoms) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated. The raw
  // generator with "%" is used because the output of mt19937 is fixed by the standard, while that
  // of the library distributions is not.
  std::mt19937 rng(41);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string s;
    // Between 1 and max_atoms pieces, so with non-empty atoms no text is empty.
    size_t k = rng() % max_atoms + 1;
    for (size_t j = 0; j < k; ++j) s += atoms[rng() % atoms.size()];
    out.push_back(std::move(s));
  }
  return out;
}

// Python's html.unescape is the reference for character references.
TEST(DecodeOracle, HTMLUnescapeMatchesPython) {
  // Fragments that join into references by chance, such as "&", "#", "x" and "110000". All of them
  // must be valid UTF-8, because the script decodes its input strictly.
  std::vector<std::string> atoms = {"&", "#", "x", "X", ";", "amp", "lt", "gt", "not", "in", "notin", "AElig",
                                    "0", "1", "9", "3", "8", "f", "F", "a", "b", "z", " ", "\t", "<", "é",
                                    "nbsp", "copy", "ampx", "quot", "123456", "D800", "110000", "prop", "to"};
  std::vector<std::string> inputs = RandomTexts(atoms, 3000, 12);
  const std::string script =
      "import sys, html\n"
      "for line in sys.stdin:\n"
      "    s = bytes.fromhex(line.strip()).decode(\"utf-8\")\n"
      "    print(html.unescape(s).encode(\"utf-8\", \"surrogatepass\").hex())\n";
  std::vector<std::string> want = Python(script, inputs);
  // Stops before the loop, which would otherwise read past the end of want.
  ASSERT_EQ(want.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(DecodeHTMLEntities(inputs[i]), want[i]) << inputs[i];
}

// urllib.parse is the reference for well-formed percent escapes, and for
// the whole decoding chain.
TEST(DecodeOracle, PercentAndChainMatchPython) {
  // Each "%" here comes with two hex digits, so the first decoding always succeeds. Later rounds
  // can still fail: "%25" followed by "lt" turns into "%lt".
  std::vector<std::string> atoms = {"%25", "%27", "%2e", "%2F", "%3C", "%3e", "%26", "lt", "%3B", ";", "+", "a",
                                    "&", "%5C", "u003c", "\\u0027", "%C3%A9", "%20", "%2B", "%41", "%7E", "b"};
  std::vector<std::string> inputs = RandomTexts(atoms, 3000, 10);
  // Prints two lines per input, the single percent decoding and then the whole chain. The chain
  // looks for bad escapes itself because unquote_to_bytes leaves them in place, while
  // QueryUnescape gives up. The surrogateescape handler carries bytes that are not UTF-8 through
  // Python strings unchanged.
  const std::string script =
      "import sys, html, re, urllib.parse\n"
      "def js(s):\n"
      "    def rep(m):\n"
      "        c = int(m.group(1), 16)\n"
      "        return \"\\ufffd\" if 0xD800 <= c <= 0xDFFF else chr(c)\n"
      "    return re.sub(r\"\\\\u([0-9a-fA-F]{4})\", rep, s) if \"\\\\u\" in s else s\n"
      "def chain(b):\n"
      "    t = html.unescape(js(b.decode(\"utf-8\", \"surrogateescape\"))).encode(\"utf-8\", \"surrogateescape\")\n"
      "    for _ in range(3):\n"
      "        if re.search(rb\"%(?![0-9a-fA-F]{2})\", t):\n"
      "            break\n"
      "        u = urllib.parse.unquote_to_bytes(t.replace(b\"+\", b\" \"))\n"
      "        if u == t:\n"
      "            break\n"
      "        t = html.unescape(js(u.decode(\"utf-8\", \"surrogateescape\"))).encode(\"utf-8\", \"surrogateescape\")\n"
      "    return t\n"
      "for line in sys.stdin:\n"
      "    b = bytes.fromhex(line.strip())\n"
      "    print(urllib.parse.unquote_to_bytes(b.replace(b\"+\", b\" \")).hex())\n"
      "    print(chain(b).hex())\n";
  std::vector<std::string> want = Python(script, inputs);
  ASSERT_EQ(want.size(), 2 * inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::optional<std::string> once = QueryUnescape(inputs[i]);
    ASSERT_TRUE(once) << inputs[i];
    // Even indexes hold the single decoding, odd ones the chain.
    EXPECT_EQ(*once, want[2 * i]) << inputs[i];
    EXPECT_EQ(DecodeURLRecursive(inputs[i]), want[2 * i + 1]) << inputs[i];
  }
}

// Long references whose longest match is a legacy name well inside them.
TEST(DecodeOracle, LegacyPrefixesMatchPython) {
  // Joined pieces such as "&", "frac12" and "345" leave text behind the legacy name. Repeats of
  // "abcdefghij" can push a run past the 32-byte cap in DecodeReferenceAt.
  std::vector<std::string> atoms = {"&", ";", "curren", "frac12", "middot", "plusmn", "Ntilde", "aacute", "cy",
                                    "345", "x", "abcdefghij", "AElig", "notin", "iquest", "#", "yuml"};
  std::vector<std::string> inputs = RandomTexts(atoms, 2000, 8);
  const std::string script =
      "import sys, html\n"
      "for line in sys.stdin:\n"
      "    s = bytes.fromhex(line.strip()).decode(\"utf-8\")\n"
      "    print(html.unescape(s).encode(\"utf-8\", \"surrogatepass\").hex())\n";
  std::vector<std::string> want = Python(script, inputs);
  ASSERT_EQ(want.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(DecodeHTMLEntities(inputs[i]), want[i]) << inputs[i];
}

// The view skips the copy only where InspectionCandidate changes nothing.
TEST(Decode, CandidateViewEqualsCandidate) {
  // The fixed inputs aim at the different exits of the view: plain text, text that needs decoding,
  // valid and invalid high bytes, and 0xAD alone, inside a character or produced by a decoder.
  std::vector<std::string> inputs = {
      "", "plain ascii text", "a&amp;b", "%2527", "a+b", "\\u003cscript\\u003e", "back\\slash \\n \\\"q\\\"",
      "\\u00", "caf\xc3\xa9", "\xc3\xad", "\xad", "<script>\xff</script>", std::string("a\0b", 3), "\xed\xa0\x80",
      "\xf0\x9f\x98\x80", "%ADd", "&#173;", "&shy;x", "\xe2\x82",
  };
  std::vector<std::string> atoms = {"a", " ", "&", "amp;", "lt", "%", "25", "27", "2", "+", "\\", "u", "003c", "00AD",
                                    "\xc3", "\xa9", "\xad", "\xff", "\xe2\x82\xac", "\x80", "{\"k\":", "\"v\"}", "é"};
  for (std::string& s : RandomTexts(atoms, 5000, 12)) inputs.push_back(std::move(s));
  // One string serves all inputs and starts non-empty, so a result that leaned on leftovers would
  // show up as a difference.
  std::string storage = "stale";
  for (const std::string& in : inputs) {
    std::string_view got = InspectionCandidateView(in, storage);
    EXPECT_EQ(got, InspectionCandidate(in)) << HexEncode(in);
    // The view must point into the input or storage; anything else would be memory that the caller
    // does not hold.
    EXPECT_TRUE(got.data() == in.data() || got.data() == storage.data());
  }
}

}  // namespace
}  // namespace velnor::waf
