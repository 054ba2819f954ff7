# What operators send to the remote SSH API: bodies and paths of every
# handler, stored policy documents and split terminal output.
velnor_fuzz(remote_ssh_request_fuzz remote_ssh_request_fuzz.cc velnor_remotessh)
