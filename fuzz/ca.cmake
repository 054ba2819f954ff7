# SSH keys and certificates as peers present them; mesh CA certificate
# requests as the "/v1/mesh-ca" route reads them.
velnor_fuzz(sshca_cert_fuzz sshca_cert_fuzz.cc velnor_sshca)
velnor_fuzz(meshca_request_fuzz meshca_request_fuzz.cc velnor_meshca)
