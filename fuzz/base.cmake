# Records as agents and operators send them; durations and times as settings
# and stored rows hold them; STUN datagrams from anyone.
velnor_fuzz(json_record_fuzz json_record_fuzz.cc velnor_types)
velnor_fuzz(time_fuzz time_fuzz.cc velnor_base)
velnor_fuzz(stun_fuzz stun_fuzz.cc velnor_core)
