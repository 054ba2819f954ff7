# What a client sends the WAF: the texts its decoders undo, the bodies its
# sanitisers parse (JSON, form, multipart, media types), whole requests
# through the rule engine, the condition-rule definitions WAF management
# parses, the challenge's verification post and cookie, and the pressure
# events ingress nodes post.
velnor_fuzz(waf_decode_fuzz waf_decode_fuzz.cc velnor_waf)
velnor_fuzz(waf_request_fuzz waf_request_fuzz.cc velnor_waf)
velnor_fuzz(waf_condition_fuzz waf_condition_fuzz.cc velnor_waf)
velnor_fuzz(waf_challenge_fuzz waf_challenge_fuzz.cc velnor_waf)
velnor_fuzz(waf_pressure_fuzz waf_pressure_fuzz.cc velnor_waf)
