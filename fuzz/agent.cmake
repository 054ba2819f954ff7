# What an agent sends: enrolment and heartbeat bodies, endpoint lists and
# enroll tokens.
velnor_fuzz(agent_request_fuzz agent_request_fuzz.cc velnor_agent)
