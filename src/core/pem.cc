#include "core/pem.h"

#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "base/encoding.h"

namespace velnor::core {

namespace {

constexpr std::string_view kPEMStart = "\n-----BEGIN ";
constexpr std::string_view kPEMEnd = "\n-----END ";
constexpr std::string_view kPEMEndOfLine = "-----";

// A line without its line feed (and a carriage return before it), trailing
// blanks and tabs removed; *rest is what follows the line feed.
std::string_view GetLine(std::string_view data, std::string_view* rest) {
  size_t i = data.find('\n');
  size_t j;
  if (i == std::string_view::npos) {
    i = data.size();
    j = i;
  } else {
    j = i + 1;
    if (i > 0 && data[i - 1] == '\r') i--;
  }
  std::string_view line = data.substr(0, i);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  *rest = data.substr(j);
  return line;
}

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<PEMBlock> DecodePEM(std::string_view data, std::string_view* out_rest) {
  std::string_view rest = data;
  *out_rest = data;
  while (true) {
    if (rest.starts_with(kPEMStart.substr(1))) {
      rest.remove_prefix(kPEMStart.size() - 1);
    } else if (size_t at = rest.find(kPEMStart); at != std::string_view::npos) {
      rest.remove_prefix(at + kPEMStart.size());
    } else {
      return std::nullopt;
    }

    std::string_view type_line = GetLine(rest, &rest);
    if (!type_line.ends_with(kPEMEndOfLine)) continue;
    type_line.remove_suffix(kPEMEndOfLine.size());

    PEMBlock block;
    block.type = std::string(type_line);
    bool truncated = false;
    while (true) {
      if (rest.empty()) {
        truncated = true;
        break;
      }
      std::string_view next;
      std::string_view line = GetLine(rest, &next);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      block.headers[std::string(TrimBlanks(line.substr(0, colon)))] = std::string(TrimBlanks(line.substr(colon + 1)));
      rest = next;
    }
    if (truncated) return std::nullopt;

    size_t end_index, end_trailer_index;
    // Without headers the END line may follow at once, without a line feed.
    if (block.headers.empty() && rest.starts_with(kPEMEnd.substr(1))) {
      end_index = 0;
      end_trailer_index = kPEMEnd.size() - 1;
    } else {
      end_index = rest.find(kPEMEnd);
      if (end_index == std::string_view::npos) continue;
      end_trailer_index = end_index + kPEMEnd.size();
    }

    // The END line carries the same type and five dashes, then only blanks.
    std::string_view end_trailer = rest.substr(end_trailer_index);
    const size_t end_trailer_len = type_line.size() + kPEMEndOfLine.size();
    if (end_trailer.size() < end_trailer_len) continue;
    std::string_view rest_of_end_line = end_trailer.substr(end_trailer_len);
    end_trailer = end_trailer.substr(0, end_trailer_len);
    if (!end_trailer.starts_with(type_line) || !end_trailer.ends_with(kPEMEndOfLine)) continue;
    std::string_view ignored;
    if (!GetLine(rest_of_end_line, &ignored).empty()) continue;

    std::string b64;
    for (char c : rest.substr(0, end_index)) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') b64.push_back(c);
    }
    auto bytes = Base64Decode(b64);
    if (!bytes) continue;
    block.bytes = std::move(*bytes);

    // The -1: an empty block matches the END line without its line feed.
    GetLine(rest.substr(end_index + kPEMEnd.size() - 1), out_rest);
    return block;
  }
}

std::string EncodePEM(std::string_view type, std::string_view der) {
  std::string b64 = Base64Encode(der);
  std::string out = fmt::format("-----BEGIN {}-----\n", type);
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += fmt::format("-----END {}-----\n", type);
  return out;
}

struct Certificate::State {
  X509* x509 = nullptr;
  std::string der, skid, spki, key;
  Time not_before;
  ~State() { X509_free(x509); }
};

Result<Certificate> Certificate::ParseDER(std::string_view der) {
  auto s = std::make_shared<State>();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  s->x509 = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (s->x509 == nullptr) return Fail("x509: malformed certificate");
  if (p != end) return Fail("x509: trailing data");
  s->der = std::string(der);

  if (const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(s->x509); skid != nullptr) {
    s->skid.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(skid)),
                   static_cast<size_t>(ASN1_STRING_length(skid)));
  }
  s->key = s->skid.empty() ? s->der : s->skid;

  unsigned char* spki = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(s->x509), &spki);
  if (n > 0) s->spki.assign(reinterpret_cast<const char*>(spki), static_cast<size_t>(n));
  OPENSSL_free(spki);

  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notBefore(s->x509), &tm) != 1) return Fail("x509: malformed validity");
  s->not_before = Time::Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return Certificate(std::move(s));
}

const std::string& Certificate::der() const { return s_->der; }
const std::string& Certificate::subject_key_id() const { return s_->skid; }
const std::string& Certificate::spki_der() const { return s_->spki; }
Time Certificate::not_before() const { return s_->not_before; }
const std::string& Certificate::identity_key() const { return s_->key; }
x509_st* Certificate::x509() const { return s_->x509; }

Result<std::vector<Certificate>> ParsePEMCertificates(std::string_view pem) {
  std::vector<Certificate> out;
  std::set<std::string, std::less<>> seen;
  std::string_view rest = pem;
  while (!rest.empty()) {
    auto block = DecodePEM(rest, &rest);
    if (!block) break;
    if (block->type != "CERTIFICATE") continue;
    auto cert = Certificate::ParseDER(block->bytes);
    if (!cert) return Fail(Wrap(cert.error(), "parse certificate"));
    if (!seen.insert(cert->identity_key()).second) continue;
    out.push_back(std::move(*cert));
  }
  return out;
}

std::string CAIdentity(const Certificate* cert) {
  if (cert == nullptr || cert->spki_der().empty()) return "";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(cert->spki_der().data()), cert->spki_der().size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

std::string CAIdentityFromPEM(std::string_view pem) {
  auto certs = ParsePEMCertificates(pem);
  if (!certs || certs->empty()) return "";
  return CAIdentity(&certs->front());
}

Result<std::string> MergePEMBundles(std::string_view existing, std::string_view add) {
  auto old_certs = ParsePEMCertificates(existing);
  if (!old_certs) return Fail(Wrap(old_certs.error(), "parse existing"));
  auto new_certs = ParsePEMCertificates(add);
  if (!new_certs) return Fail(Wrap(new_certs.error(), "parse new"));

  std::vector<Certificate> all;
  std::set<std::string, std::less<>> seen;
  for (const auto* list : {&*old_certs, &*new_certs}) {
    for (const auto& c : *list) {
      if (seen.insert(c.identity_key()).second) all.push_back(c);
    }
  }
  std::stable_sort(all.begin(), all.end(), [](const Certificate& a, const Certificate& b) {
    if (a.not_before() != b.not_before()) return a.not_before() < b.not_before();
    return a.der() < b.der();
  });
  std::string out;
  for (const auto& c : all) out += EncodePEM("CERTIFICATE", c.der());
  return out;
}

bool BundleContainsAllCerts(std::string_view bundle, std::string_view candidate) {
  auto want = ParsePEMCertificates(candidate);
  if (!want || want->empty()) return false;
  auto have = ParsePEMCertificates(bundle);
  if (!have || have->empty()) return false;
  std::set<std::string, std::less<>> keys;
  for (const auto& c : *have) keys.insert(c.identity_key());
  for (const auto& c : *want) {
    if (!keys.contains(c.identity_key())) return false;
  }
  return true;
}

}  // namespace velnor::core
