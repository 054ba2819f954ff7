# Prometheus text as relays answer the metric scrape.
velnor_fuzz(relay_metrics_fuzz relay_metrics_fuzz.cc velnor_metrics)
