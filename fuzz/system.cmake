# What operators send to the snapshot import and the setup-key and API-token
# routes: import bodies (plain, sealed) and request bodies.
velnor_fuzz(snapshot_import_fuzz snapshot_import_fuzz.cc velnor_system)
