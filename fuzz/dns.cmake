# What operators and agents send to mesh DNS and the exit routes: the zone,
# record and forwarder bodies and paths, the sync query, the exit-route
# body, and the DNS validation rules.
velnor_fuzz(dns_request_fuzz dns_request_fuzz.cc velnor_dns)
