# What relays and operators send to the relay control plane: the wire
# protocol's bodies and headers, the administration paths and bodies, the
# enrolment address and the history range.
velnor_fuzz(relays_request_fuzz relays_request_fuzz.cc velnor_relays)
