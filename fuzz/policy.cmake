# What clients and agents send to access policy: the ACL, team, firewall
# rule and ban bodies and paths, and the rules that reach the access
# documents.
velnor_fuzz(policy_request_fuzz policy_request_fuzz.cc velnor_policy)
