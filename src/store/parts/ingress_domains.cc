/*
 * Stores ingress domains and certificates in SQL and maps rows back to the types the callers use.
 * Reads go through ingress_sql::Run with its flag false; single-statement writes pass true, and
 * writes that look before they write use RunTx, so the look and the write share one transaction.
 * Each write sets changed only once a row has really been written or removed. Errors raised inside
 * a callback travel out as the Status of Run or RunTx, and the value collected beside it is
 * returned only on success.
 */
#include <fmt/format.h>

#include "base/strings.h"
#include "store/parts/ingress_ops.h"
#include "store/parts/ingress_sql.h"
#include "store/pg_pool.h"
#include "store/row_mapping.h"

namespace velnor::store {

// Returned both by the check before a write and by Classify after one, so callers see one error
// however the clash was found.
const Error ErrIngressBaseDomainTaken("base domain is held by another domain");
const Error ErrIngressCertificateDomainUnknown("certificate domain id names no domain");

namespace {

using ingress_sql::Conn;

// Selects kDomainColumns, the same list the INSERT and the RETURNING clauses use, so ScanDomain
// can read rows from all of them. A change to the list must be matched in ScanDomain and in the
// numbered parameters below.
const std::string kSelectDomain = fmt::format("SELECT {} FROM domains", kDomainColumns);
const std::string kSelectCertificate = fmt::format("SELECT {} FROM certificates", kCertificateColumns);

// An unknown id gives an empty optional, not an error.
Result<std::optional<types::Domain>> DomainByID(Conn& c, std::string_view id) {
  return c.One<types::Domain>(kSelectDomain + " WHERE id = $1", {std::string(id)}, ScanDomain);
}

// Whether a row other than id holds base.
Result<bool> BaseTaken(Conn& c, std::string_view base, std::string_view id) {
  bool taken = false;
  // The callback runs only for a matching row, so no match leaves taken false. Leaving out id lets
  // a domain keep its own base on update.
  VELNOR_RETURN_IF_ERROR(c.Query("SELECT id FROM domains WHERE base_domain = $1 AND id <> $2",
                                 {std::string(base), std::string(id)}, [&](RowSource&) -> Status {
                                   taken = true;
                                   return Ok();
                                 }));
  return taken;
}

// The unique column decides a race the first check could not see.
Error Classify(const Error& err) {
  if (Is(err, ErrPgUniqueViolation)) return ErrIngressBaseDomainTaken;
  return err;
}

}  // namespace

Result<types::Domain> CreateDomain(HybridStore& store, const types::Domain& d) {
  types::Domain out = d;
  Status st = ingress_sql::RunTx(store, [&](Conn& c, bool& changed) -> Status {
    // The new row has no id yet, so there is no row of its own to leave out.
    VELNOR_ASSIGN_OR_RETURN(bool taken, BaseTaken(c, d.base_domain, ""));
    if (taken) return Fail(ErrIngressBaseDomainTaken);
    // Id and both timestamps are set here, whatever the caller put in d. One clock reading serves
    // both times, so a new row has created_at equal to updated_at.
    VELNOR_ASSIGN_OR_RETURN(out.id, store.NextDBID(c.ctx(), c.pg(), "coordinator_domain_seq", "domain"));
    out.created_at = out.updated_at = store.clock().Now().UTC();
    SqlArgs args{out.id,
                 out.base_domain,
                 out.type,
                 out.verified,
                 out.dns_ready,
                 out.last_validation_at,
                 out.validation_error,
                 out.verification_token,
                 out.created_at,
                 out.updated_at};
    // The ten values are bound by position: args must stay in the order of kDomainColumns.
    auto r = c.Exec(fmt::format("INSERT INTO domains ({}) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10)", kDomainColumns),
                    args);
    if (!r) return Fail(Classify(r.error()));
    changed = true;
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::optional<types::Domain>> GetDomain(HybridStore& store, std::string_view id) {
  std::optional<types::Domain> out;
  VELNOR_RETURN_IF_ERROR(ingress_sql::Run(store, false, [&](Conn& c, bool&) -> Status {
    VELNOR_ASSIGN_OR_RETURN(out, DomainByID(c, id));
    return Ok();
  }));
  return out;
}

Result<std::vector<types::Domain>> ListDomains(HybridStore& store) {
  std::vector<types::Domain> out;
  VELNOR_RETURN_IF_ERROR(ingress_sql::Run(store, false, [&](Conn& c, bool&) -> Status {
    return c.Query(kSelectDomain + " ORDER BY id", {}, [&](RowSource& row) -> Status {
      VELNOR_ASSIGN_OR_RETURN(types::Domain d, ScanDomain(row));
      out.push_back(std::move(d));
      return Ok();
    });
  }));
  return out;
}

Result<std::optional<types::Domain>> UpdateDomain(HybridStore& store, std::string_view id, const types::Domain& d) {
  std::optional<types::Domain> out;
  Status st = ingress_sql::RunTx(store, [&](Conn& c, bool& changed) -> Status {
    VELNOR_ASSIGN_OR_RETURN(std::optional<types::Domain> cur, DomainByID(c, id));
    // An unknown id ends the transaction without a write, and the caller gets an empty optional.
    if (!cur) return Ok();
    VELNOR_ASSIGN_OR_RETURN(bool taken, BaseTaken(c, d.base_domain, id));
    if (taken) return Fail(ErrIngressBaseDomainTaken);
    // Starts from the stored row, so what is not copied from d, such as created_at, keeps its
    // value.
    types::Domain next = *cur;
    next.base_domain = d.base_domain;
    next.type = d.type;
    next.verified = d.verified;
    next.dns_ready = d.dns_ready;
    next.last_validation_at = d.last_validation_at;
    next.validation_error = d.validation_error;
    // An empty token means "leave it": a caller that omits it does not wipe the stored one.
    if (!d.verification_token.empty()) next.verification_token = d.verification_token;
    next.updated_at = store.clock().Now().UTC();
    auto r = c.One<types::Domain>(
        fmt::format("UPDATE domains SET base_domain = $2, type = $3, verified = $4, dns_ready = $5, "
                    "last_validation_at = $6, validation_error = $7, verification_token = $8, created_at = $9, "
                    "updated_at = $10 WHERE id = $1 RETURNING {}",
                    kDomainColumns),
        {std::string(id), next.base_domain, next.type, next.verified, next.dns_ready, next.last_validation_at,
         next.validation_error, next.verification_token, next.created_at, next.updated_at},
        ScanDomain);
    if (!r) return Fail(Classify(r.error()));
    out = std::move(*r);
    // RETURNING yields no row if the domain went away after it was read; that counts as no change.
    changed = out.has_value();
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<bool> DeleteDomain(HybridStore& store, std::string_view id) {
  bool deleted = false;
  VELNOR_RETURN_IF_ERROR(ingress_sql::Run(store, true, [&](Conn& c, bool& changed) -> Status {
    VELNOR_ASSIGN_OR_RETURN(int64_t n, c.Exec("DELETE FROM domains WHERE id = $1", {std::string(id)}));
    // Deleting an unknown id succeeds with false and reports no change.
    deleted = changed = n > 0;
    return Ok();
  }));
  return deleted;
}

// Marks the domain verified by itself: no DNS lookup or token comparison happens here. One
// statement does it, so no earlier read is needed, and an unknown id gives an empty optional.
Result<std::optional<types::Domain>> VerifyDomain(HybridStore& store, std::string_view id) {
  std::optional<types::Domain> out;
  VELNOR_RETURN_IF_ERROR(ingress_sql::Run(store, true, [&](Conn& c, bool& changed) -> Status {
    Time now = store.clock().Now().UTC();
    VELNOR_ASSIGN_OR_RETURN(
        out, c.One<types::Domain>(
                 fmt::format("UPDATE domains SET verified = $2, dns_ready = $2, validation_error = '', "
                             "last_validation_at = $3, updated_at = $3 WHERE id = $1 RETURNING {}",
                             kDomainColumns),
                 {std::string(id), true, now}, ScanDomain));
    changed = out.has_value();
    return Ok();
  }));
  return out;
}

Result<std::vector<types::Certificate>> ListCertificates(HybridStore& store) {
  std::vector<types::Certificate> out;
  VELNOR_RETURN_IF_ERROR(ingress_sql::Run(store, false, [&](Conn& c, bool&) -> Status {
    return c.Query(kSelectCertificate + " ORDER BY id", {}, [&](RowSource& row) -> Status {
      VELNOR_ASSIGN_OR_RETURN(types::Certificate cert, ScanCertificate(row));
      out.push_back(std::move(cert));
      return Ok();
    });
  }));
  return out;
}

// Inserts a certificate, or overwrites the one already held for the same domain name and wildcard
// flag. The result is the value built here, not a row read back.
Result<types::Certificate> UpsertCertificate(HybridStore& store, const types::Certificate& in) {
  types::Certificate c = in;
  if (TrimSpace(c.managed_by).empty()) c.managed_by = "manual";
  // The action fields are always cleared, so whatever the caller passed in them is dropped.
  c.action_required = false;
  c.action_label.clear();
  c.action_detail.clear();
  Status st = ingress_sql::RunTx(store, [&](Conn& conn, bool& changed) -> Status {
    if (conn.postgres()) {
      VELNOR_ASSIGN_OR_RETURN(std::optional<types::Domain> owner, DomainByID(conn, c.domain_id));
      if (!owner) return Fail(ErrIngressCertificateDomainUnknown);
    }
    // Names match without regard to case, but a wildcard and a plain certificate for one name are
    // separate rows. Should several rows match, the first by id is taken.
    VELNOR_ASSIGN_OR_RETURN(
        std::optional<types::Certificate> cur,
        conn.One<types::Certificate>(kSelectCertificate + " WHERE LOWER(domain) = LOWER($1) AND wildcard = $2 "
                                                          "ORDER BY id LIMIT 1",
                                     {c.domain, c.wildcard}, ScanCertificate));
    c.updated_at = store.clock().Now().UTC();
    if (cur) {
      // The row keeps its identity and stored spelling: an upsert for "Example.com" over
      // "example.com" leaves "example.com".
      c.id = cur->id;
      c.domain = cur->domain;
      c.wildcard = cur->wildcard;
      SqlArgs args = CertificateInsertArgs(c);
      std::string set;
      std::vector<std::string> cols = Split(kCertificateColumns, ", ");
      // Starts at 1 because the first column is the id, which stays $1 for the WHERE clause.
      // Column i takes parameter i + 1, so cols[1] becomes "= $2". This relies on
      // CertificateInsertArgs following the order of kCertificateColumns.
      for (size_t i = 1; i < cols.size(); ++i) {
        if (!set.empty()) set += ", ";
        set += cols[i] + " = $" + std::to_string(i + 1);
      }
      auto r = conn.Exec("UPDATE certificates SET " + set + " WHERE id = $1", args);
      // The foreign key catches a domain removed after the check above, and the caller gets the
      // same error either way.
      if (!r) return Fail(Is(r.error(), ErrPgForeignKeyViolation) ? ErrIngressCertificateDomainUnknown : r.error());
    } else {
      VELNOR_ASSIGN_OR_RETURN(c.id, store.NextDBID(conn.ctx(), conn.pg(), "coordinator_cert_seq", "cert"));
      std::string marks;
      // Builds "$1,$2,...,$21". The count must equal the number of columns in kCertificateColumns
      // and of values from CertificateInsertArgs, so a new column means raising it.
      for (int i = 1; i <= 21; ++i) marks += (i > 1 ? ",$" : "$") + std::to_string(i);
      auto r = conn.Exec(fmt::format("INSERT INTO certificates ({}) VALUES ({})", kCertificateColumns, marks),
                         CertificateInsertArgs(c));
      if (!r) return Fail(Is(r.error(), ErrPgForeignKeyViolation) ? ErrIngressCertificateDomainUnknown : r.error());
    }
    changed = true;
    return Ok();
  });
  if (!st) return Fail(st.error());
  return c;
}

}  // namespace velnor::store
