# What reaches the host firewall from outside: ban addresses from the API
# and WAF escalations, set elements before nft runs, nft's listings, and
# the security-event line of any client text.
velnor_fuzz(hostfw_fuzz hostfw_fuzz.cc velnor_hostfw)
