# HTTP/1.1 requests as a client sends them: the head and body parser, and
# the request the server builds from what it accepts.
velnor_fuzz(http_request_fuzz http_request_fuzz.cc velnor_http_server)
# The router: request targets against exact, wildcard and subtree patterns.
velnor_fuzz(mux_route_fuzz mux_route_fuzz.cc velnor_core)
