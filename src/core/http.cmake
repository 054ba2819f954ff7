# HTTP types, mux, middleware and health. The server itself (Beast, Asio,
# OpenSSL) lives in its own library so no other target compiles those headers.
list(APPEND CORE_SOURCES client_address.cc http.cc http_json.cc http_testing.cc mux.cc middleware.cc health.cc)
list(APPEND CORE_TESTS client_address_test.cc http_test.cc mux_test.cc middleware_test.cc health_test.cc)
list(APPEND CORE_DEPS PkgConfig::OPENSSL)

set(VELNOR_BUILD_VERSION "dev" CACHE STRING "Version text reported by /info")
set(VELNOR_BUILD_COMMIT "none" CACHE STRING "Commit text reported by /info")
set(VELNOR_BUILD_DATE "unknown" CACHE STRING "Build date (RFC 3339, UTC) reported by /info")
set_source_files_properties(health.cc PROPERTIES COMPILE_DEFINITIONS
  "VELNOR_BUILD_VERSION=\"${VELNOR_BUILD_VERSION}\";VELNOR_BUILD_COMMIT=\"${VELNOR_BUILD_COMMIT}\";VELNOR_BUILD_DATE=\"${VELNOR_BUILD_DATE}\"")

# The server: the one place that compiles Beast and Asio.
add_library(velnor_http_server STATIC http_server.cc http_wire.cc http_response.cc http2_session.cc
  http_worker_pool.cc http_run.cc tls.cc acme.cc)
target_link_libraries(velnor_http_server PUBLIC velnor_core PkgConfig::OPENSSL PkgConfig::LIBCURL PkgConfig::NGHTTP2
  Boost::headers Threads::Threads)
target_compile_definitions(velnor_http_server PRIVATE BOOST_ASIO_NO_DEPRECATED)
velnor_use_pch(velnor_http_server)
