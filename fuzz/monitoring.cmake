# What operators send to the monitoring area: the acknowledgement bodies,
# the feed's cursor, limit and severity, and the retention setting.
velnor_fuzz(monitoring_request_fuzz monitoring_request_fuzz.cc velnor_monitoring)
