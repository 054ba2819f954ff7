# What clients send to users, roles and supervisor approval: approval
# tokens and patterns, PINs and the users API bodies.
velnor_fuzz(users_request_fuzz users_request_fuzz.cc velnor_users)
