# What a client sends to authentication: credentials, cookies, origin and
# forwarding headers, and the login body.
velnor_fuzz(auth_request_fuzz auth_request_fuzz.cc velnor_auth)
