// The mesh certificate authority: one ECDSA P-256 key and its self-signed
// certificate, issuing node and relay certificates for mutual TLS.
//
// Profiles (X.509 v3, ECDSA with SHA-256, serials drawn uniformly from 0 to
// 2^128 - 1, valid from 5 minutes before issue):
//   authority  O=Velnor, CN=Velnor Mesh CA; 3650 days; key usage certificate
//              and CRL signing; basic constraints CA, path length 1; a
//              subject key identifier
//   node       O=Velnor, CN=<node id>; 365 days; a fresh P-256 key; key usage
//              digital signature and key encipherment; extended key usage
//              server then client authentication; DNS names <id>, "VELNOR";
//              IP addresses the mesh IPv4 then the mesh IPv6 address; the
//              authority key identifier
//   relay      as a node, with the relay id and its one public address
// Keys come back as "EC PRIVATE KEY" (SEC 1) PEM, certificates as
// "CERTIFICATE" PEM. Nothing issued is recorded.
//
// A MeshCA never changes after it is built, and every issuance works on its
// own key and certificate, so one instance serves all threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace velnor::meshca {

// The DNS name every node and relay certificate answers to besides its id:
// mesh clients give it as the TLS server name when they dial a relay.
inline constexpr std::string_view kMeshServerName = "VELNOR";

struct IssuedCert {
  std::string cert_pem;
  std::string key_pem;
};

class MeshCA {
 public:
  struct Impl;
  explicit MeshCA(std::unique_ptr<Impl> impl);
  ~MeshCA();
  MeshCA(const MeshCA&) = delete;
  MeshCA& operator=(const MeshCA&) = delete;

  // The authority's certificate PEM and clear SEC 1 key PEM, as generated
  // or exactly as loaded.
  const std::string& ca_cert_pem() const;
  const std::string& ca_key_pem() const;

  // A node certificate for node_id with the mesh IPv4 address and, when
  // ipv6 is not empty, the mesh IPv6 address. Checks in order: "invalid node
  // ID: <cause>", "invalid mesh IP: <cause>", "invalid mesh IPv6: <cause>"
  // (see validate.h). Issuing errors: "generate node key: ...", "generate
  // serial: ...", "sign node cert: ...", "marshal node key: ...".
  Result<IssuedCert> IssueCertDualStack(std::string_view node_id, std::string_view ipv4, std::string_view ipv6) const;
  // IssueCertDualStack without an IPv6 address.
  Result<IssuedCert> IssueCert(std::string_view node_id, std::string_view ipv4) const;
  // A relay certificate whose only IP address is public_ip (any range).
  // Errors: "invalid node ID: <cause>", "public IP is required for
  // relay/public cert", "invalid public IP: \"x\"", then the issuing ones.
  Result<IssuedCert> IssueCertForPublicIP(std::string_view relay_id, std::string_view public_ip) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// A new authority issued at clock's now. Errors: "generate ca key: ...",
// "generate serial: ...", "create ca cert: ...", "parse ca cert: ...",
// "marshal ca key: ...".
Result<std::shared_ptr<const MeshCA>> GenerateMeshCA(const Clock& clock = SystemClock());

// The authority of a certificate PEM and a SEC 1 key PEM (the first block of
// each, whatever its type). Errors: "decode ca cert pem", "parse ca cert:
// ...", "decode ca key pem", "parse ca key: ...". A key that does not match
// the certificate loads, but every issuance then fails with "sign node cert:
// x509: provided PrivateKey doesn't match parent's PublicKey". Issuance
// times come from clock, which must outlive the authority.
Result<std::shared_ptr<const MeshCA>> LoadMeshCA(std::string_view cert_pem, std::string_view key_pem,
                                                 const Clock& clock = SystemClock());

}  // namespace velnor::meshca
