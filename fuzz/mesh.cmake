# What mesh peers send on the first stream of a connection: the hybrid
# handshake's messages, read by either role.
velnor_fuzz(hybrid_handshake_fuzz hybrid_handshake_fuzz.cc velnor_mesh)
