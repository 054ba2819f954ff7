/*
 * Turns numbers, label values and comment lines into the text that a Prometheus page is made of.
 * The Append functions add to a caller's string without clearing it, so a page can grow in one
 * buffer; the others return a new string.
 */
#include "metrics/exposition.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace velnor::metrics {

void AppendG(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  size_t e = sci.find('e');
  int exp = 0;
  // from_chars accepts a minus but no plus, so a plus is skipped.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp > 5) {
    out += sci;
    return;
  }
  // Plain notation from the same shortest digits.
  std::string_view mant = sci.substr(0, e);
  if (!mant.empty() && mant[0] == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  // 0.00025 arrives as "2.5e-04": digits "25", three zeros, giving "0.00025".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  // 123456 has exponent 5, so six digits precede the point; 100000 has the single digit "1" and
  // gets five zeros.
  size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
}

std::string FormatG(double v) {
  std::string s;
  AppendG(s, v);
  return s;
}

void AppendFixed(std::string& out, double v, int precision) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, "%.*f", precision, v);
  if (n >= 0 && static_cast<size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  // Large values outgrow the buffer: 1e300 needs 301 digits. The first call returned the full
  // length, and the extra byte holds the terminator.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", precision, v);
  big.resize(static_cast<size_t>(n));
  out += big;
}

void AppendUint(std::string& out, uint64_t v) {
  // The largest uint64_t has 20 digits, so this always fits.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Works in one pass, so the added backslashes are not escaped again.
void AppendEscapedLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

// Returns an empty string for no labels and adds no braces.
std::string LabelText(const Labels& labels) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : labels) {
    if (!first) out += ',';
    first = false;
    out += name;
    out += "=\"";
    AppendEscapedLabelValue(out, value);
    out += '"';
  }
  return out;
}

std::string FormatHelp(std::string_view name, std::string_view help) {
  std::string out = "# HELP ";
  out += name;
  out += ' ';
  out += help;
  return out;
}

std::string FormatType(std::string_view name, MetricType type) {
  std::string out = "# TYPE ";
  out += name;
  out += ' ';
  out += String(type);
  return out;
}

}  // namespace velnor::metrics
