/*
 * Turns a client address into ASN, operator and country by querying up to two MaxMind DB files,
 * and tests addresses against a list of networks. Resolver::Open fills the readers that Lookup
 * queries under a shared lock until Close drops them; one resolver can be installed process-wide.
 * The allowlist parses text into masked prefixes once, in Add, so Allow only compares bytes. Both
 * halves rest on the 16-byte address form, where IPv4 occupies the last four bytes and its prefix
 * lengths are shifted by 96.
 */
#include "waf/reputation.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include <maxminddb.h>

#include "base/strings.h"

namespace velnor::waf {
namespace {

// Guards only the pointer below; the readers inside a resolver have their own lock.
SharedMutex g_resolver_mu;
std::shared_ptr<Resolver> g_resolver GUARDED_BY(g_resolver_mu);

// A UTF-8 string value at path below entry, or nullopt.
std::optional<std::string> StringAt(MMDB_entry_s* entry, const char* const* path) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(entry, &data, path) != MMDB_SUCCESS || !data.has_data) return std::nullopt;
  if (data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
  // The string in the database has no terminating zero, so the length must come from data_size.
  // The copy stays valid after the file is unmapped.
  return std::string(data.utf8_string, data.data_size);
}

std::optional<uint64_t> UnsignedAt(MMDB_entry_s* entry, const char* const* path) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(entry, &data, path) != MMDB_SUCCESS || !data.has_data) return std::nullopt;
  switch (data.type) {
    case MMDB_DATA_TYPE_UINT16: return data.uint16;
    case MMDB_DATA_TYPE_UINT32: return data.uint32;
    case MMDB_DATA_TYPE_UINT64: return data.uint64;
    // A negative value is refused, since converting it to uint64_t would wrap to a huge number.
    case MMDB_DATA_TYPE_INT32: return data.int32 >= 0 ? std::optional<uint64_t>(data.int32) : std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace

struct Resolver::Reader {
  MMDB_s db{};
  // Set only after MMDB_open succeeds, so the destructor does not close a handle that was never
  // opened.
  bool open = false;
  ~Reader() {
    if (open) MMDB_close(&db);
  }

  // The entry of ip; false when the read fails or the database does not
  // cover the address.
  bool Find(const std::string& ip, MMDB_lookup_result_s* out) {
    int gai = 0;
    int err = MMDB_SUCCESS;
    *out = MMDB_lookup_string(&db, ip.c_str(), &gai, &err);
    // gai reports text that could not be parsed as an address and err a database failure;
    // found_entry must be checked too, because an address without a record is not an error.
    return gai == 0 && err == MMDB_SUCCESS && out->found_entry;
  }
};

Result<std::shared_ptr<Resolver>> Resolver::Open(std::string_view asn_db_path, std::string_view country_db_path) {
  std::shared_ptr<Resolver> r(new Resolver());
  auto open = [](std::string_view path, std::unique_ptr<Reader>* out) -> Status {
    auto reader = std::make_unique<Reader>();
    std::string p(TrimSpace(path));
    int st = MMDB_open(p.c_str(), MMDB_MODE_MMAP, &reader->db);
    if (st != MMDB_SUCCESS) return Fail("cannot open " + p + ": " + MMDB_strerror(st));
    reader->open = true;
    *out = std::move(reader);
    return Ok();
  };
  // Declared after r, so on an early error return the lock is released before r, which owns the
  // mutex, is destroyed. That also closes an ASN reader already opened when the country file
  // fails.
  WriterMutexLock lock(r->mu_);
  if (!TrimSpace(asn_db_path).empty()) VELNOR_RETURN_IF_ERROR(open(asn_db_path, &r->asn_));
  if (!TrimSpace(country_db_path).empty()) VELNOR_RETURN_IF_ERROR(open(country_db_path, &r->country_));
  return r;
}

// Defaulted here because unique_ptr needs the complete Reader type to delete it, and the header
// only declares it.
Resolver::~Resolver() = default;

void Resolver::Close() {
  WriterMutexLock lock(mu_);
  asn_.reset();
  country_.reset();
}

bool Resolver::HasASN() const {
  ReaderMutexLock lock(mu_);
  return asn_ != nullptr;
}

bool Resolver::HasCountry() const {
  ReaderMutexLock lock(mu_);
  return country_ != nullptr;
}

ReputationMetadata Resolver::Lookup(std::string_view address) const {
  ReputationMetadata md;
  std::optional<IPAddr> parsed = ParseIP(TrimSpace(address));
  if (!parsed) return md;
  // An IPv4-mapped address is looked up as the IPv4 address it is.
  std::string ip(TrimSpace(address));
  if (parsed->v4) {
    char v4[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, parsed->bytes.data() + 12, v4, sizeof v4);
    ip = v4;
  }
  MMDB_lookup_result_s res{};
  // Held to the end of the function: res.entry refers to the open database, which Close would
  // unmap.
  ReaderMutexLock lock(mu_);
  if (asn_ != nullptr && asn_->Find(ip, &res)) {
    static const char* const kNumber[] = {"autonomous_system_number", nullptr};
    static const char* const kOrg[] = {"autonomous_system_organization", nullptr};
    // Zero counts as no ASN, and the upper bound keeps the cast to int64_t from overflowing. The
    // organisation is read independently, so a record can give an ISP without an ASN.
    if (std::optional<uint64_t> n = UnsignedAt(&res.entry, kNumber); n && *n != 0 && *n <= INT64_MAX) {
      md.asn = static_cast<int64_t>(*n);
    }
    if (std::optional<std::string> org = StringAt(&res.entry, kOrg)) {
      std::string_view isp = TrimSpace(*org);
      if (!isp.empty()) md.isp = std::string(isp);
    }
  }
  if (country_ != nullptr && country_->Find(ip, &res)) {
    static const char* const kCountry[] = {"country", "iso_code", nullptr};
    static const char* const kRegistered[] = {"registered_country", "iso_code", nullptr};
    // The temporary string dies at the end of this statement, so the trimmed view is copied into
    // code at once. A missing, blank or non-string code falls through to the registered country.
    std::string code(TrimSpace(StringAt(&res.entry, kCountry).value_or("")));
    if (code.empty()) code = std::string(TrimSpace(StringAt(&res.entry, kRegistered).value_or("")));
    if (!code.empty()) md.country = AsciiUpper(code);
  }
  return md;
}

void SetResolver(std::shared_ptr<Resolver> resolver) {
  WriterMutexLock lock(g_resolver_mu);
  // If nobody else holds the replaced resolver, it is destroyed here, closing its readers while
  // the lock is held.
  g_resolver = std::move(resolver);
}

std::shared_ptr<Resolver> GetResolver() {
  ReaderMutexLock lock(g_resolver_mu);
  // The returned copy shares ownership, so a caller can finish its lookups even after another
  // resolver is installed.
  return g_resolver;
}

bool IPPrefix::Contains(const IPAddr& ip) const {
  if (v4 && !ip.v4) return false;
  int full = bits / 8;
  if (std::memcmp(ip.bytes.data(), addr.bytes.data(), static_cast<size_t>(full)) != 0) return false;
  int rest = bits % 8;
  // Needed before the partial byte is read: with bits at 128, full is 16, one past the last byte.
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (ip.bytes[static_cast<size_t>(full)] & mask) == addr.bytes[static_cast<size_t>(full)];
}

std::string IPPrefix::String() const {
  char buf[64] = {};
  if (v4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u/%d", addr.bytes[12], addr.bytes[13], addr.bytes[14], addr.bytes[15],
                  bits - 96);
    return buf;
  }
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, addr.bytes.data(), text, sizeof text);
  return std::string(text) + "/" + std::to_string(bits);
}

