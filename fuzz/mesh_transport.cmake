# What nodes, relays and the identity file hand the mesh transport:
# endpoint texts, FORWARD replies and the identity document.
velnor_fuzz(mesh_transport_fuzz mesh_transport_fuzz.cc velnor_mesh)
