# What clients and the release server send to the rollouts area: the
# group, rollout and node auto-update bodies and paths, and versions.
velnor_fuzz(rollouts_request_fuzz rollouts_request_fuzz.cc velnor_rollouts)
