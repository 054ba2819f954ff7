# Stored snapshot documents as a side-store file may hold them.
velnor_fuzz(snapshot_restore_fuzz snapshot_restore_fuzz.cc velnor_store)
# The one-pass snapshot reading beside the tree decode, on any document.
velnor_fuzz(snapshot_onepass_fuzz snapshot_onepass_fuzz.cc velnor_store)
