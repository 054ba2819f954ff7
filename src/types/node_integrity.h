// Records of the node address checks: the issues they find, the integrity
// report of "/v1/system/integrity" and the PostgreSQL facts it carries.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/time.h"

namespace velnor::types {

// A node as an issue shows it.
struct NodeIntegrityPeer {
  // The id is what ties this entry to the matching element of an issue's node_ids.
  std::string id;
  std::string name;
  std::string mesh_ip;
  // Left out of the JSON when empty, while an empty mesh_ip or dns_name is still written as "".
  std::string mesh_ipv6;
  std::string dns_name;
};
// The JSON keys are the literals in this list, so renaming a member leaves the output unchanged,
// and a new member stays out of the JSON until it gets an entry here.
VELNOR_JSON_SHARED(NodeIntegrityPeer,
            F("id", &NodeIntegrityPeer::id),
            F("name", &NodeIntegrityPeer::name),
            F("mesh_ip", &NodeIntegrityPeer::mesh_ip),
            F("mesh_ipv6", &NodeIntegrityPeer::mesh_ipv6, kOmitEmpty),
            F("dns_name", &NodeIntegrityPeer::dns_name))

// One problem the address checks found. node_ids is null in JSON when
// empty; nodes follows node_ids one for one.
struct NodeAddressIssue {
  std::string type;
  // Dropped from the JSON when empty; NodeIntegrityIssue writes it regardless.
  std::string severity;
  // Written even when empty, the reverse of NodeIntegrityIssue.
  std::string value;
  std::string message;
  std::string recommendation;
  json::List<std::string> node_ids;
  // nodes[i] describes node_ids[i], so sorting or filtering one list needs the same change in the
  // other.
  json::List<NodeIntegrityPeer> nodes;
  // The ordered map iterates by key, so equal details come out in the same order whatever the
  // order of insertion.
  std::map<std::string, std::string> details;
};
// An issue with just type "t" and value "v" set gives type, value and a null node_ids; the other
// five keys are absent.
VELNOR_JSON_SHARED(NodeAddressIssue,
            F("type", &NodeAddressIssue::type),
            F("severity", &NodeAddressIssue::severity, kOmitEmpty),
            F("value", &NodeAddressIssue::value),
            F("message", &NodeAddressIssue::message, kOmitEmpty),
            F("recommendation", &NodeAddressIssue::recommendation, kOmitEmpty),
            F("node_ids", &NodeAddressIssue::node_ids),
            F("nodes", &NodeAddressIssue::nodes, kOmitEmpty),
            F("details", &NodeAddressIssue::details, kOmitEmpty))

// One issue of the report: the same members, other omission rules.
struct NodeIntegrityIssue {
  std::string type;
  std::string severity;
  std::string value;
  std::string message;
  std::string recommendation;
  // Left out when empty, so a reader of this record meets a missing key where NodeAddressIssue
  // would give null.
  json::List<std::string> node_ids;
  json::List<NodeIntegrityPeer> nodes;
  std::map<std::string, std::string> details;
};
// Severity, message and recommendation are unconditional here: copying a NodeAddressIssue without
// a severity turns a missing key into "severity":"".
VELNOR_JSON_SHARED(NodeIntegrityIssue,
            F("type", &NodeIntegrityIssue::type),
            F("severity", &NodeIntegrityIssue::severity),
            F("value", &NodeIntegrityIssue::value, kOmitEmpty),
            F("message", &NodeIntegrityIssue::message),
            F("recommendation", &NodeIntegrityIssue::recommendation),
            F("node_ids", &NodeIntegrityIssue::node_ids, kOmitEmpty),
            F("nodes", &NodeIntegrityIssue::nodes, kOmitEmpty),
            F("details", &NodeIntegrityIssue::details, kOmitEmpty))

struct NodeIntegritySummary {
  int64_t node_count = 0;
  // A stored number, not computed from the report's lists; the code that fills the report has to
  // keep them in step.
  int64_t issue_count = 0;
  int64_t duplicate_mesh_ip_count = 0;
  int64_t duplicate_mesh_ipv6_count = 0;
  int64_t duplicate_dns_name_count = 0;
  int64_t duplicate_e2e_public_key_count = 0;
  int64_t invalid_mesh_ip_count = 0;
  int64_t invalid_mesh_ipv6_count = 0;
  int64_t mesh_ipv6_sequence_drift_count = 0;
  int64_t invalid_dns_name_count = 0;
  // Both PostgreSQL flags start true, so a summary for which no PostgreSQL check ran reports no
  // problem there.
  bool postgres_index_ok = true;
  bool postgres_sequence_ok = true;
};
// No entry is omitted when zero or false, so a reader finds every count and both flags in each
// summary.
VELNOR_JSON_SHARED(NodeIntegritySummary,
            F("node_count", &NodeIntegritySummary::node_count),
            F("issue_count", &NodeIntegritySummary::issue_count),
            F("duplicate_mesh_ip_count", &NodeIntegritySummary::duplicate_mesh_ip_count),
            F("duplicate_mesh_ipv6_count", &NodeIntegritySummary::duplicate_mesh_ipv6_count),
            F("duplicate_dns_name_count", &NodeIntegritySummary::duplicate_dns_name_count),
            F("duplicate_e2e_public_key_count", &NodeIntegritySummary::duplicate_e2e_public_key_count),
            F("invalid_mesh_ip_count", &NodeIntegritySummary::invalid_mesh_ip_count),
            F("invalid_mesh_ipv6_count", &NodeIntegritySummary::invalid_mesh_ipv6_count),
            F("mesh_ipv6_sequence_drift_count", &NodeIntegritySummary::mesh_ipv6_sequence_drift_count),
            F("invalid_dns_name_count", &NodeIntegritySummary::invalid_dns_name_count),
            F("postgres_index_ok", &NodeIntegritySummary::postgres_index_ok),
            F("postgres_sequence_ok", &NodeIntegritySummary::postgres_sequence_ok))

// Where the mesh address sequence stands against the allocated addresses.
struct PostgresIPSequenceIntegrity {
  std::string sequence_name = "coordinator_ip_seq";
  int64_t last_value = 0;
  // Decides how last_value is read. With an increment of 1, last_value 41 gives 42 next when this
  // is true, but 41 itself when it is false, because PostgreSQL has not handed that value out yet.
  bool is_called = false;
  int64_t next_value = 0;
  std::string next_mesh_ip;
  // Counted on the same scale as next_value: a next value of 12 against a maximum of 15 means the
  // sequence would run again over numbers up to 15.
  int64_t max_node_sequence = 0;
  std::string max_node_mesh_ip;
  // Starts empty, unlike the report's status, and is written even then, so it has to be set with
  // the numbers.
  std::string status;  // "ok", "behind" or "exhausted"
};
VELNOR_JSON_SHARED(PostgresIPSequenceIntegrity,
            F("sequence_name", &PostgresIPSequenceIntegrity::sequence_name),
            F("last_value", &PostgresIPSequenceIntegrity::last_value),
            F("is_called", &PostgresIPSequenceIntegrity::is_called),
            F("next_value", &PostgresIPSequenceIntegrity::next_value),
            F("next_mesh_ip", &PostgresIPSequenceIntegrity::next_mesh_ip, kOmitEmpty),
            F("max_node_sequence", &PostgresIPSequenceIntegrity::max_node_sequence),
            F("max_node_mesh_ip", &PostgresIPSequenceIntegrity::max_node_mesh_ip, kOmitEmpty),
            F("status", &PostgresIPSequenceIntegrity::status))

struct PostgresNodeIntegrity {
  bool configured = false;
  std::map<std::string, bool> unique_indexes;
  // Absent drops the key, which keeps a sequence that was not read apart from one whose numbers
  // are 0.
  std::optional<PostgresIPSequenceIntegrity> ip_sequence;
};
VELNOR_JSON_SHARED(PostgresNodeIntegrity,
            F("configured", &PostgresNodeIntegrity::configured),
            F("unique_indexes", &PostgresNodeIntegrity::unique_indexes, kOmitEmpty),
            F("ip_sequence", &PostgresNodeIntegrity::ip_sequence, kOmitEmpty))

struct NodeIntegrityReport {
  Time checked_at;
  std::string status = "ok";  // "ok" or "error"
  // A report on another backend has to overwrite this default.
  std::string backend = "sqlite";
  NodeIntegritySummary summary;
  json::List<NodeIntegrityIssue> issues;  // null when there are none
  // With no entries this key disappears, while issues stays as null.
  json::List<NodeAddressIssue> node_issues;
  // Present in each report: left at its defaults it is written as {"configured":false}, since the
  // empty map and the absent sequence are omitted.
  PostgresNodeIntegrity postgresql;
  json::List<std::string> recommendations;
};
VELNOR_JSON_SHARED(NodeIntegrityReport,
            F("checked_at", &NodeIntegrityReport::checked_at),
            F("status", &NodeIntegrityReport::status),
            F("backend", &NodeIntegrityReport::backend),
            F("summary", &NodeIntegrityReport::summary),
            F("issues", &NodeIntegrityReport::issues),
            F("node_issues", &NodeIntegrityReport::node_issues, kOmitEmpty),
            F("postgresql", &NodeIntegrityReport::postgresql),
            F("recommendations", &NodeIntegrityReport::recommendations, kOmitEmpty))

}  // namespace velnor::types
