// The codecs of the shared records (VELNOR_JSON_SHARED), compiled once here
// for every area that encodes or decodes them.

#include "types/agent.h"
#include "types/dns.h"
#include "types/domain.h"
#include "types/exit_route.h"
#include "types/ingress_service.h"
#include "types/mesh_incident.h"
#include "types/monitoring.h"
#include "types/node.h"
#include "types/node_integrity.h"
#include "types/pairing.h"
#include "types/policy.h"
#include "types/relay.h"
#include "types/remediation.h"
#include "types/remote_ssh.h"
#include "types/rollout.h"
#include "types/site_gateway.h"
#include "types/snapshot.h"
#include "types/users.h"
#include "types/validation.h"

namespace velnor::types {

// agent.h
VELNOR_JSON_DEFINE(AgentCompatibilityFeature)
VELNOR_JSON_DEFINE(AgentCompatibilityPath)
VELNOR_JSON_DEFINE(AgentRouterCompatibility)
VELNOR_JSON_DEFINE(AgentCompatibility)
VELNOR_JSON_DEFINE(AgentCapabilities)
VELNOR_JSON_DEFINE(AgentCommand)
VELNOR_JSON_DEFINE(AgentCommandResult)
VELNOR_JSON_DEFINE(PeerExposureStatus)
VELNOR_JSON_DEFINE(PeerExposureAgentConfig)
VELNOR_JSON_DEFINE(RemoteSSHAgentConfig)
VELNOR_JSON_DEFINE(RouterLANExitTarget)
VELNOR_JSON_DEFINE(RouterLANExitAgentConfig)
VELNOR_JSON_DEFINE(TrustHealthReport)

// dns.h
VELNOR_JSON_DEFINE(DNSZone)
VELNOR_JSON_DEFINE(DNSRecord)
VELNOR_JSON_DEFINE(DNSForwarder)
VELNOR_JSON_DEFINE(DNSTombstone)
VELNOR_JSON_DEFINE(DNSZoneWithRecords)
VELNOR_JSON_DEFINE(DNSSyncResponse)

// domain.h
VELNOR_JSON_DEFINE(Domain)
VELNOR_JSON_DEFINE(Certificate)
VELNOR_JSON_DEFINE(IngressProtectionAttempt)

// exit_route.h
VELNOR_JSON_DEFINE(RouterExitAccessConfig)
VELNOR_JSON_DEFINE(RouterExitAccessUpdateRequest)
VELNOR_JSON_DEFINE(RouterExitEvent)
VELNOR_JSON_DEFINE(RouterExitPeer)
VELNOR_JSON_DEFINE(RouterExitRejection)
VELNOR_JSON_DEFINE(RouterExitPolicyStatus)
VELNOR_JSON_DEFINE(RouterExitPool)
VELNOR_JSON_DEFINE(RouterExitReadiness)
VELNOR_JSON_DEFINE(RouterExitAccessResponse)
VELNOR_JSON_DEFINE(RouterExitStatusReport)
VELNOR_JSON_DEFINE(ExitRoute)
VELNOR_JSON_DEFINE(ExitRouteUpdateRequest)

// ingress_service.h
VELNOR_JSON_DEFINE(ServiceTarget)
VELNOR_JSON_DEFINE(ServiceProtection)
VELNOR_JSON_DEFINE(PathProtectionRule)
VELNOR_JSON_DEFINE(Backend)
VELNOR_JSON_DEFINE(ServiceRequest)
VELNOR_JSON_DEFINE(Service)
VELNOR_JSON_DEFINE(ServiceRecord)

// mesh_incident.h
VELNOR_JSON_DEFINE(IncidentSignal)
VELNOR_JSON_DEFINE(IncidentAction)
VELNOR_JSON_DEFINE(Incident)

// monitoring.h
VELNOR_JSON_DEFINE(MonitoringEvent)
VELNOR_JSON_DEFINE(NotificationAcknowledgement)
VELNOR_JSON_DEFINE(TelemetrySettings)

// node.h
VELNOR_JSON_DEFINE(NodeNetworkStats)
VELNOR_JSON_DEFINE(MeshRouteStats)
VELNOR_JSON_DEFINE(NodeStats)
VELNOR_JSON_DEFINE(NodeInventoryHost)
VELNOR_JSON_DEFINE(NodeInventoryCPU)
VELNOR_JSON_DEFINE(NodeInventoryMemory)
VELNOR_JSON_DEFINE(NodeInventoryStorage)
VELNOR_JSON_DEFINE(NodeInventoryNetworkNIC)
VELNOR_JSON_DEFINE(NodeInventory)
VELNOR_JSON_DEFINE(Node)
VELNOR_JSON_DEFINE(PeerStatus)
VELNOR_JSON_DEFINE(NodeMetadataUpdateRequest)

// node_integrity.h
VELNOR_JSON_DEFINE(NodeIntegrityPeer)
VELNOR_JSON_DEFINE(NodeAddressIssue)
VELNOR_JSON_DEFINE(NodeIntegrityIssue)
VELNOR_JSON_DEFINE(NodeIntegritySummary)
VELNOR_JSON_DEFINE(PostgresIPSequenceIntegrity)
VELNOR_JSON_DEFINE(PostgresNodeIntegrity)
VELNOR_JSON_DEFINE(NodeIntegrityReport)

// pairing.h
VELNOR_JSON_DEFINE(RouterGatewayPairing)
VELNOR_JSON_DEFINE(RouterGatewayPairingClaim)
VELNOR_JSON_DEFINE(RouterGatewayPairingResponse)
VELNOR_JSON_DEFINE(RouterGatewaySetupCredentials)
VELNOR_JSON_DEFINE(RouterGatewayPairingClaimResponse)
VELNOR_JSON_DEFINE(RouterGatewayPairingSubmitRequest)
VELNOR_JSON_DEFINE(RouterGatewaySetupRequest)

// policy.h
VELNOR_JSON_DEFINE(ACLRule)
VELNOR_JSON_DEFINE(FirewallRule)
VELNOR_JSON_DEFINE(ACLUpdateRequest)
VELNOR_JSON_DEFINE(ACLSyncResponse)
VELNOR_JSON_DEFINE(FirewallSyncResponse)
VELNOR_JSON_DEFINE(FirewallBanRequest)
VELNOR_JSON_DEFINE(BanEntry)
VELNOR_JSON_DEFINE(QuarantineEntry)
VELNOR_JSON_DEFINE(RemediationSubject)
VELNOR_JSON_DEFINE(RemediationRequest)
VELNOR_JSON_DEFINE(PeerFirewallRule)
VELNOR_JSON_DEFINE(AllowedPeer)
VELNOR_JSON_DEFINE(LANRoute)
VELNOR_JSON_DEFINE(PeerACLSync)
VELNOR_JSON_DEFINE(ConnectivityGroup)
VELNOR_JSON_DEFINE(ConnectivityPeer)
VELNOR_JSON_DEFINE(NodeConnectivity)

// relay.h
VELNOR_JSON_DEFINE(Relay)
VELNOR_JSON_DEFINE(RelayToken)
VELNOR_JSON_DEFINE(RelayCommand)
VELNOR_JSON_DEFINE(RelayPeerActivity)
VELNOR_JSON_DEFINE(RelayHeartbeatRequest)
VELNOR_JSON_DEFINE(RelayHeartbeatResponse)
VELNOR_JSON_DEFINE(RelayRegisterRequest)
VELNOR_JSON_DEFINE(RelayRegisterResponse)
VELNOR_JSON_DEFINE(RelayRenewCertRequest)
VELNOR_JSON_DEFINE(RelayRenewCertResponse)
VELNOR_JSON_DEFINE(RelayAssignResponse)

// remediation.h
VELNOR_JSON_DEFINE(WAFRemediationPolicySettings)
VELNOR_JSON_DEFINE(MeshRemediationPolicySettings)
VELNOR_JSON_DEFINE(RemediationPolicySettings)

// remote_ssh.h
VELNOR_JSON_DEFINE(RemoteSSHCreateRequest)
VELNOR_JSON_DEFINE(RemoteSSHInputRequest)
VELNOR_JSON_DEFINE(RemoteSSHCloseRequest)
VELNOR_JSON_DEFINE(RemoteSSHSession)
VELNOR_JSON_DEFINE(RemoteSSHCreateResponse)
VELNOR_JSON_DEFINE(RemoteSSHGatewayKeyStatus)
VELNOR_JSON_DEFINE(RemoteSSHHostKeyPin)
VELNOR_JSON_DEFINE(RemoteSSHPolicy)
VELNOR_JSON_DEFINE(RemoteSSHPolicyResponse)

// rollout.h
VELNOR_JSON_DEFINE(UpdateGroup)
VELNOR_JSON_DEFINE(Rollout)
VELNOR_JSON_DEFINE(RolloutEvent)
VELNOR_JSON_DEFINE(UpdateEvent)

// site_gateway.h
VELNOR_JSON_DEFINE(RouterGateway)
VELNOR_JSON_DEFINE(RouterGatewayNetwork)
VELNOR_JSON_DEFINE(RouterGatewayDevice)
VELNOR_JSON_DEFINE(RouterGatewayInventoryReport)
VELNOR_JSON_DEFINE(RouterGatewayInventoryResponse)
VELNOR_JSON_DEFINE(RouterGatewayResponse)
VELNOR_JSON_DEFINE(RouterGatewayUpdateRequest)
VELNOR_JSON_DEFINE(RouterGatewayStatusReport)
VELNOR_JSON_DEFINE(RouterGatewayPolicyResource)
VELNOR_JSON_DEFINE(RouterGatewayPolicyResponse)
VELNOR_JSON_DEFINE(RouterGatewayPolicyStatus)
VELNOR_JSON_DEFINE(LANResourceRequest)
VELNOR_JSON_DEFINE(LANResourceSummary)
VELNOR_JSON_DEFINE(LANResourceResponse)
VELNOR_JSON_DEFINE(LANRouterCandidate)
VELNOR_JSON_DEFINE(LANResourcesOverview)

// snapshot.h
VELNOR_JSON_DEFINE(UserSnapshot)
VELNOR_JSON_DEFINE(RoleSnapshot)
VELNOR_JSON_DEFINE(TeamSnapshot)
VELNOR_JSON_DEFINE(ACLSnapshot)
VELNOR_JSON_DEFINE(FirewallSnapshot)
VELNOR_JSON_DEFINE(PathRuleSnapshot)
VELNOR_JSON_DEFINE(ServiceSnapshot)
VELNOR_JSON_DEFINE(DomainSnapshot)
VELNOR_JSON_DEFINE(CertSnapshot)
VELNOR_JSON_DEFINE(NodeSnapshot)
VELNOR_JSON_DEFINE(SiteGatewaySnapshot)
VELNOR_JSON_DEFINE(MeshIncidentSignalSnapshot)
VELNOR_JSON_DEFINE(MeshIncidentActionSnapshot)
VELNOR_JSON_DEFINE(MeshIncidentSnapshot)
VELNOR_JSON_DEFINE(MeshQuarantineSnapshot)
VELNOR_JSON_DEFINE(Snapshot)

// users.h
VELNOR_JSON_DEFINE(User)
VELNOR_JSON_DEFINE(Role)
VELNOR_JSON_DEFINE(Team)
VELNOR_JSON_DEFINE(APIToken)
VELNOR_JSON_DEFINE(SetupKey)

// validation.h
VELNOR_JSON_DEFINE(ValidationError)
VELNOR_JSON_DEFINE(ValidationErrors)
VELNOR_JSON_DEFINE(UserRequest)
VELNOR_JSON_DEFINE(RoleRequest)
VELNOR_JSON_DEFINE(TeamRequest)
VELNOR_JSON_DEFINE(DomainRequest)
VELNOR_JSON_DEFINE(DomainVerifyRequest)
VELNOR_JSON_DEFINE(CertificateRequest)
VELNOR_JSON_DEFINE(ACLRequest)
VELNOR_JSON_DEFINE(FirewallRuleRequest)
VELNOR_JSON_DEFINE(ConfigUpdateRequest)

}  // namespace velnor::types
