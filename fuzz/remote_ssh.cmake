# What operators send to the remote SSH API: bodies and paths of every
# handler, stored policy documents and split terminal output.
velnor_fuzz(remote_ssh_request_fuzz remote_ssh_request_fuzz.cc velnor_remotessh)
# What a node's SSH server sends the gateway's client before keys are in
# use.
velnor_fuzz(ssh_transport_fuzz ssh_transport_fuzz.cc velnor_remotessh)
