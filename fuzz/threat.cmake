# What agents and operators send to mesh threat detection: single and batch
# observation bodies and remediation policy documents.
velnor_fuzz(threat_request_fuzz threat_request_fuzz.cc velnor_threat)
