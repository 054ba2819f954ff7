# Settings: loading from environment and flags, and their checks.
list(APPEND CORE_SOURCES config.cc config_flags.cc config_list.cc config_settings.cc config_validate.cc)
list(APPEND CORE_TESTS config_test.cc config_flags_test.cc config_settings_test.cc config_validate_test.cc)
# The logger's line assembly, whose fast paths the log benchmark tunes.
list(APPEND CORE_TESTS log_render_test.cc)