std::optional<IPPrefix> ParseIPPrefix(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view a = text.substr(0, slash);
  std::string_view len = text.substr(slash + 1);
  std::optional<IPAddr> ip = ParseIP(a);
  // At most three digits keeps the sum below at 999 or less, so it cannot overflow.
  if (!ip || len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (len.size() > 1 && len[0] == '0') return std::nullopt;
  IPPrefix p;
  p.v4 = a.find(':') == std::string_view::npos;
  if (bits > (p.v4 ? 32 : 128)) return std::nullopt;
  p.bits = p.v4 ? bits + 96 : bits;
  p.addr = *ip;
  for (int i = p.bits; i < 128; ++i) {
    p.addr.bytes[static_cast<size_t>(i / 8)] &= static_cast<unsigned char>(~(0x80 >> (i % 8)));
  }
  return p;
}

Status CIDRAllowlist::Add(std::string_view entry) {
  std::string_view e = TrimSpace(entry);
  std::optional<IPPrefix> p = ParseIPPrefix(e);
  if (!p) {
    if (std::optional<IPAddr> ip = ParseIP(e)) {
      bool v4 = e.find(':') == std::string_view::npos;
      p = ParseIPPrefix(std::string(e) + (v4 ? "/32" : "/128"));
    }
  }
  if (!p) return Fail("invalid allowlist entry");
  WriterMutexLock lock(mu_);
  cidrs_.push_back(*p);
  return Ok();
}

Status CIDRAllowlist::Set(const std::vector<std::string>& entries) {
  // Entries are parsed into a private list first, so an error returns before this object is
  // touched. The exclusive lock is then held just for the move, and readers see either the old
  // list or the new one.
  CIDRAllowlist scratch;
  for (const std::string& e : entries) VELNOR_RETURN_IF_ERROR(scratch.Add(e));
  std::vector<IPPrefix> list;
  {
    ReaderMutexLock lock(scratch.mu_);
    list = scratch.cidrs_;
  }
  WriterMutexLock lock(mu_);
  cidrs_ = std::move(list);
  return Ok();
}

std::vector<std::string> CIDRAllowlist::CIDRs() const {
  ReaderMutexLock lock(mu_);
  std::vector<std::string> out;
  for (const IPPrefix& p : cidrs_) out.push_back(p.String());
  return out;
}

size_t CIDRAllowlist::Size() const {
  ReaderMutexLock lock(mu_);
  return cidrs_.size();
}

bool CIDRAllowlist::Allow(std::string_view address) const {
  std::optional<IPAddr> ip = ParseIP(address);
  if (!ip) return false;
  ReaderMutexLock lock(mu_);
  for (const IPPrefix& p : cidrs_) {
    if (p.Contains(*ip)) return true;
  }
  return false;
}

}  // namespace velnor::waf
