# What ingress agents and operators send to the security views: audit-event
# and pressure ingest bodies, incident action bodies, unban addresses and
# query numbers.
velnor_fuzz(security_views_fuzz security_views_fuzz.cc velnor_wafmgmt velnor_threat)
