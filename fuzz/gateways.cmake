# What routers and operators send to the site-gateway routes: pairing codes,
# network prefixes, device addresses, and the strictly decoded bodies, paths
# and bearer values of the handlers (LAN resources, exit access and exit
# status reports included).
velnor_fuzz(gateways_request_fuzz gateways_request_fuzz.cc velnor_gateways)
