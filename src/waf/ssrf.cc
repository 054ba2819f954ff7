/*
 * Gathers the request values that may name a destination and tries a rule's pattern on them.
 * SSRFVectorTexts filters query parameters and flattened JSON members through the same name test,
 * and adds three headers as they are. RuleMatchesSSRFVectors then decodes each text and stops at
 * the first match. Nothing is kept between calls except the constant name set.
 */
#include "waf/ssrf.h"

#include <unordered_set>

#include "base/strings.h"
#include "waf/decode.h"
#include "waf/json_tree.h"
#include "waf/request_context.h"

namespace velnor::waf {
namespace {

constexpr int kSSRFJSONDepth = 5;

// Scalars are stored by their parent object, so a bare string in an array is dropped, while an
// object in that array is still searched. The root is depth 0: with max_depth 1, {"a":{"url":"x"}}
// yields url, but one more level of nesting would not. Null members are skipped.
void WalkJSON(const JSONNode* v, int depth, int max_depth, std::unordered_map<std::string, std::string>& out) {
  if (v == nullptr || depth > max_depth) return;
  if (v->kind == JSONNode::Kind::kObject) {
    for (const auto& [name, member] : v->members) {
      switch (member.kind) {
        case JSONNode::Kind::kBool: out[name] = member.boolean ? "true" : "false"; break;
        case JSONNode::Kind::kString:
        case JSONNode::Kind::kNumber: out[name] = member.text; break;
        default: break;
      }
      WalkJSON(&member, depth + 1, max_depth, out);
    }
  } else if (v->kind == JSONNode::Kind::kArray) {
    for (const JSONNode& e : v->elements) WalkJSON(&e, depth + 1, max_depth, out);
  }
}

}  // namespace

bool IsSSRFParamName(std::string_view name) {
  static const std::unordered_set<std::string_view> kNames = {
      "url",      "redirect",  "next",  "callback", "target",     "dest",    "return",     "returnurl", "goto",
      "link",     "site",      "from",  "page",     "rurl",       "redirect_uri", "redir", "imageurl",  "feed",
      "to",       "out",       "view",  "dir",      "show",       "navigation",   "open",  "uri",       "fetch",
      "proxy",    "load",      "webhook", "endpoint", "target_uri", "src",     "dst",        "continue"};
  std::string_view t = TrimSpace(name);
  // Spares the lower-casing and lookup for most other names. The bounds come from "to" (2) and
  // "redirect_uri" (12), so a name outside them added to the set would never match unless they
  // change too.
  if (t.size() < 2 || t.size() > 12) return false;  // the shortest and longest names
  return kNames.contains(AsciiLower(t));
}

bool IsJSONContentType(const core::http::Header& header) {
  const std::vector<std::string>& values = header.Values("Content-Type");
  if (values.empty()) return false;
  std::string ct = AsciiLower(TrimSpace(values.front()));
  // "Application/JSON; charset=utf-8" is compared as "application/json".
  if (size_t semi = ct.find(';'); semi != std::string::npos) ct = std::string(TrimSpace(ct.substr(0, semi)));
  return ct == "application/json" || (ct.size() >= 5 && ct.ends_with("+json"));
}

std::unordered_map<std::string, std::string> ExtractJSONFieldsRecursive(std::string_view body, int max_depth) {
  std::unordered_map<std::string, std::string> out;
  if (TrimSpace(body).empty()) return out;
  std::unique_ptr<JSONNode> root = ParseJSONTree(body);
  if (root == nullptr) return out;
  WalkJSON(root.get(), 0, max_depth, out);
  return out;
}

std::vector<std::string> SSRFVectorTexts(const QueryParams& params, const RequestContext& ctx,
                                         BodyKeyHints* hints) {
  std::vector<std::string> texts;
  for (const auto& [name, value] : params) {
    if (IsSSRFParamName(name)) texts.push_back(value);
  }
  for (std::string_view h : {"Referer", "X-Original-URL", "X-Forwarded-Host"}) {
    const std::vector<std::string>& values = ctx.headers.Values(h);
    if (!values.empty() && !values.front().empty()) texts.push_back(values.front());
  }
  // The parse is the costly step, so it comes last; hints can only rule it out, and without hints
  // it is always done.
  if (IsJSONContentType(ctx.headers) && !ctx.body.empty() && (hints == nullptr || hints->MayHaveSSRFKey())) {
    // The map is a temporary owned by this loop, so its values can be moved out. Its iteration
    // order is unspecified, and so is the order of the JSON texts.
    for (auto& [name, value] : ExtractJSONFieldsRecursive(ctx.body, kSSRFJSONDepth)) {
      if (IsSSRFParamName(name)) texts.push_back(std::move(value));
    }
  }
  return texts;
}

bool RuleMatchesSSRFVectors(const QueryParams& params, const RE2* pattern, const RequestContext& ctx) {
  if (pattern == nullptr) return false;
  for (const std::string& text : SSRFVectorTexts(params, ctx)) {
    if (RE2::PartialMatch(InspectionCandidate(text), *pattern)) return true;
  }
  return false;
}

}  // namespace velnor::waf
