# What consoles and ingress agents send to the publishing handlers: domain,
# DNS check, verification and certificate bodies, paths and settings.
velnor_fuzz(ingress_request_fuzz ingress_request_fuzz.cc velnor_ingress)
