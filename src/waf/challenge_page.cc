/*
 * Builds the proof-of-work page as one string: a fixed head, a middle part made from the caller's
 * data, and a fixed script tail. The form in the middle carries the token. The script adds a nonce
 * field to it, counts up from 0 until the hex SHA-256 of the salt followed by the nonce starts
 * with as many zeros as the difficulty, and submits. Each value passes through one of two
 * escapers, depending on whether it lands in markup or in a script string. The three parts share
 * open elements, an element id and script variables, so a change to one must fit the others.
 */
#include "waf/challenge_page.h"

#include <fmt/format.h>

namespace velnor::waf {
namespace {

// Ends inside the open main element; RenderChallengePage writes the rest of the card and closes
// it. The text is appended as it stands, so the braces of the style rules are single. They would
// have to be doubled if this ever became a fmt format string.
constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex, nofollow">
<title>Client verification</title>
<style>
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#f4f5f7;font:15px/1.5 system-ui,-apple-system,"Segoe UI",sans-serif;color:#1d2330}
.card{max-width:30rem;margin:1rem;padding:2rem;background:#fff;border-radius:10px;box-shadow:0 2px 12px rgba(0,0,0,.08)}
.label{margin:0;font-size:12px;letter-spacing:.08em;text-transform:uppercase;color:#6b7385}
h1{margin:.4rem 0 1rem;font-size:1.3rem}
.spinner{width:28px;height:28px;margin:1rem 0;border:3px solid #d9dce3;border-top-color:#3a6ff7;border-radius:50%;animation:spin 1s linear infinite}
@keyframes spin{to{transform:rotate(360deg)}}
button{padding:.5rem 1.2rem;border:0;border-radius:6px;background:#3a6ff7;color:#fff;font:inherit;cursor:pointer}
.note{margin-top:1.2rem;font-size:13px;color:#6b7385}
</style>
</head>
<body>
<main class="card">
<p class="label">Security check</p>
<h1>Confirming this request comes from a browser</h1>
)";

// The search: the browser's SHA-256 in a secure context, yielding every
// 1000 tries; otherwise, or when that fails, the SHA-256 below (FIPS 180-4
// over the UTF-8 bytes) in a tight loop. When both fail the page stays,
// and "Continue" posts the token without a nonce.
constexpr std::string_view kScript = R"JS(
  var form = document.getElementById("velnor-challenge");
  var prefix = "";
  for (var i = 0; i < difficulty; i++) prefix += "0";
  var field = document.createElement("input");
  field.type = "hidden";
  field.name = "nonce";
  form.appendChild(field);

  function utf8(s) {
    if (typeof TextEncoder !== "undefined") return new TextEncoder().encode(s);
    var out = [], p = unescape(encodeURIComponent(s));
    for (var j = 0; j < p.length; j++) out.push(p.charCodeAt(j));
    return out;
  }
  function hex(bytes) {
    var s = "";
    for (var j = 0; j < bytes.length; j++) s += (bytes[j] < 16 ? "0" : "") + bytes[j].toString(16);
    return s;
  }
  var K = [
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2];
  function sha256(msg) {
    var n = msg.length, words = ((n + 9 + 63) >> 6) << 4, m = new Array(words), w = new Array(64), j;
    for (j = 0; j < words; j++) m[j] = 0;
    for (j = 0; j < n; j++) m[j >> 2] |= msg[j] << (24 - (j & 3) * 8);
    m[n >> 2] |= 0x80 << (24 - (n & 3) * 8);
    m[words - 2] = Math.floor(n / 0x20000000);
    m[words - 1] = (n << 3) >>> 0;
    var H = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19];
    function rotr(x, r) { return (x >>> r) | (x << (32 - r)); }
    for (var blk = 0; blk < words; blk += 16) {
      for (j = 0; j < 16; j++) w[j] = m[blk + j] | 0;
      for (j = 16; j < 64; j++) {
        var s0 = rotr(w[j - 15], 7) ^ rotr(w[j - 15], 18) ^ (w[j - 15] >>> 3);
        var s1 = rotr(w[j - 2], 17) ^ rotr(w[j - 2], 19) ^ (w[j - 2] >>> 10);
        w[j] = (w[j - 16] + s0 + w[j - 7] + s1) | 0;
      }
      var a = H[0], b = H[1], c = H[2], d = H[3], e = H[4], f = H[5], g = H[6], h = H[7];
      for (j = 0; j < 64; j++) {
        var t1 = (h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[j] + w[j]) | 0;
        var t2 = ((rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) | 0;
        h = g; g = f; f = e; e = (d + t1) | 0; d = c; c = b; b = a; a = (t1 + t2) | 0;
      }
      H[0] = (H[0] + a) | 0; H[1] = (H[1] + b) | 0; H[2] = (H[2] + c) | 0; H[3] = (H[3] + d) | 0;
      H[4] = (H[4] + e) | 0; H[5] = (H[5] + f) | 0; H[6] = (H[6] + g) | 0; H[7] = (H[7] + h) | 0;
    }
    var out = [];
    for (j = 0; j < 8; j++) out.push((H[j] >>> 24) & 255, (H[j] >>> 16) & 255, (H[j] >>> 8) & 255, H[j] & 255);
    return hex(out);
  }

  function submit(nonce) {
    field.value = String(nonce);
    form.submit();
  }
  function searchHere() {
    for (var nonce = 0; ; nonce++) {
      if (sha256(utf8(salt + nonce)).indexOf(prefix) === 0) return nonce;
    }
  }
  function fallback() {
    try { submit(searchHere()); } catch (e) {}
  }
  function searchSubtle() {
    var nonce = 0;
    return new Promise(function (resolve, reject) {
      function step() {
        crypto.subtle.digest("SHA-256", utf8(salt + nonce)).then(function (d) {
          if (hex(new Uint8Array(d)).indexOf(prefix) === 0) { resolve(nonce); return; }
          nonce++;
          if (nonce % 1000 === 0) setTimeout(step, 0); else step();
        }, reject);
      }
      step();
    });
  }
  function start() {
    var subtle = window.isSecureContext && window.crypto && window.crypto.subtle;
    if (!subtle) { fallback(); return; }
    try { searchSubtle().then(submit, fallback); } catch (e) { fallback(); }
  }
  setTimeout(start, 30);
})();
</script>
</body>
</html>
)JS";

void AppendHex4(std::string& out, unsigned v) { out += fmt::format("\\u{:04x}", v); }

}  // namespace

// Works byte by byte in one pass, so the ampersands it writes are not escaped again. Text that is
// already escaped does change, though: &lt; becomes &amp;lt;. Each replaced character is ASCII,
// and the bytes of a longer UTF-8 sequence are all 0x80 or above, so those pass unchanged.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      // These three bytes are U+FFFD, the replacement character, in UTF-8.
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string EscapeJSString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, a byte such as 0xE2 would be negative, pass the test for ASCII below
    // and miss the separator check.
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                c == '_' || c == '-' || c == '.' || c == ',' || c == ':';
    if (safe) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x80) {
      AppendHex4(out, c);
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // Line and paragraph separators end a string in older engines.
      AppendHex4(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      // The loop's own step passes the first byte, so this skips the other two of E2 80 A8 or E2
      // 80 A9.
      i += 2;
    } else {
      // A lone 0xE2 near the end of the text also comes here, as the length test above keeps the
      // lookahead within bounds.
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The order of the parts matters: the script looks up the form by its id as soon as it runs, so
// the form has to come before it in the document.
std::string RenderChallengePage(const ChallengePageData& d) {
  std::string page(kHead);
  page += "<p class=\"reason\">" + EscapeHTML(d.reason) + "</p>\n";
  page += "<div class=\"spinner\" aria-hidden=\"true\"></div>\n";
  page += "<form id=\"velnor-challenge\" method=\"POST\" action=\"" + EscapeHTML(d.verify_path) + "\">\n";
  page += "<input type=\"hidden\" name=\"token\" value=\"" + EscapeHTML(d.token) + "\">\n";
  page += "<button type=\"submit\">Continue</button>\n</form>\n";
  page += "<p class=\"note\">After verification your browser receives a temporary clearance and returns to " +
          EscapeHTML(d.return_to) + ".</p>\n</main>\n<script>\n(function () {\n  \"use strict\";\n";
  // The script tail reads salt and difficulty by these names, inside the function opened just
  // above, so both have to be declared before it is appended.
  page += "  var salt = \"" + EscapeJSString(d.salt) + "\";\n";
  // An empty or non-numeric text parses to NaN, and "0" to 0. Both count as false in script, so
  // the search then uses 4.
  page += "  var difficulty = parseInt(\"" + EscapeJSString(d.difficulty) + "\", 10) || 4;\n";
  // Closes the function, the script element, the body and the document that the earlier parts left
  // open.
  page += kScript;
  return page;
}

}  // namespace velnor::waf
