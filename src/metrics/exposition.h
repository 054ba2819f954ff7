// Number and line forms of the Prometheus text format (version 0.0.4) as
// this program writes it. Shared by the registry and the families.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/metric.h"

namespace velnor::metrics {

// printf's %g with the shortest round-trip digits: plain notation when the
// decimal exponent is in [-4, 5] ("0.0001", "123456", "2.5"), else exponent
// notation with at least two exponent digits ("1e-05", "1.234567e+06");
// "+Inf", "-Inf", "NaN".
void AppendG(std::string& out, double v);
std::string FormatG(double v);

// Fixed notation with precision decimals, correctly rounded ("%.4f",
// "%.0f"); "+Inf", "-Inf", "NaN" for the special values.
void AppendFixed(std::string& out, double v, int precision);

void AppendUint(std::string& out, uint64_t v);

// A label value escaped for the text format: \ as \\, " as \", line feed
// as \n.
void AppendEscapedLabelValue(std::string& out, std::string_view v);

// name="value" pairs in label-name order, joined by commas.
std::string LabelText(const Labels& labels);

// "# HELP name help" and "# TYPE name type", without the line feed.
std::string FormatHelp(std::string_view name, std::string_view help);
std::string FormatType(std::string_view name, MetricType type);

}  // namespace velnor::metrics
