// The SSRF scope: rules of the category "ssrf" look only at the values
// that commonly carry a destination (parameters and JSON members with a
// URL-ish name, and three headers), never at their targets. Pure functions
// of one request; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "core/http.h"

namespace velnor::waf {

struct RequestContext;
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Whether the trimmed, lower-cased name is one of the 35 names that carry a
// URL or a destination.
bool IsSSRFParamName(std::string_view name);

// The first "Content-Type" is "application/json" or a type of at least 5
// characters ending in "+json" (parameters after ";" ignored).
bool IsJSONContentType(const core::http::Header& header);

// The scalar members of every object down to max_depth levels below the
// root (each object and array level adds one), as name -> value text
// (booleans "true"/"false", numbers as written); a name seen twice keeps
// the value stored last. Empty for a blank or unreadable body.
std::unordered_map<std::string, std::string> ExtractJSONFieldsRecursive(std::string_view body, int max_depth);

// The texts an SSRF rule is tried on, in order: the values of SSRF-named
// query parameters, the first non-empty value of "Referer",
// "X-Original-URL" and "X-Forwarded-Host", and the SSRF-named members of a
// JSON body (depth 5). Form and multipart bodies and the path are not
// vectors. Each text is raw: InspectionCandidate has not run.
// hints, when given, describe ctx.body.
class BodyKeyHints;
std::vector<std::string> SSRFVectorTexts(const QueryParams& params, const RequestContext& ctx,
                                         BodyKeyHints* hints = nullptr);

// Whether pattern matches one of the vectors after InspectionCandidate.
bool RuleMatchesSSRFVectors(const QueryParams& params, const RE2* pattern, const RequestContext& ctx);

}  // namespace velnor::waf
