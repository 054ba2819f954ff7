# Stored snapshot documents as a side-store file may hold them.
velnor_fuzz(snapshot_restore_fuzz snapshot_restore_fuzz.cc velnor_store)
