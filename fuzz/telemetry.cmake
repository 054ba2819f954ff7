# What reaches the telemetry views from outside: the dashboard's and the
# host charts' query parameters over a small history, and the host files'
# parsers over arbitrary text.
velnor_fuzz(telemetry_request_fuzz telemetry_request_fuzz.cc velnor_monitoring)
