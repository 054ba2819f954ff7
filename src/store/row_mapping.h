// Row mapping: for each entity an argument builder (record -> the ordered
// values of its column list, row_mapping_columns.h) and a scanner (one row
// in the same order -> the record). The same pair serves PostgreSQL and the
// SQLite side store's fallback tables: scanners read any RowSource.
//
// Conventions shared by every pair:
// - a nullable instant is written as NULL when zero and reads NULL back as
//   the zero instant; an instant of a NOT NULL column is written unchanged;
// - lists, maps and nested records are JSON text (an absent list "null", an
//   empty one "[]"); a text that does not decode reads back as an empty
//   field, without an error;
// - "blank becomes NULL": a reference that is empty after trimming is
//   written as NULL, otherwise untrimmed;
// - a NULL in a column read as plain text, number, flag or instant fails
//   the scan with the row source's error.
// Every function is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "store/pg_value.h"
#include "store/row_mapping_columns.h"
#include "store/parts/waf_part.h"
#include "types/dns.h"
#include "types/domain.h"
#include "types/ingress_service.h"
#include "types/monitoring.h"
#include "types/node.h"
#include "types/policy.h"
#include "types/relay.h"
#include "types/users.h"

namespace velnor::store {

// Mesh DNS rows; the JSON lists stay raw text.
using DNSZone = types::DNSZone;
using DNSRecord = types::DNSRecord;
using DNSForwarder = types::DNSForwarder;

// ---------------------------------------------------------------- builders

SqlArgs NodeInsertArgs(const types::Node& n);                  // 28 values
SqlArgs UserInsertArgs(const types::User& u);                  // 15
SqlArgs SetupKeyInsertArgs(const types::SetupKey& k);          // 12
SqlArgs APITokenInsertArgs(const types::APIToken& t);          // 11
SqlArgs ACLRuleInsertArgs(const types::ACLRule& r);            // 13
SqlArgs ServiceRecordInsertArgs(const types::ServiceRecord& s);  // 44
SqlArgs CertificateInsertArgs(const types::Certificate& c);    // 21
SqlArgs PathRuleInsertArgs(std::string_view service_id, Time created_at, Time updated_at,
                           const types::PathProtectionRule& r);  // 12
SqlArgs TeamInsertArgs(const types::Team& t);                  // 7
SqlArgs WAFRuleInsertArgs(const WAFRule& r);                   // 23

// ---------------------------------------------------------------- scanners

Result<types::Node> ScanNode(RowSource& row);
Result<types::User> ScanUser(RowSource& row);
Result<types::SetupKey> ScanSetupKey(RowSource& row);
Result<types::APIToken> ScanAPIToken(RowSource& row);
Result<types::ACLRule> ScanACLRule(RowSource& row);
Result<types::FirewallRule> ScanFirewallRule(RowSource& row);
Result<types::ServiceRecord> ScanServiceRecord(RowSource& row);
Result<types::Domain> ScanDomain(RowSource& row);
Result<types::Certificate> ScanCertificate(RowSource& row);
Result<types::Relay> ScanRelay(RowSource& row);
Result<types::RelayToken> ScanRelayToken(RowSource& row);
Result<types::Role> ScanRole(RowSource& row);
Result<types::Team> ScanTeam(RowSource& row);
Result<WAFRule> ScanWAFRule(RowSource& row);
Result<WAFBlock> ScanWAFBlock(RowSource& row);
// A side-store audit_logs row as a monitoring event ("evt-<id>").
Result<types::MonitoringEvent> ScanEvent(RowSource& row);
Result<DNSZone> ScanDNSZone(RowSource& row);
Result<DNSRecord> ScanDNSRecord(RowSource& row);
Result<DNSForwarder> ScanDNSForwarder(RowSource& row);
// The rule and its service id.
Result<std::pair<types::PathProtectionRule, std::string>> ScanPathRule(RowSource& row);

// ------------------------------------------------------ shared conversions

// "100.a.b.c" of a mesh sequence 1..4194302; "" for any other n.
std::string IPFromSequence(int64_t n);
// The sequence of a mesh IPv4 address, or 0 when it is not one (nothing is
// trimmed; signs and leading zeros of the parts are accepted).
int64_t SequenceFromIP(std::string_view ip);
// A copy whose blank MeshIPv6 is derived from MeshIP ("" when MeshIP is not
// a mesh address).
types::Node NodeWithDerivedMeshIPv6(types::Node n);
// The API-token scope test: no required scope allows; "supervisor", "all"
// and "*" allow anything; without a required "supervisor", "admin" or an
// exact (untrimmed, case-sensitive) match of any required scope allows.
bool ScopesAllow(const std::vector<std::string>& token_scopes, const std::vector<std::string>& required);
// Trimmed and lower-cased (Unicode).
std::string NormalizeEmail(std::string_view email);
// "name = $2, description = $3" for the kept columns of the comma-separated
// list, numbered from first.
std::string BuildUpdateSet(std::string_view columns, int first, const std::vector<std::string>& skip);
// "email = EXCLUDED.email, ..." for the kept columns.
std::string BuildExcludedUpdateSet(std::string_view columns, const std::vector<std::string>& skip);
// A side-store time text ("2006-01-02 15:04:05" with an optional fraction)
// as UTC; the zero instant for any other form.
Time ParseSideStoreTime(std::string_view text);

}  // namespace velnor::store
