/*
 * Turns SSH key and certificate blobs into structs and back, and checks Ed25519 signatures through
 * OpenSSL. Text enters at ParseAuthorizedKey, which decodes base64 and hands the blob to
 * ParsePublicKey; there the type name picks a table row that says how many fields to step over.
 * BytesForSigning and Marshal rebuild a certificate from its parsed fields, so parser and writers
 * must agree byte for byte, or a signature would no longer match the rebuilt bytes. Parsing checks
 * layout only: whether a signature holds is a separate call to VerifySignature.
 */
#include "sshca/wire.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "base/encoding.h"

namespace velnor::sshca {

namespace {

// One count serves both forms because a certificate repeats the plain key's fields after its
// nonce. For ssh-rsa it is 2: the key is type, e, n and the certificate starts type, nonce, e, n.
struct KeyFormat {
  std::string_view plain;
  std::string_view cert;
  int fields;  // wire fields after the type name (after the nonce for a certificate)
};

// The standard key types: enough to walk past their fields.
constexpr std::array<KeyFormat, 9> kFormats = {{
    {"ssh-ed25519", "ssh-ed25519-cert-v01@openssh.com", 1},
    {"ssh-rsa", "ssh-rsa-cert-v01@openssh.com", 2},
    {"ssh-dss", "ssh-dss-cert-v01@openssh.com", 4},
    {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256-cert-v01@openssh.com", 2},
    {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384-cert-v01@openssh.com", 2},
    {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521-cert-v01@openssh.com", 2},
    {"sk-ecdsa-sha2-nistp256@openssh.com", "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", 3},
    {"sk-ssh-ed25519@openssh.com", "sk-ssh-ed25519-cert-v01@openssh.com", 2},
    {"", "", 0},
}};

// Writes *is_cert only on a match. The result points into the static table, so it stays valid.
const KeyFormat* FindFormat(std::string_view type, bool* is_cert) {
  for (const auto& f : kFormats) {
    if (f.plain.empty()) break;
    if (type == f.plain) {
      *is_cert = false;
      return &f;
    }
    if (type == f.cert) {
      *is_cert = true;
      return &f;
    }
  }
  return nullptr;
}

const Error& ShortRead() {
  static const Error e("ssh: short read");
  return e;
}

// Reads n wire strings and returns their raw encoding (lengths included).
Result<std::string_view> ReadFields(WireReader& r, int n, std::string_view type) {
  std::string_view start = r.rest();
  for (int i = 0; i < n; i++) {
    std::string_view s;
    if (!r.String(&s)) return Fail(ShortRead());
    // Only the first field is the raw key; the sk form has a second field of free length. The
    // comparison uses plain names, so callers pass format->plain for certificates too.
    if (i == 0 && (type == "ssh-ed25519" || type == "sk-ssh-ed25519@openssh.com") && s.size() != 32) {
      return Fail(Errorf("ssh: invalid size {} for Ed25519 public key", s.size()));
    }
  }
  // What was consumed is the difference of the two remainders. Fields of 3 and 257 bytes give
  // 4+3+4+257 = 268 bytes.
  return start.substr(0, start.size() - r.rest().size());
}

// Empty input gives an empty list, while a zero-length string inside it is kept as an empty entry.
Result<std::vector<std::string>> ParseStringList(std::string_view packed) {
  std::vector<std::string> out;
  WireReader r(packed);
  while (!r.empty()) {
    std::string_view s;
    if (!r.String(&s)) return Fail(ShortRead());
    out.emplace_back(s);
  }
  return out;
}

Result<std::vector<CertTuple>> ParseTuples(std::string_view packed) {
  std::vector<CertTuple> out;
  WireReader r(packed);
  while (!r.empty()) {
    std::string_view name, data;
    if (!r.String(&name) || !r.String(&data)) return Fail(ShortRead());
    // The comparison is <=, so a repeated name is refused as well as a misplaced one.
    if (!out.empty() && name <= out.back().first) {
      return Fail("ssh: certificate options are not in lexical order");
    }
    // Non-empty data must be exactly one wire string: the value "ls" arrives as 6 bytes, 00 00 00
    // 02 and the two letters.
    if (!data.empty()) {
      WireReader nested(data);
      std::string_view value;
      if (!nested.String(&value) || !nested.empty()) return Fail(ShortRead());
    }
    // Data is kept with its inner length prefix, so PackTuples can write it back unchanged.
    out.emplace_back(std::string(name), std::string(data));
  }
  return out;
}

std::string PackStrings(const std::vector<std::string>& list) {
  WireWriter w;
  for (const auto& s : list) w.String(s);
  return w.Take();
}

// Writes the tuples in the order given. The caller keeps them sorted and without duplicates, since
// ParseTuples refuses anything else.
std::string PackTuples(const std::vector<CertTuple>& list) {
  WireWriter w;
  for (const auto& [name, data] : list) {
    w.String(name);
    w.String(data);
  }
  return w.Take();
}

}  // namespace

// Most significant byte first: 258 becomes 00 00 01 02.
void WireWriter::U32(uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<char>((v >> s) & 0xFF));
}

void WireWriter::U64(uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out_.push_back(static_cast<char>((v >> s) & 0xFF));
}

void WireWriter::String(std::string_view s) {
  U32(static_cast<uint32_t>(s.size()));
  out_.append(s);
}

bool WireReader::U32(uint32_t* v) {
  if (rest_.size() < 4) return false;
  uint32_t x = 0;
  // The cast matters where char is signed: a byte of 0x80 or more would otherwise sign-extend and
  // overwrite the higher bits.
  for (int i = 0; i < 4; i++) x = (x << 8) | static_cast<uint8_t>(rest_[i]);
  rest_.remove_prefix(4);
  *v = x;
  return true;
}

bool WireReader::U64(uint64_t* v) {
  if (rest_.size() < 8) return false;
  uint64_t x = 0;
  for (int i = 0; i < 8; i++) x = (x << 8) | static_cast<uint8_t>(rest_[i]);
  rest_.remove_prefix(8);
  *v = x;
  return true;
}

// Reads through a copy, so a length without enough bytes behind it leaves this reader where it
// was. The result is a view into the caller's buffer and lives only as long as that does.
bool WireReader::String(std::string_view* s) {
  WireReader probe(rest_);
  uint32_t n = 0;
  if (!probe.U32(&n) || probe.rest_.size() < n) return false;
  *s = probe.rest_.substr(0, n);
  rest_ = probe.rest_.substr(n);
  return true;
}

std::string Ed25519PublicKeyBlob(std::string_view raw32) {
  WireWriter w;
  w.String(kEd25519);
  w.String(raw32);
  return w.Take();
}

std::string Certificate::BytesForSigning() const {
  std::string out;
  {
    WireWriter w;
    w.String(key_type);
    w.String(nonce);
    out = w.Take();
  }
  WireReader k(key);
  std::string_view plain_type;
  // The key's own type name is dropped because the certificate type written above takes its place,
  // with the nonce between it and the key fields.
  if (k.String(&plain_type)) out.append(k.rest());
  WireWriter w;
  w.U64(serial);
  w.U32(type);
  w.String(key_id);
  w.String(PackStrings(valid_principals));
  w.U64(valid_after);
  w.U64(valid_before);
  w.String(PackTuples(critical_options));
  w.String(PackTuples(extensions));
  w.String(reserved);
  w.String(signature_key);
  out += w.bytes();
  return out;
}

// Set the signature from BytesForSigning before calling this. It already holds format and bytes,
// and is wrapped here as one more string.
std::string Certificate::Marshal() const {
  std::string out = BytesForSigning();
  WireWriter w;
  w.String(signature);
  out += w.bytes();
  return out;
}

Result<PublicKey> ParsePublicKey(std::string_view blob) {
  WireReader r(blob);
  std::string_view type;
  if (!r.String(&type)) return Fail(ShortRead());
  bool is_cert = false;
  const KeyFormat* format = FindFormat(type, &is_cert);
  if (format == nullptr) return Fail(Errorf("ssh: unknown key algorithm: {}", type));
  PublicKey out;
  out.type = std::string(type);
  out.blob = std::string(blob);
  if (!is_cert) {
    VELNOR_RETURN_IF_ERROR(ReadFields(r, format->fields, format->plain));
    if (!r.empty()) return Fail("ssh: trailing junk in public key");
    return out;
  }
  Certificate c;
  c.key_type = std::string(type);
  std::string_view nonce;
  if (!r.String(&nonce)) return Fail(ShortRead());
  // Fields are copied out of the views because the blob may be short-lived: ParseAuthorizedKey
  // passes a local decode buffer.
  c.nonce = std::string(nonce);
  VELNOR_ASSIGN_OR_RETURN(std::string_view fields, ReadFields(r, format->fields, format->plain));
  {
    // Puts the plain type name back in front of the copied fields, giving the form that
    // BytesForSigning expects to take apart again.
    WireWriter w;
    w.String(format->plain);
    c.key = w.Take();
    c.key.append(fields);
  }
  std::string_view key_id, principals, critical, extensions, reserved, sig_key, sig;
  // The reads must stay in wire order; the chain stops at the first one that fails.
  if (!r.U64(&c.serial) || !r.U32(&c.type) || !r.String(&key_id) || !r.String(&principals) ||
      !r.U64(&c.valid_after) || !r.U64(&c.valid_before) || !r.String(&critical) || !r.String(&extensions) ||
      !r.String(&reserved) || !r.String(&sig_key) || !r.String(&sig)) {
    return Fail(ShortRead());
  }
  if (!r.empty()) return Fail("ssh: trailing junk in public key");
  c.key_id = std::string(key_id);
  VELNOR_ASSIGN_OR_RETURN(c.valid_principals, ParseStringList(principals));
  VELNOR_ASSIGN_OR_RETURN(c.critical_options, ParseTuples(critical));
  VELNOR_ASSIGN_OR_RETURN(c.extensions, ParseTuples(extensions));
  c.reserved = std::string(reserved);
  // The signing key must itself be a plain key.
  auto signer = ParsePublicKey(sig_key);
  if (!signer) return Fail(signer.error());
  if (signer->cert) return Fail("ssh: signature key is a certificate");
  c.signature_key = std::string(sig_key);
  // Checks the shape of the signature, not its validity.
  WireReader sr(sig);
  std::string_view format_name, sig_bytes;
  if (!sr.String(&format_name) || !sr.String(&sig_bytes) || !sr.empty()) return Fail(ShortRead());
  c.signature = std::string(sig);
  out.cert = std::move(c);
  return out;
}

Result<PublicKey> ParseAuthorizedKey(std::string_view text) {
  auto is_blank = [](char ch) { return ch == ' ' || ch == '\t'; };
  auto trim = [&](std::string_view s) {
    while (!s.empty() && (is_blank(s.front()) || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  };
  // base64 of the blob is the first field of s.
  auto parse_key_field = [&](std::string_view s) -> Result<PublicKey> {
    s = trim(s);
    size_t end = 0;
    while (end < s.size() && !is_blank(s[end])) end++;
    auto blob = Base64Decode(s.substr(0, end));
    if (!blob) return Fail(blob.error());
    return ParsePublicKey(*blob);
  };
  while (!text.empty()) {
    std::string_view line = text;
    size_t nl = text.find('\n');
    if (nl != std::string_view::npos) {
      line = text.substr(0, nl);
      text.remove_prefix(nl + 1);
    } else {
      text = {};
    }
    if (size_t cr = line.find('\r'); cr != std::string_view::npos) line = line.substr(0, cr);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    size_t i = 0;
    while (i < line.size() && !is_blank(line[i])) i++;
    if (i == line.size()) continue;
    // First guess: no options, so the second word is the key. A failure here only means trying the
    // other layout. With command="a b" in front, the second word is b" and does not decode, so the
    // scan below steps over the whole quoted option.
    if (auto key = parse_key_field(line.substr(i))) return key;
    // An options field may come first: skip it (quoted parts may hold
    // blanks), then the type name.
    bool quoted = false;
    for (i = 0; i < line.size() && (quoted || !is_blank(line[i])); i++) {
      // An escaped quote does not end the quoted part, so both characters are passed over.
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
        i++;
      } else if (line[i] == '"') {
        quoted = !quoted;
      }
    }
    std::string_view after_options = trim(line.substr(i));
    size_t j = 0;
    while (j < after_options.size() && !is_blank(after_options[j])) j++;
    if (j == after_options.size()) continue;
    if (auto key = parse_key_field(after_options.substr(j))) return key;
  }
  return Fail("ssh: no key found");
}

std::string AuthorizedKeyLine(std::string_view type, std::string_view blob) {
  std::string out(type);
  out += ' ';
  out += Base64Encode(blob);
  out += '\n';
  return out;
}

bool VerifySignature(std::string_view key_blob, std::string_view data, std::string_view signature_blob) {
  WireReader k(key_blob);
  std::string_view type, raw;
  // Both blobs must match exactly, with no bytes left over, before OpenSSL sees them.
  if (!k.String(&type) || type != kEd25519 || !k.String(&raw) || raw.size() != 32 || !k.empty()) return false;
  WireReader s(signature_blob);
  std::string_view format, sig;
  if (!s.String(&format) || format != kEd25519 || !s.String(&sig) || sig.size() != 64 || !s.empty()) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), 32),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named and the one-shot verify call is required.
  bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  // A failed check leaves entries in the thread's OpenSSL error queue, which later calls on this
  // thread could take for their own.
  ERR_clear_error();
  return ok;
}

}  // namespace velnor::sshca
