# What operators and ingress agents send to WAF management: rule bodies and
# block reports.
velnor_fuzz(wafmgmt_request_fuzz wafmgmt_request_fuzz.cc velnor_wafmgmt)
